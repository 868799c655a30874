/*
 * Guards the standard streams before NetDiskCmdMain reads or prints anything.
 */
#include "base/usage.h"
#include "netdiskcmd/netdiskcmd.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("netdiskcmd");
  return zhk::netdiskcmd::NetDiskCmdMain(argc, argv);
}
