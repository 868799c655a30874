// CProperties: a bag of named properties whose values are all text, and the one process-wide bag of
// defaults (g_defaultProperties) that supplies every property a bag does not hold itself.
//
// Keys compare exactly. A key that begins with "#" lives in the transient map and is never stored;
// every other key lives in the persistent map. Typed values are kept as text:
//   boolean  "1" / "0"; reads false only for exactly "0" (or a missing key), true for anything else
//   integer  signed decimal; reads the leading optional sign and digits (0 when no digit leads, a
//            missing key 0), clamped to the 32-bit range
//   list     elements joined by "," (GetList below)
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ui/mfc/afxwin.h"
#include "wizards/job/archive.h"

class CProperties : public CObject {
 public:
  // Replaces the value under the key (in the map the key's first character selects).
  void SetString(const char* key, const char* value);
  // The own value, else the default bag's; false when neither holds the key.
  bool Lookup(const char* key, CString& value) const;

  bool GetBool(const char* key) const;
  void SetBool(const char* key, bool flag);
  int32_t GetInt(const char* key) const;
  void SetInt(const char* key, int32_t number);
  // Empties `list`, then splits the value: while the first "," of the rest lies past its start, the
  // text before it is an element and the text after it the rest; a rest left over is the last
  // element. So "a,b" and "a,b," give a and b, ",a" gives one element ",a", "" gives none.
  void GetList(const char* key, std::vector<CString>& list) const;

  // Stores or loads the persistent map alone. A load replaces the persistent map only when the whole
  // map reads (CArchiveException otherwise, with the bag unchanged).
  virtual void Serialize(CArchive& ar);

  // The own persistent values (for tests and diagnostics).
  const std::map<CString, CString>& persistent() const { return persistent_; }

 private:
  std::map<CString, CString>& MapOf(const char* key);
  const std::map<CString, CString>& MapOf(const char* key) const;

  std::map<CString, CString> persistent_;
  std::map<CString, CString> transient_;
};

// The decimal conversion of a property text: optional sign, then digits, stopping at the first other
// character; 0 when no digit leads; clamped to the 32-bit range.
int32_t PropertyTextToInt(const char* text);

// The defaults of every item.
extern CProperties g_defaultProperties;
// Fills g_defaultProperties once at start-up; the date defaults come from the process clock's local
// date (JobEffective "%m%d%y", WhenEffective and WhenRunOnDateEdit "%m%d%Y").
void InitDefaultProperties();
