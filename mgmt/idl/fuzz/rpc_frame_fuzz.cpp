// libFuzzer target over the server's frame decoding (see frame_fuzz_entry.cpp).
#include <cstddef>
#include <cstdint>

namespace zhk::vyrmgr {
int FuzzOneFrame(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zhk::vyrmgr::FuzzOneFrame(data, size);
}
