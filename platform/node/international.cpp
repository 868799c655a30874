// The current user's regional texts from the Linux locale.
#include "node/international.h"

#include <langinfo.h>
#include <locale.h>

#include "base/strings.h"

namespace zhk::node {

namespace {

// Expands the composite conversions of a strftime format.
std::string Expand(std::string format, const std::string& ampm) {
  std::string out;
  // A single pass: text put in for a conversion is not scanned again.
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char c = format[++i];
    // Drops modifiers and flags, so "%Ey" becomes "%y" and "%-d" becomes "%d"; Picture looks at
    // just one character after the percent sign.
    while ((c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0' || c == '^' || c == '#') && i + 1 < format.size()) {
      c = format[++i];
    }
    switch (c) {
      case 'T': out += "%H:%M:%S"; break;
      case 'R': out += "%H:%M"; break;
      case 'D': out += "%m/%d/%y"; break;
      case 'F': out += "%Y-%m-%d"; break;
      // An empty ampm selects the fixed 12-hour form. The caller relies on this when it expands
      // the ampm format itself.
      case 'r': out += ampm.empty() ? "%I:%M:%S %p" : ampm; break;
      default:
        out += '%';
        out += c;
    }
  }
  return out;
}

// A strftime format as a picture; the first literal text between two fields is the separator.
std::u16string Picture(const std::string& format, std::u16string* separator) {
  std::string out, sep, pending;
  bool after_field = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      pending += format[i];
      continue;
    }
    const char* field = nullptr;
    switch (format[++i]) {
      case 'm': field = "M"; break;
      case 'd': case 'e': field = "d"; break;
      case 'y': field = "yy"; break;
      case 'Y': field = "yyyy"; break;
      case 'H': case 'k': field = "H"; break;
      case 'I': case 'l': field = "h"; break;
      case 'M': field = "mm"; break;
      case 'S': field = "ss"; break;
      case 'p': case 'P': field = "tt"; break;
      default: break;  // a field the pictures do not know is left out
    }
    if (field == nullptr) continue;
    // "%d.%m.%Y" gives the picture "d.M.yyyy" and the separator ".". Text before the first field
    // never counts, nor does a single blank, so the one before "%p" is not taken for a time
    // separator.
    if (after_field && sep.empty() && !pending.empty() && pending != " ") sep = pending;
    out += pending;
    pending.clear();
    out += field;
    after_field = true;
  }
  // Text after the last field stays in the picture but cannot become the separator.
  out += pending;
  *separator = FromUtf8(sep);
  return FromUtf8(out);
}

}  // namespace

bool InternationalSettingsOfLocale(const std::string& locale, InternationalSettings* settings) {
  std::string name = locale;
  if (name.empty()) {
    // The first variable that is set and not empty decides; an empty one is passed over.
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
      const char* v = getenv(var);
      if (v != nullptr && *v != '\0') {
        name = v;
        break;
      }
    }
    if (name.empty()) name = "C";
  }
  // These names are answered without loading a locale, and with a 12-hour clock, although the C
  // locale's own time format is "%H:%M:%S".
  if (name == "C" || name == "POSIX" || name == "C.UTF-8" || name == "C.utf8") {
    *settings = {u"M/d/yy", u"/", u"h:mm:ss tt", u":", u"AM", u"PM"};
    return true;
  }
  locale_t loc = newlocale(LC_TIME_MASK, name.c_str(), nullptr);
  // A locale that cannot be loaded leaves *settings untouched.
  if (loc == nullptr) return false;
  *settings = InternationalSettingsOfFormats(nl_langinfo_l(D_FMT, loc), nl_langinfo_l(T_FMT, loc),
                                             nl_langinfo_l(T_FMT_AMPM, loc), nl_langinfo_l(AM_STR, loc),
                                             nl_langinfo_l(PM_STR, loc));
  // The langinfo texts belong to loc, so it is freed only after the call above has turned them
  // into strings of its own.
  freelocale(loc);
  return true;
}

InternationalSettings InternationalSettingsOfFormats(const std::string& date_format, const std::string& time_format,
                                                     const std::string& ampm, const std::string& am,
                                                     const std::string& pm) {
  std::string date = Expand(date_format, ampm);
  std::string time = Expand(time_format, ampm);
  // Tested after the expansion, so that an hour inside "%T", "%R" or "%r" counts. A time format
  // with no hour at all gives way to the 12-hour one.
  if (time.find("%H") == std::string::npos && time.find("%I") == std::string::npos &&
      time.find("%k") == std::string::npos && time.find("%l") == std::string::npos) {
    time = Expand(ampm, "");
  }
  InternationalSettings s;
  s.short_date = Picture(date, &s.date_sep);
  s.time_format = Picture(time, &s.time_sep);
  s.am = FromUtf8(am);
  s.pm = FromUtf8(pm);
  // Picture leaves the separator empty for a format such as "%d %m %Y", whose fields stand apart
  // by single blanks; the default then fills in the separator alone, not the picture.
  if (s.date_sep.empty()) s.date_sep = u"/";
  if (s.time_sep.empty()) s.time_sep = u":";
  return s;
}

DWORD WriteInternationalSettings(registry::Store& store, const InternationalSettings& s) {
  registry::KeyId user, key;
  if (DWORD e = store.RootKey(registry::Root::CurrentUser, &user); e != ERROR_SUCCESS) return e;
  if (DWORD e = store.CreateKey(user, u"Control Panel\\International", &key); e != ERROR_SUCCESS) return e;
  const std::pair<const char16_t*, const std::u16string*> values[] = {
      {u"sShortDate", &s.short_date}, {u"sDate", &s.date_sep}, {u"sTimeFormat", &s.time_format},
      {u"sTime", &s.time_sep},        {u"s1159", &s.am},       {u"s2359", &s.pm}};
  for (const auto& [name, text] : values) {
    // The first failure ends the loop with its code, and nothing here takes back the values set
    // before it.
    if (DWORD e = store.SetValue(key, name, registry::Value::Sz(*text)); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

}  // namespace zhk::node
