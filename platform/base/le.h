// Little-endian fields of stored and sent records.
//
// Every record the system writes to a disk or sends to another process or node keeps its numbers
// little-endian at fixed byte offsets. These read and write one such field at `record + offset`,
// byte by byte: whatever the host's byte order and whatever the field's alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zhk {

inline std::uint16_t LeGet16(const void* record, std::size_t offset = 0) {
  const auto* p = static_cast<const std::uint8_t*>(record) + offset;
  return std::uint16_t(p[0] | p[1] << 8);
}
inline std::uint32_t LeGet32(const void* record, std::size_t offset = 0) {
  const auto* p = static_cast<const std::uint8_t*>(record) + offset;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t LeGet64(const void* record, std::size_t offset = 0) {
  return std::uint64_t(LeGet32(record, offset)) | std::uint64_t(LeGet32(record, offset + 4)) << 32;
}

inline void LePut16(void* record, std::size_t offset, std::uint16_t value) {
  auto* p = static_cast<std::uint8_t*>(record) + offset;
  p[0] = std::uint8_t(value);
  p[1] = std::uint8_t(value >> 8);
}
inline void LePut32(void* record, std::size_t offset, std::uint32_t value) {
  auto* p = static_cast<std::uint8_t*>(record) + offset;
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(value >> (8 * i));
}
inline void LePut64(void* record, std::size_t offset, std::uint64_t value) {
  LePut32(record, offset, std::uint32_t(value));
  LePut32(record, offset + 4, std::uint32_t(value >> 32));
}

}  // namespace zhk
