// The program's profile in the registry of the current user: HKEY_CURRENT_USER
// "Software\<registry key>\<profile name>\<section>", with the registry key and profile name that
// start-up sets ("Brannock\Pargate\Tallowmere" and "ZHKWizard"). A value that is missing or of
// another type reads as the default.
#pragma once

#include <string>

namespace zhk::wizards {

void SetProfileRoot(const std::string& registry_key, const std::string& profile_name);
// "Software\<registry key>\<profile name>".
std::string ProfileRoot();

int GetProfileInt(const char* section, const char* entry, int default_value);
std::string GetProfileString(const char* section, const char* entry, const std::string& default_value);
// The writers, for tests and settings; false when the registry refuses.
bool WriteProfileInt(const char* section, const char* entry, int value);
bool WriteProfileString(const char* section, const char* entry, const std::string& value);

}  // namespace zhk::wizards
