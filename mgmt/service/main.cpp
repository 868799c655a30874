// VYRMGRS: the management service program (service/service_host.h).
#include "service/service_host.h"

int main(int argc, char** argv) {
  // The operations' routines join this table as they are built; an operation without one answers
  // RPC_S_PROCNUM_OUT_OF_RANGE to its caller.
  static const zhk::vyrmgr::VyrmgrRpcEpv table{};
  return zhk::vyrmgrs::VyrmgrsMain(argc, argv, &table);
}
