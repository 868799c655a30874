/*
 * Models Windows access tokens and security identifiers on top of the process's Unix identity.
 * OpenProcessToken builds a fixed set of group SIDs, adding the administrators group when the
 * effective user is root, and GetTokenInformation copies them into a caller's buffer. The
 * remaining functions build, measure and compare SIDs as flat byte blocks, so a program can look
 * for a group in its token.
 */
#include "win32/security.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "win32/errors.h"
#include "win32/handles.h"

namespace zhk::win32 {
namespace {

// Pseudo handles are plain constants. They are recognised by comparing values and need no entry in
// a handle table.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

constexpr DWORD kSidHeader = 8;  // revision, count, authority

// A SID with two sub-authorities takes 8 + 4 * 2 = 16 bytes.
DWORD SidBytes(BYTE count) { return kSidHeader + 4u * count; }

std::vector<BYTE> MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subs) {
  std::vector<BYTE> sid(SidBytes(BYTE(subs.size())));
  sid[0] = SID_REVISION;
  sid[1] = BYTE(subs.size());
  std::memcpy(&sid[2], authority.Value, 6);
  size_t at = kSidHeader;
  for (DWORD s : subs) {
    std::memcpy(&sid[at], &s, 4);
    at += 4;
  }
  return sid;
}

// A token: the groups of the process's effective identity when it was opened.
struct TokenObject final : HandleObject {
  const char* KindName() const override { return "Token"; }
  // Each element is one complete SID. The list is filled before the token gets its handle and is
  // only read afterwards.
  std::vector<std::vector<BYTE>> groups;
};

}  // namespace
}  // namespace zhk::win32

using namespace zhk::win32;

HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  // Threads have no token of their own here. ERROR_NO_TOKEN is the answer on which Windows
  // programs usually fall back to OpenProcessToken.
  SetLastError(thread == kCurrentThread ? ERROR_NO_TOKEN : ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (process != kCurrentProcess) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto t = std::make_shared<TokenObject>();
  t->groups.push_back(MakeSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}));
  t->groups.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}));
  // The identity is sampled when the token is opened, so a later change of the effective user does
  // not alter this token.
  if (geteuid() == 0) {
    t->groups.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
  }
  *token = InsertHandle(std::move(t));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* information,
                         DWORD length, DWORD* return_length) {
  auto t = ReferenceHandleAs<TokenObject>(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information_class != TokenGroups || return_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The SIDs follow the group array, starting at a multiple of 8. With 8-byte pointers and three
  // groups the array ends at 8 + 16 * 3 = 56, and the SIDs add 12 + 16 + 16, for a total of 100.
  size_t head = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * t->groups.size();
  head = (head + 7) & ~size_t(7);
  size_t total = head;
  for (const auto& g : t->groups) total += g.size();
  *return_length = DWORD(total);
  // The needed length has been stored by now, so a first call with a null buffer fails but tells
  // the caller how much to allocate.
  if (information == nullptr || length < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* out = static_cast<BYTE*>(information);
  auto* groups = static_cast<TOKEN_GROUPS*>(information);
  groups->GroupCount = DWORD(t->groups.size());
  size_t at = head;
  for (size_t i = 0; i < t->groups.size(); ++i) {
    std::memcpy(out + at, t->groups[i].data(), t->groups[i].size());
    // The pointers lead into the caller's own buffer. They hold only while it stays in place, and
    // they must not be passed to FreeSid.
    groups->Groups[i].Sid = out + at;
    groups->Groups[i].Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    at += t->groups[i].size();
  }
  return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID* sid) {
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The block comes from calloc and belongs to the caller, who releases it with FreeSid.
  auto* bytes = static_cast<BYTE*>(std::calloc(1, SidBytes(count)));
  if (bytes == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  // Only the first count values are copied; the remaining arguments are ignored.
  std::memcpy(bytes + kSidHeader, subs, 4u * count);
  *sid = bytes;
  return TRUE;
}

PSID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Looks at the first two bytes only, so the caller must vouch that the memory extends as far as
// the count in b[1] implies.
BOOL IsValidSid(PSID sid) {
  auto* b = static_cast<const BYTE*>(sid);
  return b != nullptr && b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) { return IsValidSid(sid) ? SidBytes(static_cast<const BYTE*>(sid)[1]) : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clearing the error lets a caller tell FALSE for two different SIDs from FALSE for an invalid
  // one.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetLengthSid(a);
  // Lengths are compared first, so memcmp does not run past the end of the shorter SID.
  return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}
