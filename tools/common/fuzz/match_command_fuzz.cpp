// Fuzzes the command grammar with random lines and random tables.
//
// Input: text lines. The first line is the command line; each further line is one table entry, its
// template text and its switch templates separated by '|'. Bytes are widened one to one, except:
// 0x01 stands for a line end, 0x02 for U+3000 (a wide blank), 0x03 for a lone surrogate U+D800.
// An entry field of exactly 0x04 stands for a NULL template text or switch template.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_grammar.h"

namespace {

std::u16string Widen(const uint8_t* data, size_t size) {
  std::u16string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    switch (data[i]) {
      case 0x01: out.push_back(u'\n'); break;
      case 0x02: out.push_back(u'\u3000'); break;
      case 0x03: out.push_back(static_cast<char16_t>(0xD800)); break;
      default: out.push_back(static_cast<char16_t>(data[i])); break;
    }
  }
  return out;
}

std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    if (end == std::u16string::npos) return parts;
    start = end + 1;
  }
}

const WCHAR* FieldPointer(const std::u16string& field) {
  return field == u"\x04" ? nullptr : field.c_str();
}

// Reads a returned string to its end, so that the address sanitizer checks all of it.
size_t Touch(const WCHAR* text) {
  return text ? std::char_traits<char16_t>::length(text) : 0;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines are split on the byte '\n' before widening, so the command line may hold line ends (0x01).
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n') {
      lines.push_back(Widen(data + start, i - start));
      start = i + 1;
    }
  }
  const std::u16string& line = lines[0];

  std::vector<std::vector<std::u16string>> fields;
  for (size_t i = 1; i < lines.size() && i <= 64; ++i) fields.push_back(Split(lines[i], u'|'));

  std::vector<std::vector<const WCHAR*>> switchPointers(fields.size());
  std::vector<CommandTemplate> entries;
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t k = 1; k < fields[i].size(); ++k) switchPointers[i].push_back(FieldPointer(fields[i][k]));
    entries.push_back(CommandTemplate{static_cast<ULONG>(i % 7), FieldPointer(fields[i][0]),
                                      static_cast<ULONG>(switchPointers[i].size()),
                                      switchPointers[i].empty() ? nullptr : switchPointers[i].data()});
  }
  CommandTable table{static_cast<ULONG>(entries.size()), entries.empty() ? nullptr : entries.data()};

  int id = MatchCommand(line.c_str(), &table);
  Check(id == COMMAND_NO_MATCH || id == COMMAND_EMPTY_LINE || (id >= 0 && id < 7 && !entries.empty()));

  size_t total = 0;
  bool anyParameter = false;
  for (int slot = -2; slot < static_cast<int>(COMMAND_PARAMETER_SLOTS) + 2; ++slot) {
    const WCHAR* parameter = GetParameter(slot);
    if (slot < 0 || slot >= static_cast<int>(COMMAND_PARAMETER_SLOTS)) Check(parameter == nullptr);
    if (parameter) {
      anyParameter = true;
      Check(*parameter != 0);  // slots never hold an empty word
      total += Touch(parameter);
    }
  }
  if (id < 0) Check(!anyParameter);

  // Ask for every switch the table names, and for the command line's own words.
  for (const auto& entry : fields) {
    for (size_t k = 1; k < entry.size(); ++k) {
      const WCHAR* name = FieldPointer(entry[k]);
      int has = HasSwitch(name);
      total += Touch(GetSwitchValue(name));
      if (id < 0) Check(has == 0);
    }
  }
  for (const std::u16string& word : Split(line, u' ')) total += HasSwitch(word.c_str()) + Touch(GetSwitchValue(word.c_str()));
  Check(total < (size_t{1} << 40));
  return 0;
}
