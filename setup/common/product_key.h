// The suite's product key, which the installer writes and the installation tools read: HKEY_LOCAL_MACHINE
// "SOFTWARE\Korvane\ZHK Storage Software\1.00.000" with "Path" (the installation folder), "Uninstall"
// and "UninstallSilent" (the uninstaller's command lines) and "NetDisk Client" (DWORD, non-zero on a
// network-disk client).
#pragma once

#include <string>

namespace zhk::setup {

inline constexpr const char* kProductKey = "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000";

// A string value of the product key (8-bit); false when the key or value is missing or not a string.
bool ReadProductString(const char* value, std::string* text, unsigned max_bytes = 2048);

}  // namespace zhk::setup
