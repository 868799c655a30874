#include "shotcmd/shotcmd.h"

int main(int argc, char** argv) { return zhk::shotcmd::ShotCmdMain(argc, argv); }
