// A module for the loader's tests: one entry point that answers a fixed number.
extern "C" __attribute__((visibility("default"))) int ZhkTestModuleAnswer() { return 4242; }
