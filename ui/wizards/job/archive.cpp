/*
 * Stores or loads 32-bit values and length-prefixed strings; the constructor chosen fixes the
 * direction, with the encoder used for writing and the decoder for reading. Each read hands the
 * decoder's result to Check, which throws CArchiveException on failure, so callers get no partial
 * value.
 */
#include "wizards/job/archive.h"

#include <cstring>

CArchive::CArchive() : storing_(true) {}

CArchive::CArchive(const std::vector<uint8_t>& image) : storing_(false), decoder_(image.data(), image.size()) {}

void CArchive::WriteInt32(int32_t value) { encoder_.PutU32(uint32_t(value)); }

void CArchive::WriteString(const CString& text) {
  encoder_.PutU32(uint32_t(text.GetLength()));
  encoder_.PutBytes(text.GetString(), size_t(text.GetLength()));
}

void CArchive::Check(bool ok) {
  if (!ok) throw CArchiveException(decoder_.error());
}

int32_t CArchive::ReadInt32(const char* field) {
  uint32_t v = 0;
  Check(decoder_.GetU32(field, &v));
  return int32_t(v);
}

CString CArchive::ReadString(const char* field) {
  uint32_t length = 0;
  Check(decoder_.GetCount(field, UINT32_MAX, 1, &length));
  std::string text(length, '\0');
  Check(decoder_.GetBytes(field, text.data(), length));
  // A NUL byte is refused even when the length fits, since C-style readers would see a shorter
  // text.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) Check(decoder_.Fail(field, "NUL inside the text"));
  return CString(text);
}

uint32_t CArchive::ReadCount(const char* field, size_t min_element_size) {
  uint32_t count = 0;
  Check(decoder_.GetCount(field, UINT32_MAX, min_element_size, &count));
  return count;
}

void CArchive::Finish() { Check(decoder_.Finish()); }
