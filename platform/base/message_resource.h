// A module's message table as a resource of its file: the section "zhk_msgtab" of the module (a driver
// module, a library, a program), built at compile time from a table of {message id, text}. It is read
// from the file without loading it (win32/module.h, LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE), as
// an event viewer reads the texts of another program's events; a user-mode module registers the same
// table in its process as well (win32/message.h).
//
// A section holds one block per table linked into the module, with zero bytes between blocks (a linker
// or a sanitizer may pad). A block is little-endian 32-bit words:
//   +0   magic 0x54474D5A ("ZMGT")
//   +4   the block's size in bytes, header included, a multiple of 4
//   +8   entry count
//   +12  entries, each: message id, text length n in characters, then n UTF-16LE characters, padded
//        with zero bytes to a multiple of 4
//
// In a module's source, at namespace scope:
//   constexpr zhk::MessageText kMessages[] = {{0x40070001, u"Started.\r\n"}, ...};
//   ZHK_MESSAGE_RESOURCE(kMessages);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zhk {

struct MessageText {
  std::uint32_t id;
  std::u16string_view text;
};

constexpr char kMessageResourceSection[] = "zhk_msgtab";
constexpr std::uint32_t kMessageResourceMagic = 0x54474D5A;  // "ZMGT"
constexpr std::size_t kMessageResourceHeader = 12;
// No section of a module is read beyond this size, nor a text beyond this length.
constexpr std::size_t kMaxMessageResource = 1 << 20;
constexpr std::size_t kMaxMessageResourceText = 32767;

template <std::size_t N>
constexpr std::size_t MessageResourceSize(const MessageText (&table)[N]) {
  std::size_t size = kMessageResourceHeader;
  for (const MessageText& m : table) size += 8 + (m.text.size() * 2 + 3) / 4 * 4;
  return size;
}

template <std::size_t Size, std::size_t N>
constexpr std::array<unsigned char, Size> MessageResourceBytes(const MessageText (&table)[N]) {
  static_assert(Size % 4 == 0 && Size <= kMaxMessageResource);
  std::array<unsigned char, Size> out{};
  std::size_t at = 0;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(kMessageResourceMagic);
  put(static_cast<std::uint32_t>(Size));
  put(static_cast<std::uint32_t>(N));
  for (const MessageText& m : table) {
    put(m.id);
    put(static_cast<std::uint32_t>(m.text.size()));
    for (char16_t c : m.text) {
      out[at++] = static_cast<unsigned char>(c & 0xFF);
      out[at++] = static_cast<unsigned char>(c >> 8);
    }
    at = (at + 3) / 4 * 4;
  }
  return out;
}

// The message tables of a section's bytes, in the order found (a later block's id wins over an earlier
// one's). False, with *why set, for a section that is not such blocks: a bad magic, a size or a length
// that leaves its block or the section, or bytes past the last block that are not zero.
struct MessageResourceEntry {
  std::uint32_t id;
  std::u16string text;
};
bool ParseMessageResource(const unsigned char* bytes, std::size_t size, std::vector<MessageResourceEntry>* entries,
                          std::string* why);

}  // namespace zhk

// Places `table` (a constexpr array of zhk::MessageText) in the module's message-table section.
#define ZHK_MESSAGE_RESOURCE(table)                                                                      \
  [[gnu::section("zhk_msgtab"), gnu::used, gnu::retain, gnu::aligned(4)]] constexpr auto                 \
      zhk_message_resource_##table = ::zhk::MessageResourceBytes<::zhk::MessageResourceSize(table)>(table)
