// Makes an entry straight through the ntfs-3g library, which writes any name the file system's records
// can hold: the names a volume written elsewhere may carry that no local tool would make.
#pragma once

#include <string>

namespace zhk::win32::xcopy::testing {

// Makes the file or folder `name` (UTF-16, written as given) in the root of the NTFS image, a file
// holding `content`; false when the library refuses.
bool MakeRootEntry(const std::string& image, const std::u16string& name, bool folder, const std::string& content);

}  // namespace zhk::win32::xcopy::testing
