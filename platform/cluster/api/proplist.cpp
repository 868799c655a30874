/*
 * Turns property lists into Property objects and back. ParsePropertyList hands the buffer to
 * ParseInto, which pulls every number and entry through one Reader, a cursor that refuses to step
 * past the end, and checks each value against its format before keeping it. In the other direction
 * PropertyListBuilder appends finished properties to body_ and counts them, and Finish puts the
 * count in front. RegistryTypeOfFormat doubles as the parser's test for a known format.
 */
#include "cluster/api/proplist.h"

#include <cstring>
#include <set>

#include "base/le.h"
#include "base/strings.h"
#include "registry/store.h"

namespace zhk::cluster {
namespace {

// Rounds up to a multiple of 4: 5 gives 8, while 0 and 8 stay as they are.
size_t Padded(size_t n) { return (n + 3) & ~size_t(3); }

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// The length field holds the unpadded size. The name "ab" is 6 bytes with its terminator, so the
// entry is 4 + 4 + 6 bytes and 2 of padding, 16 in all.
void PutEntry(std::vector<uint8_t>* out, DWORD syntax, const void* data, size_t size) {
  PutU32(out, syntax);
  PutU32(out, uint32_t(size));
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  out->resize(out->size() + (Padded(size) - size), 0);
}

// UTF-16LE with the terminator, as the registry stores a REG_SZ.
std::vector<uint8_t> StringImage(std::u16string_view s) { return registry::Value::Sz(s).data; }

// Reads entries from a bounded buffer, failing on the first thing out of place.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n, std::string* why) : p_(p), left_(n), why_(why) {}

  bool U32(const char* what, uint32_t* v) {
    if (left_ < 4) return Fail(what, "runs past the end of the list");
    *v = zhk::LeGet32(p_);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  // An entry's data after its syntax: length, data and zero padding.
  bool Data(const char* what, std::vector<uint8_t>* data) {
    uint32_t length = 0;
    if (!U32(what, &length)) return false;
    // Both tests are needed: with 6 bytes left, a length of 5 passes the first, but its padded 8
    // bytes do not fit. The padding loop below relies on this to stay inside the buffer.
    if (length > left_ || Padded(length) > left_) return Fail(what, "length runs past the end of the list");
    data->assign(p_, p_ + length);
    for (size_t i = length; i < Padded(length); ++i) {
      if (p_[i] != 0) return Fail(what, "padding is not zero");
    }
    p_ += Padded(length);
    left_ -= Padded(length);
    return true;
  }
  // The result is false in every case, so a check can record its reason and return in one
  // statement.
  bool Fail(const char* what, const char* how) {
    if (why_) *why_ = std::string(what) + ": " + how;
    return false;
  }
  size_t left() const { return left_; }

 private:
  // Borrowed, not owned: the caller's buffer must outlive the Reader. p_ and left_ move together,
  // so left_ bytes are readable from p_.
  const uint8_t* p_;
  size_t left_;
  std::string* why_;
};

// A string image: whole characters, terminated, no NUL before the terminator.
bool ValidString(const std::vector<uint8_t>& d) {
  if (d.size() < 2 || d.size() % 2) return false;
  size_t n = d.size() / 2;
  // Stops before the last character, which the return tests as the terminator. A lone terminator
  // passes as the empty string.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (d[2 * i] == 0 && d[2 * i + 1] == 0) return false;
  }
  return d[d.size() - 2] == 0 && d[d.size() - 1] == 0;
}

// A multi-string image: strings each terminated, then an empty one.
bool ValidMultiString(const std::vector<uint8_t>& d) {
  if (d.size() < 2 || d.size() % 2) return false;
  size_t n = d.size() / 2;
  auto unit = [&](size_t i) { return char16_t(d[2 * i] | d[2 * i + 1] << 8); };
  if (unit(n - 1) != 0) return false;
  if (n == 1) return true;  // no strings at all
  if (unit(n - 2) != 0) return false;
  // Looks for two zeros in a row ahead of the closing pair. "a", 0, "b", 0, 0 passes; "a", 0, 0,
  // "b", 0, 0 fails at i = 1.
  for (size_t i = 0; i + 2 < n; ++i) {
    if (unit(i) == 0 && unit(i + 1) == 0) return false;  // an empty string inside
  }
  return true;
}

std::u16string FromImage(const std::vector<uint8_t>& d) {
  std::u16string s;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s.push_back(char16_t(d[i] | d[i + 1] << 8));
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

}  // namespace

// On false *v is left untouched, so a caller may preset a default.
bool Property::AsDword(DWORD* v) const {
  if (format != CLUSPROP_FORMAT_DWORD || data.size() != 4) return false;
  *v = zhk::LeGet32(data.data());
  return true;
}

bool Property::AsString(std::u16string* v) const {
  if (format != CLUSPROP_FORMAT_SZ && format != CLUSPROP_FORMAT_EXPAND_SZ) return false;
  *v = FromImage(data);
  return true;
}

namespace {

// On failure *out may hold the properties parsed so far; ParsePropertyList clears them. A null
// buffer with a nonzero size is refused before there is a Reader, so *why is not set then.
DWORD ParseInto(const void* buffer, size_t size, std::vector<Property>* out, std::string* why) {
  if (!buffer && size) return ERROR_INVALID_DATA;
  Reader r(static_cast<const uint8_t*>(buffer), size, why);
  uint32_t count = 0;
  if (!r.U32("count", &count)) return ERROR_INVALID_DATA;
  // The smallest property is a name entry of one character (12 bytes), an empty binary value
  // (8 bytes) and the end mark (4 bytes): 24 bytes.
  if (count > r.left() / 24) {
    // Stops an absurd count before the loop starts. A 100-byte list has 96 bytes left after its
    // count, room for at most 4 properties.
    r.Fail("count", "more properties than the list can hold");
    return ERROR_INVALID_DATA;
  }
  std::set<std::u16string> seen;
  for (uint32_t i = 0; i < count; ++i) {
    Property prop;
    uint32_t syntax = 0;
    std::vector<uint8_t> name;
    if (!r.U32("name syntax", &syntax)) return ERROR_INVALID_DATA;
    if (syntax != CLUSPROP_SYNTAX_NAME) return r.Fail("name syntax", "not a name entry"), ERROR_INVALID_DATA;
    if (!r.Data("name", &name)) return ERROR_INVALID_DATA;
    // ValidString accepts a lone terminator, so the 4-byte minimum, one character and its
    // terminator, is what refuses an empty name.
    if (!ValidString(name) || name.size() < 4) return r.Fail("name", "not a terminated name"), ERROR_INVALID_DATA;
    prop.name = FromImage(name);
    if (prop.name.size() > kMaxObjectName) return r.Fail("name", "longer than a value name may be"), ERROR_INVALID_DATA;
    // The set holds folded names, so two spellings that fold alike count as a repeat.
    if (!seen.insert(FoldCase(prop.name)).second) return r.Fail("name", "named twice"), ERROR_INVALID_DATA;
    // Ends only at the end mark or on a failure; each pass consumes input, so it cannot run on.
    for (int values = 0;; ++values) {
      if (!r.U32("value syntax", &syntax)) return ERROR_INVALID_DATA;
      if (syntax == CLUSPROP_SYNTAX_ENDMARK) {
        if (values == 0) return r.Fail("value list", "holds no value"), ERROR_INVALID_DATA;
        break;
      }
      // For example 0x00010003 splits into type 1, a list value, and format 3, a string.
      DWORD format = syntax & 0xFFFF;
      if (syntax >> 16 != CLUSPROP_TYPE_LIST_VALUE || !RegistryTypeOfFormat(format))
        return r.Fail("value syntax", "not a value of a known format"), ERROR_INVALID_DATA;
      std::vector<uint8_t> data;
      if (!r.Data("value", &data)) return ERROR_INVALID_DATA;
      bool fits = true;
      switch (format) {
        case CLUSPROP_FORMAT_DWORD: fits = data.size() == 4; break;
        case CLUSPROP_FORMAT_SZ:
        case CLUSPROP_FORMAT_EXPAND_SZ: fits = ValidString(data); break;
        case CLUSPROP_FORMAT_MULTI_SZ: fits = ValidMultiString(data); break;
        // Binary data may have any length, zero included.
        default: break;
      }
      if (!fits) return r.Fail("value", "length does not fit its format"), ERROR_INVALID_DATA;
      // Later values are checked as strictly as the first, then dropped.
      if (values == 0) {
        prop.format = format;
        prop.data = std::move(data);
      }
    }
    out->push_back(std::move(prop));
  }
  if (r.left() != 0) {
    r.Fail("list", "bytes follow the last property");
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// A list that does not parse whole yields no property at all.
DWORD ParsePropertyList(const void* buffer, size_t size, std::vector<Property>* out, std::string* why) {
  out->clear();
  DWORD status = ParseInto(buffer, size, out, why);
  if (status != ERROR_SUCCESS) out->clear();
  return status;
}

// 0 means an unknown format, and ParseInto refuses a value on it, so a new format needs a case
// here.
ULONG RegistryTypeOfFormat(DWORD format) {
  switch (format) {
    case CLUSPROP_FORMAT_BINARY: return REG_BINARY;
    case CLUSPROP_FORMAT_DWORD: return REG_DWORD;
    case CLUSPROP_FORMAT_SZ: return REG_SZ;
    case CLUSPROP_FORMAT_EXPAND_SZ: return REG_EXPAND_SZ;
    case CLUSPROP_FORMAT_MULTI_SZ: return REG_MULTI_SZ;
    default: return 0;
  }
}

DWORD FormatOfRegistryType(ULONG type) {
  // Relies on the formats being consecutive numbers, from BINARY 1 to MULTI_SZ 5.
  for (DWORD f = CLUSPROP_FORMAT_BINARY; f <= CLUSPROP_FORMAT_MULTI_SZ; ++f) {
    if (RegistryTypeOfFormat(f) == type) return f;
  }
  return 0;
}

void PropertyListBuilder::AddDword(std::u16string_view name, DWORD value) {
  uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  AddRaw(name, CLUSPROP_FORMAT_DWORD, le, 4);
}

void PropertyListBuilder::AddString(std::u16string_view name, std::u16string_view value, DWORD format) {
  std::vector<uint8_t> image = StringImage(value);
  AddRaw(name, format, image.data(), image.size());
}

// Writes name, value and end mark as one whole property and checks nothing: a repeated name or
// data that does not fit its format is written as given, and ParsePropertyList refuses such a
// list.
void PropertyListBuilder::AddRaw(std::u16string_view name, DWORD format, const void* data, size_t size) {
  std::vector<uint8_t> image = StringImage(name);
  PutEntry(&body_, CLUSPROP_SYNTAX_NAME, image.data(), image.size());
  PutEntry(&body_, CLUSPROP_TYPE_LIST_VALUE << 16 | format, data, size);
  PutU32(&body_, CLUSPROP_SYNTAX_ENDMARK);
  ++count_;
}

// Leaves the builder unchanged, so more can be added and Finish called again. With nothing added
// it gives four zero bytes, which parse as an empty list.
std::vector<uint8_t> PropertyListBuilder::Finish() const {
  std::vector<uint8_t> out;
  PutU32(&out, count_);
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

// Static, so it touches neither body_ nor count_. No values give just the end mark.
std::vector<uint8_t> PropertyListBuilder::StringValueList(const std::vector<std::u16string>& values) {
  std::vector<uint8_t> out;
  for (const auto& v : values) {
    std::vector<uint8_t> image = StringImage(v);
    PutEntry(&out, CLUSPROP_SYNTAX_LIST_VALUE_SZ, image.data(), image.size());
  }
  PutU32(&out, CLUSPROP_SYNTAX_ENDMARK);
  return out;
}

}  // namespace zhk::cluster
