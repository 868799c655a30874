// LoadLibraryExW: a module file read as data, for its message table (base/message_resource.h) alone.
// The file is never loaded: its ELF section headers are read, bounded by the file's size, and the one
// section "zhk_msgtab" is decoded.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/message_resource.h"
#include "base/strings.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace zhk::win32 {
namespace {

constexpr std::size_t kMaxSections = 1 << 16;
constexpr std::size_t kMaxSectionNames = 1 << 20;

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = pread(fd, p, length, off_t(offset));
    if (n <= 0) return false;
    p += n;
    offset += std::uint64_t(n);
    length -= std::size_t(n);
  }
  return true;
}

bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
  return offset <= file_size && length <= file_size - offset;
}

// The bytes of the message-table section of the ELF file open on `fd` (none when it has no such
// section). False when the file is not a 64-bit little-endian ELF file or its headers leave it.
bool ReadMessageSection(int fd, std::uint64_t file_size, std::vector<unsigned char>* section) {
  section->clear();
  Elf64_Ehdr eh{};
  if (!ReadAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr)) {
    return false;
  }
  if (eh.e_shoff == 0) return true;  // no section headers: no table
  Elf64_Shdr first{};
  if (!Inside(eh.e_shoff, sizeof first, file_size) || !ReadAt(fd, eh.e_shoff, &first, sizeof first)) return false;
  // More sections than the header's field holds: the count and the name table's index move into
  // section 0.
  const std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  const std::uint64_t names_index = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  if (count == 0 || count > kMaxSections || names_index >= count ||
      !Inside(eh.e_shoff, count * sizeof(Elf64_Shdr), file_size)) {
    return false;
  }
  std::vector<Elf64_Shdr> headers(count);
  if (!ReadAt(fd, eh.e_shoff, headers.data(), count * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& names = headers[names_index];
  if (names.sh_size > kMaxSectionNames || !Inside(names.sh_offset, names.sh_size, file_size)) return false;
  std::vector<char> text(names.sh_size + 1, '\0');
  if (!ReadAt(fd, names.sh_offset, text.data(), names.sh_size)) return false;
  for (const Elf64_Shdr& h : headers) {
    if (h.sh_name >= names.sh_size || std::strcmp(text.data() + h.sh_name, kMessageResourceSection) != 0) continue;
    if (h.sh_type == SHT_NOBITS) return true;
    if (h.sh_size > kMaxMessageResource || !Inside(h.sh_offset, h.sh_size, file_size)) return false;
    section->resize(h.sh_size);
    return ReadAt(fd, h.sh_offset, section->data(), section->size());
  }
  return true;
}

bool IsModuleName(std::u16string_view name) {
  return name.find(u'/') == std::u16string_view::npos && name.find(u'\\') == std::u16string_view::npos;
}

// The file a message file names: a module name in the module folder, an absolute path to a file, or
// an absolute path whose last part is a module name, in that folder; "" when there is none.
std::string ResolveDataFile(std::u16string_view name) {
  if (IsModuleName(name)) return FindModuleFile(ModuleDirectory(), name);
  std::string path = ToUtf8(name);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return "";
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  const std::size_t slash = path.find_last_of('/');
  return FindModuleFile(slash == 0 ? "/" : path.substr(0, slash), FromUtf8(path.substr(slash + 1)));
}

HMODULE LoadDataFile(const WCHAR* file_name) {
  const std::string path = ResolveDataFile(file_name);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Read once in a process: a second load answers the same table.
  if (HMODULE known = FindMessageModule(FromUtf8(path))) return known;
  File f;
  // Never waits on a special file: only a regular file is read.
  f.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::vector<unsigned char> section;
  std::vector<MessageResourceEntry> entries;
  std::string why;
  if (!ReadMessageSection(f.fd, std::uint64_t(st.st_size), &section) ||
      !ParseMessageResource(section.data(), section.size(), &entries, &why)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::vector<MessageTableEntry> table;
  table.reserve(entries.size());
  for (const MessageResourceEntry& e : entries) table.push_back({e.id, e.text});
  return RegisterMessageTable(FromUtf8(path), table);
}

}  // namespace
}  // namespace zhk::win32

HMODULE LoadLibraryExW(const WCHAR* file_name, HANDLE file, DWORD flags) {
  if (file != nullptr || file_name == nullptr || (flags != 0 && flags != LOAD_LIBRARY_AS_DATAFILE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags == 0) return LoadLibraryW(file_name);
  return zhk::win32::LoadDataFile(file_name);
}
