// Profile files ("INI" files): the profile-string calls over a text file of sections and keys.
//
//   [Section]
//   Key=value
//
// Section and key names compare without case; blanks around names and values are dropped, and a value
// enclosed in one pair of double quotes loses them. Lines starting with ';' are comments. The file is
// named by an absolute path (a relative name is refused, as the system folder it would mean does not
// exist here) and read as 8-bit text.
#pragma once

#include "base/types.h"

// Copies the value (or `default_value` when the file, section or key is missing) into `buffer` of
// `size` characters, cut to size - 1 and always terminated; answers the number of characters copied.
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value, char* buffer,
                               DWORD size, const char* file_name);
// Sets the key's value (a null value removes the key, a null key the whole section), creating the file
// and the section when needed; the file is replaced whole (written aside and renamed). FALSE with the
// last error when it cannot be written.
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file_name);
