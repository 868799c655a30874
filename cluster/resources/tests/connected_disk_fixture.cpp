/*
 * Builds the node a connected-disk test runs on from state the test can steer: registry keys, the
 * client driver's model, and checker scripts in a folder under root_. SetUp has to run before the
 * other helpers, and TearDown undoes its two process-wide changes, the module folder variable and
 * the sleep hook. Attach and SetDiskState change the driver's model under its mutex, and the
 * effects of the code under test are read back through Attached, CheckerCalls and Events.
 */
#include "resources/tests/connected_disk_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "win32/eventlog.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"
#include "win32/volume.h"

namespace kelocres_test {
namespace {

// The driver model's key for the disk; it has to name the same server and disk as the properties
// OpenConn sets.
std::string Key() { return "SRV\\DISK1"; }

void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

}  // namespace

void ConnectedDiskTest::SetUp() {
  ResourceDllTest::SetUp();
  // A failed ASSERT in the base's SetUp returns from that function alone, so the failure has to be
  // tested for here.
  if (HasFatalFailure()) return;
  conn_ = HandleOf(u"Conn");
  kelocres::g_sleep = [](DWORD) {};
  // The event source, as the installation registers it.
  HKEY key = nullptr;
  std::u16string path = std::u16string(zhk::win32::kEventLogApplicationKey) + u"\\ZHK Connected Disk";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string file = u"C:\\ZHK\\KeloCRes.dll";
  // REG_SZ data is counted in bytes with its terminating null: 19 characters give (19 + 1) * 2 =
  // 40.
  ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           DWORD((file.size() + 1) * 2)),
            0);
  RegCloseKey(key);
  // The client driver's parameters key, as its installation makes it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kelocres::kKeloParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            0);
  RegCloseKey(key);
  // The script checkers.
  system_dir_ = root_ + "/system";
  std::filesystem::create_directories(system_dir_);
  for (const char* program : {"chkntfs", "chkdsk"}) SetChecker(program, 0);
  setenv("ZHK_MODULE_DIR", system_dir_.c_str(), 1);
}

void ConnectedDiskTest::TearDown() {
  ResourceDllTest::TearDown();
  unsetenv("ZHK_MODULE_DIR");
  kelocres::g_sleep = &Sleep;
}

RESID ConnectedDiskTest::OpenConn() {
  CreateResource(u"Conn");
  SetParam(u"Conn", u"Server name", u"SRV");
  SetParam(u"Conn", u"Network disk name", u"DISK1");
  return Open(u"Conn");
}

void ConnectedDiskTest::Attach(ULONG state, const std::string& letters, ULONG disk_number) {
  auto& m = kelo_double::State();
  std::lock_guard lock(m.mu);
  kelo_double::ClientDisk disk;
  disk.state = state;
  disk.disk_number = disk_number;
  // Bit 0 stands for A, so "FH" gives 0x20 | 0x80 = 0xA0; the letters must be capitals.
  for (char c : letters) disk.drive_map |= 1u << (c - 'A');
  m.client_disks[Key()] = disk;
  // A later mount attaches this same disk, so a test can clear client_disks after Attach and let
  // Online or Arbitrate connect it.
  m.mount_as = disk;
}

bool ConnectedDiskTest::Attached() {
  auto& m = kelo_double::State();
  std::lock_guard lock(m.mu);
  return m.client_disks.count(Key()) != 0;
}

void ConnectedDiskTest::SetDiskState(ULONG state) {
  auto& m = kelo_double::State();
  std::lock_guard lock(m.mu);
  // If the disk is absent, the index inserts it with default values, so this call attaches it too.
  m.client_disks[Key()].state = state;
}

void ConnectedDiskTest::SetChecker(const char* program, int code) {
  std::string calls = system_dir_ + "/calls";
  // The call is noted before the script hangs, so a test can wait for it. exec puts sleep in the
  // shell's place, so ending the checker's process ends the sleep as well.
  std::string body = "#!/bin/sh\necho \"" + std::string(program) + " $*\" >> " + calls + "\necho \"" + program +
                     " looked at $*\"\n" + (code < 0 ? "exec sleep 600\n" : "exit " + std::to_string(code) + "\n");
  WriteScript(system_dir_ + "/" + program, body);
}

std::vector<std::string> ConnectedDiskTest::CheckerCalls() {
  std::vector<std::string> out;
  std::ifstream in(system_dir_ + "/calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void ConnectedDiskTest::UseRealCheckers() { setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1); }

void ConnectedDiskTest::MakeFat(const std::u16string& volume_name, const std::string& label, bool dirty) {
  std::string image = root_ + "/fat-" + label + ".img";
  ASSERT_EQ(system(("truncate -s 2M " + image + " && mkfs.fat -S 512 -n " + label + " -i 0000BEEF " + image +
                    " >/dev/null")
                       .c_str()),
            0);
  // 2 << 20 is 2,097,152 bytes, the size truncate gave the image; the read below fails if the two
  // differ.
  std::vector<char> bytes(2 << 20);
  {
    std::ifstream in(image, std::ios::binary);
    ASSERT_TRUE(in.read(bytes.data(), std::streamsize(bytes.size())));
  }
  if (dirty) bytes[0x25] |= 1;
  zhk::win32::Volume volume;
  ASSERT_EQ(volume.Open(volume_name, true), 0u);
  ASSERT_EQ(volume.Write(0, bytes.data(), DWORD(bytes.size())), 0u);
}

void ConnectedDiskTest::SetKeloParameter(const std::u16string& name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kelocres::kKeloParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            0);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
  RegCloseKey(key);
}

std::vector<ConnectedDiskTest::Event> ConnectedDiskTest::Events() {
  std::vector<Event> out;
  for (const auto& e : zhk::win32::ReadNodeEvents()) {
    if (e.source != u"ZHK Connected Disk") continue;
    // EXPECT is used because ASSERT cannot return from a function with a result. Events pile up
    // over a test, so callers compare counts or look at the last one.
    EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e.category, 0);
    Event ev{e.event_id, u""};
    EXPECT_TRUE(zhk::win32::FormatEventMessage(e, &ev.text)) << std::hex << e.event_id;
    out.push_back(ev);
  }
  return out;
}

}  // namespace kelocres_test
