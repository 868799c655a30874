// Security identifiers and access tokens: what a program needs to ask whether its caller is an
// administrator.
//
// A process's token is made from its effective user and groups when it is opened: the groups are
// Everyone (S-1-1-0), Users (S-1-5-32-545), and the built-in Administrators alias (S-1-5-32-544)
// exactly when the effective uid is 0 (root is this platform's administrator). Threads do not
// impersonate here: OpenThreadToken answers ERROR_NO_TOKEN, and callers fall back on the process
// token as they would for a thread without one.
#pragma once

#include <cstdint>

#include "base/types.h"

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

// A variable-length SID: revision 1, the count of sub-authorities and the identifier authority, then
// the sub-authorities.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
constexpr DWORD SE_GROUP_MANDATORY = 0x1;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
constexpr DWORD SE_GROUP_ENABLED = 0x4;

// The groups of a token: GroupCount entries; the SIDs they point at follow in the same buffer.
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2 };

constexpr DWORD TOKEN_QUERY = 0x0008;

// Pseudo-handles of the calling process and thread; they need no closing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// ERROR_NO_TOKEN: threads have no token of their own here. ERROR_INVALID_HANDLE for a handle that is
// not the current thread.
BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self, HANDLE* token);
// The calling process's token (only the current process's can be opened: ERROR_ACCESS_DENIED for
// another).
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);
// TokenGroups: a TOKEN_GROUPS with its SIDs. FALSE with ERROR_INSUFFICIENT_BUFFER and the length
// needed in *return_length when the buffer is short (a null buffer of length 0 asks for the length);
// ERROR_INVALID_PARAMETER for a class other than TokenGroups.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* information,
                         DWORD length, DWORD* return_length);

// A SID of `count` (1 to 8) sub-authorities, freed with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID* sid);
PSID FreeSid(PSID sid);  // answers nullptr
BOOL IsValidSid(PSID sid);
// TRUE when both are valid and equal (last error 0 when they are valid and differ).
BOOL EqualSid(PSID a, PSID b);
DWORD GetLengthSid(PSID sid);
