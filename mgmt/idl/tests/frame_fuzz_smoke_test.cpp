// The fuzz target's entry, run in every build over a fixed-seed stream of damaged frames: valid headers
// with random operation numbers and bodies, and valid-looking bodies with flipped bytes and cuts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "idl/vyrmgr_rpc.h"
#include "rpc/frame.h"

namespace zhk::vyrmgr {
int FuzzOneFrame(const uint8_t* data, size_t size);
namespace {

using namespace zhk::rpc;

std::vector<uint8_t> Frame(uint32_t op, const std::vector<uint8_t>& args) {
  std::vector<uint8_t> body;
  Encoder e(&body);
  EncodeInterfaceId(e, kVyrmgrRpcId);
  body.insert(body.end(), args.begin(), args.end());
  FrameHeader h;
  h.operation = op;
  h.length = uint32_t(body.size());
  std::vector<uint8_t> frame(kFrameHeaderSize);
  EncodeFrameHeader(h, frame.data());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

TEST(FrameFuzzSmoke, DamagedFramesNeverCrash) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    uint32_t op = rng() % 70;
    std::vector<uint8_t> args(rng() % 300);
    for (auto& b : args) {
      // Mostly small numbers, so counts and presence bytes often look plausible.
      uint32_t r = rng();
      b = (r & 3) ? uint8_t(r % 4) : uint8_t(r >> 8);
    }
    std::vector<uint8_t> frame = Frame(op, args);
    if (rng() % 4 == 0) frame[rng() % frame.size()] ^= uint8_t(1u << (rng() % 8));
    if (rng() % 4 == 0) frame.resize(rng() % (frame.size() + 1));
    std::vector<uint8_t> exact(frame);  // exact-size buffer, so ASan sees any over-read
    FuzzOneFrame(exact.data(), exact.size());
  }
}

}  // namespace
}  // namespace zhk::vyrmgr
