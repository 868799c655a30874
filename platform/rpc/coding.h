// Little-endian encoding of RPC frame bodies.
//
// Wire forms (every number little-endian):
//   integers        fixed width: u8, u16, u32, u64
//   string          u32 count of UTF-16 code units (no terminator on the wire), then the units;
//                   the count is capped by the decoder's caller and a NUL inside is refused
//   unique pointer  one presence byte, 0 (NULL) or 1, then the pointee when 1
//   array           u32 element count (capped per operation), then the elements
//   record          its asserted byte image (sizeof bytes)
//
// A Decoder reads from a bounded buffer: every Get fails on short input, names the field that failed
// and leaves the decoder failed; nothing is read past the limit it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace zhk::rpc {

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>* out) : out_(out) {}

  void PutU8(uint8_t v) { out_->push_back(v); }
  void PutU16(uint16_t v);
  void PutU32(uint32_t v);
  void PutU64(uint64_t v);
  void PutBytes(const void* p, size_t n);
  // A count and the units of s.
  void PutString(std::u16string_view s);
  // Units as little-endian 16-bit words, without a count.
  void PutUnits(const char16_t* p, size_t n);

  size_t size() const { return out_->size(); }

 private:
  std::vector<uint8_t>* out_;
};

class Decoder {
 public:
  Decoder(const uint8_t* p, size_t n) : p_(p), left_(n) {}

  bool GetU8(const char* field, uint8_t* v);
  bool GetU16(const char* field, uint16_t* v);
  bool GetU32(const char* field, uint32_t* v);
  bool GetU64(const char* field, uint64_t* v);
  bool GetBytes(const char* field, void* dst, size_t n);
  // A presence byte: 0 or 1, anything else fails.
  bool GetPresence(const char* field, bool* present);
  // A string of at most max_units code units with no NUL inside.
  bool GetString(const char* field, uint32_t max_units, std::u16string* v);
  // n units, little-endian, into dst.
  bool GetUnits(const char* field, char16_t* dst, size_t n);
  // An element count of at most cap whose elements (elem_size bytes each) fit in what is left.
  bool GetCount(const char* field, uint32_t cap, size_t elem_size, uint32_t* count);

  // Records a failure (the first one wins) and returns false. code is the fault the failure is
  // answered with: kBadData for malformed input, kBadBound for a count beyond its cap.
  static constexpr uint32_t kBadData = 1783;   // RPC_X_BAD_STUB_DATA
  static constexpr uint32_t kBadBound = 1734;  // RPC_X_INVALID_BOUND
  bool Fail(const char* field, const char* why, uint32_t code = kBadData);
  // True when everything was read without failure; trailing bytes are a failure.
  bool Finish();

  bool failed() const { return failed_; }
  size_t remaining() const { return left_; }
  // "field: why" of the first failure, empty when none.
  const std::string& error() const { return error_; }
  uint32_t fault() const { return fault_; }

 private:
  bool Take(const char* field, size_t n, const uint8_t** p);

  const uint8_t* p_;
  size_t left_;
  bool failed_ = false;
  std::string error_;
  uint32_t fault_ = 0;
};

}  // namespace zhk::rpc
