/*
 * Guards the standard streams, then returns KeenshotMain's result as exit code.
 */
#include "base/usage.h"
#include "keenshot/keenshot.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("keenshot");
  return zhk::keenshot::KeenshotMain(argc, argv);
}
