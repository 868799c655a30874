#include "netdiskcmd/netdiskcmd.h"

int main(int argc, char** argv) { return zhk::netdiskcmd::NetDiskCmdMain(argc, argv); }
