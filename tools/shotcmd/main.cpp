/*
 * Guards the standard streams, then returns ShotCmdMain's result as exit code.
 */
#include "base/usage.h"
#include "shotcmd/shotcmd.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("shotcmd");
  return zhk::shotcmd::ShotCmdMain(argc, argv);
}
