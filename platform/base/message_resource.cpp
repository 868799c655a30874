// The decoder of message-table sections (message_resource.h).
#include "base/message_resource.h"

namespace zhk {
namespace {

std::uint32_t Word(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// Walks the section block by block, checking each size against what is left before reading. On
// failure, entries decoded before the bad spot stay in `entries`.
bool ParseMessageResource(const unsigned char* bytes, std::size_t size, std::vector<MessageResourceEntry>* entries,
                          std::string* why) {
  entries->clear();
  if (size > kMaxMessageResource) {
    *why = "the section is larger than " + std::to_string(kMaxMessageResource) + " bytes";
    return false;
  }
  std::size_t at = 0;
  while (at < size) {
    // Padding between blocks, and after the last, is zero.
    if (bytes[at] == 0) {
      ++at;
      continue;
    }
    // The magic's lowest byte, stored first, is 0x5A, so skipping zeros cannot eat into a header.
    if (size - at < kMessageResourceHeader || Word(bytes + at) != kMessageResourceMagic) {
      *why = "no table at byte " + std::to_string(at);
      return false;
    }
    const std::size_t block = Word(bytes + at + 4);
    const std::size_t count = Word(bytes + at + 8);
    // The minimum size keeps the first entry's position at or before `end`, so the unsigned `end -
    // p` below cannot wrap.
    if (block < kMessageResourceHeader || block % 4 != 0 || block > size - at) {
      *why = "the table at byte " + std::to_string(at) + " gives a size of " + std::to_string(block);
      return false;
    }
    const std::size_t end = at + block;
    std::size_t p = at + kMessageResourceHeader;
    // The count needs no limit of its own: each entry takes at least 8 bytes, so an excessive one
    // runs out of block.
    for (std::size_t i = 0; i < count; ++i) {
      if (end - p < 8) {
        *why = "entry " + std::to_string(i) + " of the table at byte " + std::to_string(at) + " leaves it";
        return false;
      }
      const std::uint32_t id = Word(bytes + p);
      const std::size_t length = Word(bytes + p + 4);
      p += 8;
      // Text bytes rounded up to a multiple of 4: 5 characters are 10 bytes and take 12.
      const std::size_t room = (length * 2 + 3) / 4 * 4;
      if (length > kMaxMessageResourceText || room > end - p) {
        *why = "the text of message " + std::to_string(id) + " leaves its table";
        return false;
      }
      std::u16string text(length, u'\0');
      for (std::size_t c = 0; c < length; ++c) text[c] = char16_t(bytes[p + 2 * c] | bytes[p + 2 * c + 1] << 8);
      entries->push_back({id, std::move(text)});
      p += room;
    }
    // Size and count must agree exactly; zero padding is accepted between blocks, not after the
    // entries inside one.
    if (p != end) {
      *why = "the table at byte " + std::to_string(at) + " has " + std::to_string(end - p) + " bytes past its entries";
      return false;
    }
    at = end;
  }
  return true;
}

}  // namespace zhk
