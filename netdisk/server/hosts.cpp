// The node's hosts file (see hosts.h).
#include "server/hosts.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/zw_file.h"
#include "kelo_api.h"

namespace keloserver {
namespace {

constexpr char16_t kHostsPath[] = u"\\SystemRoot\\system32\\drivers\\etc\\hosts";

// Counting '\r' as blank keeps the end of a CRLF line out of its last host name.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Dotted decimal, four parts of 0 to 255; the address in network byte order.
bool ParseAddress(std::string_view text, ULONG* address) {
  ULONG parts[4] = {};
  size_t part = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty part, as in "10..0.1", and a fourth dot, which would otherwise move the
      // index past the end of parts.
      if (digits == 0 || ++part == 4) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      parts[part] = parts[part] * 10 + ULONG(c - '0');
      if (parts[part] > 255) return false;
    } else {
      return false;
    }
  }
  if (part != 3 || digits == 0) return false;
  *address = parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;
  return true;
}

bool SameName(std::string_view host, std::string_view node) {
  if (host.size() != node.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (Upper(host[i]) != Upper(node[i])) return false;
  }
  return true;
}

// A host matches by its full name or by its first label, ignoring ASCII case: "alpha.lan" names
// node "ALPHA", but ".lan" has an empty label and names nothing by it.
bool NamesNode(std::string_view host, std::string_view node) {
  if (SameName(host, node)) return true;
  const size_t dot = host.find('.');
  return dot != std::string_view::npos && dot != 0 && SameName(host.substr(0, dot), node);
}

}  // namespace

// Addresses come back in file order, each once. The views in here point into the caller's text, so
// nothing is copied while parsing.
std::vector<ULONG> HostsNameAddresses(std::string_view text, std::string_view name) {
  std::vector<ULONG> addresses;
  if (name.empty()) return addresses;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    // Each pass takes at least one character off a line that is not empty, so the loop ends.
    // Trailing blanks give stop == at and add no field.
    while (!line.empty()) {
      size_t at = 0;
      while (at < line.size() && Blank(line[at])) ++at;
      size_t stop = at;
      while (stop < line.size() && !Blank(line[stop])) ++stop;
      if (stop > at) fields.push_back(line.substr(at, stop - at));
      line = line.substr(stop);
    }
    ULONG listed = 0;
    // A line needs an address and at least one name. An IPv6 line such as "::1 localhost" fails
    // ParseAddress and is passed over.
    if (fields.size() < 2 || !ParseAddress(fields[0], &listed)) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (NamesNode(fields[i], name)) {
        if (std::find(addresses.begin(), addresses.end(), listed) == addresses.end()) addresses.push_back(listed);
        break;
      }
    }
  }
  return addresses;
}

// The address must be in the byte order ParseAddress makes, first part in the lowest byte, or
// nothing will match.
bool HostsNameHasAddress(std::string_view text, std::string_view node_name, ULONG address) {
  const std::vector<ULONG> addresses = HostsNameAddresses(text, node_name);
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// On failure the text is left empty. An empty file is no failure: it returns true, also with empty
// text.
bool ReadHostsFile(std::string* text) {
  text->clear();
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, reinterpret_cast<PCWSTR>(kHostsPath));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE file = nullptr;
  if (!NT_SUCCESS(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
    return false;
  }
  NTSTATUS status = STATUS_SUCCESS;
  char chunk[4096];
  while (text->size() < kHostsFileLimit) {
    LARGE_INTEGER at;
    // The offset is the number of bytes kept so far, so a short read simply continues where it
    // stopped.
    at.QuadPart = LONGLONG(text->size());
    iosb = IO_STATUS_BLOCK{};
    status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, chunk, sizeof chunk, &at, nullptr);
    if (!NT_SUCCESS(status) || iosb.Information == 0) break;
    text->append(chunk, std::min<size_t>(iosb.Information, kHostsFileLimit - text->size()));
  }
  ZwClose(file);
  // Reading at the end of the file may report STATUS_END_OF_FILE, which is the normal way out of
  // the loop. Another error drops what was read, so callers never work on part of a file.
  if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) {
    text->clear();
    return false;
  }
  // A file cut at the limit loses its last line, which may be cut too.
  if (text->size() >= kHostsFileLimit) text->erase(std::min(text->size(), text->rfind('\n') + 1));
  // The text may be empty by now: if it reached the limit without a newline, rfind gives npos,
  // npos + 1 wraps to 0, and everything is erased.
  return true;
}

// The name is measured up to KELO_NODE_NAME_CHARS, so a full-length one needs no terminator. The
// file is read anew on each call, and an unreadable file gives the same false as an address that
// is not listed.
bool NodeNameHasAddress(PCSTR node_name, ULONG address) {
  size_t length = 0;
  while (length < KELO_NODE_NAME_CHARS && node_name[length]) ++length;
  std::string text;
  return ReadHostsFile(&text) && HostsNameHasAddress(text, std::string_view(node_name, length), address);
}

}  // namespace keloserver
