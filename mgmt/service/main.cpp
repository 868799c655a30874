// VYRMGRS: the management service program (service/service_host.h).
#include "service/operations.h"
#include "service/service_host.h"

int main(int argc, char** argv) { return zhk::vyrmgrs::VyrmgrsMain(argc, argv, &zhk::vyrmgrs::ManagerTable()); }
