/*
 * Turns values into little-endian bytes with shifts rather than by copying memory, so the result
 * does not depend on the machine's byte order. The encoder appends to the caller's vector and has
 * no failure state. The decoder walks a borrowed buffer through Take, the one place that moves the
 * read position, and its first failure sticks: later reads return false, so a caller may chain
 * reads and look at the outcome once, ending with Finish.
 */
#include "rpc/coding.h"

#include <cstring>

namespace zhk::rpc {

void Encoder::PutU16(uint16_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  out_->insert(out_->end(), b, b + 2);
}

void Encoder::PutU32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out_->insert(out_->end(), b, b + 4);
}

void Encoder::PutU64(uint64_t v) {
  PutU32(uint32_t(v));
  PutU32(uint32_t(v >> 32));
}

void Encoder::PutBytes(const void* p, size_t n) {
  if (n == 0) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out_->insert(out_->end(), b, b + n);
}

void Encoder::PutUnits(const char16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) PutU16(uint16_t(p[i]));
}

void Encoder::PutString(std::u16string_view s) {
  PutU32(uint32_t(s.size()));
  PutUnits(s.data(), s.size());
}

// Dropping left_ to zero also makes the size checks made ahead of Take refuse non-empty reads
// after a failure.
bool Decoder::Fail(const char* field, const char* why, uint32_t code) {
  if (!failed_) {
    failed_ = true;
    fault_ = code;
    error_ = std::string(field ? field : "?") + ": " + why;
  }
  left_ = 0;
  return false;
}

// Compares n with what is left before the pointer moves, so no address past the buffer is formed.
// A take of 0 bytes succeeds even at the end.
bool Decoder::Take(const char* field, size_t n, const uint8_t** p) {
  if (failed_) return false;
  if (n > left_) return Fail(field, "short input");
  *p = p_;
  p_ += n;
  left_ -= n;
  return true;
}

bool Decoder::GetU8(const char* field, uint8_t* v) {
  const uint8_t* p;
  if (!Take(field, 1, &p)) return false;
  *v = p[0];
  return true;
}

bool Decoder::GetU16(const char* field, uint16_t* v) {
  const uint8_t* p;
  if (!Take(field, 2, &p)) return false;
  *v = uint16_t(p[0] | (p[1] << 8));
  return true;
}

bool Decoder::GetU32(const char* field, uint32_t* v) {
  const uint8_t* p;
  if (!Take(field, 4, &p)) return false;
  *v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  return true;
}

bool Decoder::GetU64(const char* field, uint64_t* v) {
  uint32_t lo, hi;
  if (!GetU32(field, &lo) || !GetU32(field, &hi)) return false;
  *v = uint64_t(lo) | (uint64_t(hi) << 32);
  return true;
}

bool Decoder::GetBytes(const char* field, void* dst, size_t n) {
  const uint8_t* p;
  if (!Take(field, n, &p)) return false;
  if (n) std::memcpy(dst, p, n);
  return true;
}

bool Decoder::GetPresence(const char* field, bool* present) {
  uint8_t b;
  if (!GetU8(field, &b)) return false;
  if (b > 1) return Fail(field, "bad presence byte");
  *present = b == 1;
  return true;
}

bool Decoder::GetUnits(const char* field, char16_t* dst, size_t n) {
  const uint8_t* p;
  // Dividing avoids the wrap that n * 2 could have for a huge n; with 5 bytes left, 2 units pass
  // and 3 fail.
  if (n > left_ / 2) return Fail(field, "short input");
  if (!Take(field, n * 2, &p)) return false;
  for (size_t i = 0; i < n; ++i) dst[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
  return true;
}

bool Decoder::GetString(const char* field, uint32_t max_units, std::u16string* v) {
  uint32_t n;
  if (!GetU32(field, &n)) return false;
  if (n > max_units) return Fail(field, "string too long", kBadBound);
  // Checked before the resize, so a large count followed by few bytes allocates nothing.
  if (n > left_ / 2) return Fail(field, "short input");
  v->resize(n);
  if (!GetUnits(field, v->data(), n)) return false;
  if (v->find(u'\0') != std::u16string::npos) return Fail(field, "NUL inside string");
  return true;
}

bool Decoder::GetCount(const char* field, uint32_t cap, size_t elem_size, uint32_t* count) {
  uint32_t n;
  if (!GetU32(field, &n)) return false;
  if (n > cap) return Fail(field, "array larger than allowed", kBadBound);
  // With 100 bytes left and 12-byte elements, 8 pass and 9 fail. An elem_size of 0 skips the check
  // and leaves only the cap.
  if (elem_size && n > left_ / elem_size) return Fail(field, "short input");
  *count = n;
  return true;
}

bool Decoder::Finish() {
  if (failed_) return false;
  if (left_ != 0) return Fail("frame", "trailing bytes");
  return true;
}

}  // namespace zhk::rpc
