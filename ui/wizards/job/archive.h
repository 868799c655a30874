// CArchive: the job model's own archive, a byte image that the items store themselves into and load
// themselves from. The form (every number little-endian):
//   32-bit integer   4 bytes
//   string           u32 byte count, then the 8-bit text (no terminator; a NUL inside is refused)
//   string map       u32 element count, then key and value strings pair by pair
// Loading checks every length against what is left: a short or hostile image (a count or a length
// beyond the bytes that follow, a NUL inside a string) raises CArchiveException naming the field,
// and nothing is read past the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/coding.h"
#include "ui/mfc/afxwin.h"

// A load that met a malformed image; m_strCause says which field and why.
class CArchiveException {
 public:
  explicit CArchiveException(std::string cause) : m_strCause(std::move(cause)) {}
  std::string m_strCause;
};

class CArchive {
 public:
  // A storing archive that appends to its own buffer.
  CArchive();
  // A loading archive over `image` (which must outlive it).
  explicit CArchive(const std::vector<uint8_t>& image);
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  bool IsStoring() const { return storing_; }
  bool IsLoading() const { return !storing_; }

  // Storing.
  void WriteInt32(int32_t value);
  void WriteString(const CString& text);
  const std::vector<uint8_t>& image() const { return image_; }

  // Loading: each raises CArchiveException on a malformed image.
  int32_t ReadInt32(const char* field);
  CString ReadString(const char* field);
  // An element count whose elements (each at least min_element_size bytes) fit in what is left.
  uint32_t ReadCount(const char* field, size_t min_element_size);
  // Raises CArchiveException when bytes are left over.
  void Finish();

 private:
  void Check(bool ok);

  bool storing_;
  std::vector<uint8_t> image_;
  zhk::rpc::Encoder encoder_{&image_};
  zhk::rpc::Decoder decoder_{nullptr, 0};
};
