// VYRMGRS: the management service program (service/service_host.h).
#include "base/usage.h"
#include "service/operations.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("VYRMGRS");
  return zhk::vyrmgrs::VyrmgrsMain(argc, argv, &zhk::vyrmgrs::ManagerTable());
}
