#include "keenshot/keenshot.h"

int main(int argc, char** argv) { return zhk::keenshot::KeenshotMain(argc, argv); }
