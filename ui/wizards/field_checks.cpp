// The field checks of the application object.
#include <cstdlib>

#include "wizards/zhkwiz.h"

namespace {

// The decimal value of characters [first, first + count) of the text (missing ones read as nothing).
long Part(const CString& text, int first, int count) { return strtol(text.Mid(first, count).GetString(), nullptr, 10); }

bool HasBlank(const CString& text) { return text.Find(' ') >= 0; }

}  // namespace

// Expects HHMMSS: "235959" passes, "240000" fails on the hour. Missing parts count as 0, so "1230"
// passes. Blanks are refused first because strtol would skip leading ones.
bool CZHKWizApp::IsValidTime(CString text) {
  if (HasBlank(text)) return false;
  return Part(text, 0, 2) < 24 && Part(text, 2, 2) < 60 && Part(text, 4, 2) < 60;
}

// Expects MMDDYYYY, so "02292000" gives 2, 29 and 2000. An empty text fails, as its month reads as
// 0.
bool CZHKWizApp::IsValidDate(CString text) {
  if (HasBlank(text)) return false;
  long month = Part(text, 0, 2), day = Part(text, 2, 2), year = Part(text, 4, 4);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1900 && year <= 3000;
}

// Trims its own copy, so surrounding blanks don't count; an empty name passes here and is left to
// IsNotBlank.
bool CZHKWizApp::IsValidSnapshotName(CString text) { return text.Trim().GetLength() < 24; }

bool CZHKWizApp::IsNotBlank(CString text) { return text.Trim().GetLength() >= 1; }

bool CZHKWizApp::IsValidDriveLetter(CString text) {
  if (text == "<None>") return true;
  if (text.GetLength() != 2 || text[1] != ':') return false;
  char c = text[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool CZHKWizApp::IsValidPagerNumber(CString text) {
  if (text.IsEmpty()) return false;
  for (int i = 0; i < text.GetLength(); ++i) {
    if (CString("01234567890*# ").Find(text[i]) < 0) return false;
  }
  return true;
}

bool CZHKWizApp::IsValidCommandName(CString text) {
  for (int i = 0; i < text.GetLength(); ++i) {
    // Unsigned, so that bytes above 0x7F don't turn negative and fall below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  if (!text.IsEmpty() && text[0] == '/') return false;
  // Slashes and colons are allowed only once there is a blank: "run /x" passes, "a/b" doesn't.
  return HasBlank(text) || (text.Find('/') < 0 && text.Find(':') < 0);
}
