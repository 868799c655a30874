// Events, waits on several handles, and the process token's groups.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <thread>
#include <vector>

#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/security.h"
#include "win32/synch.h"

namespace {

// The two events start in opposite states: the automatic one signalled, the manual one not. A
// successful wait on an auto-reset event consumes its signal, so the second wait times out at
// once, while the manual-reset event keeps answering until ResetEvent.
TEST(Events, AutoResetTakesOneSignalManualResetStays) {
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(automatic, nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObjectEx(automatic, 0, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObjectEx(automatic, 0, TRUE), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(automatic);
  CloseHandle(manual);
  // Nothing is opened between the close and this call, so the old handle value cannot have been
  // reused for another object.
  EXPECT_FALSE(SetEvent(manual));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Events, MultipleWaitsAnswerTheSignalledIndexAndTimeOut) {
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, events, 20, QS_ALLINPUT, MWMO_ALERTABLE), WAIT_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(events[1]);
  });
  // A wait for any handle answers WAIT_OBJECT_0 plus the index, here 0 + 1 for events[1]. It also
  // consumes that auto-reset signal, so events[1] is unset again for the waits below.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, events, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE | MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0 + 1);
  setter.join();
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 20), WAIT_TIMEOUT);  // events[0] taken, [1] not set
  // Only events[1] is set here, so the next wait can succeed only if the one that timed out left
  // events[0] signalled.
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 1000), WAIT_OBJECT_0);
  HANDLE bad[2] = {events[0], reinterpret_cast<HANDLE>(0x7FFFFFF0)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

bool TokenHasAdministrators() {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  // The first call has no buffer and just learns the size; the second fills it. The SIDs in the
  // group list point into this buffer, so it must outlive the loop below.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
  PSID admins = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  // Revision 1, two sub-authorities, the authority 5 as six big-endian bytes, then 32 and 544
  // (0x0220) as little-endian 32-bit values: 8 + 2 * 4 = 16 bytes.
  const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};  // S-1-5-32-544
  EXPECT_EQ(GetLengthSid(admins), sizeof expected);
  EXPECT_EQ(std::memcmp(admins, expected, sizeof expected), 0);
  bool found = false;
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  EXPECT_GE(groups->GroupCount, 2u);
  for (DWORD i = 0; i < groups->GroupCount; ++i) found |= EqualSid(groups->Groups[i].Sid, admins) != FALSE;
  FreeSid(admins);
  CloseHandle(token);
  return found;
}

TEST(Tokens, TheAdministratorsAliasIsThereExactlyForRoot) {
  EXPECT_EQ(TokenHasAdministrators(), geteuid() == 0);
  if (geteuid() != 0) return;
  // A process that gave up root has no Administrators in its token.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // All three ids change, so no saved root id is left to return to. Exit code 2 means this
    // failed, 1 that the group is still there, 0 that it is gone; _exit skips the exit handlers
    // copied from the test runner.
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(TokenHasAdministrators() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
