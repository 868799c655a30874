// The connected-disk DLL's test node: the resource DLLs' test node (resource_fixture.h) for "ZHK
// Connected Disk", a resource "Conn" whose properties name the network disk \\SRV\DISK1, the event
// source "ZHK Connected Disk" registered with the DLL's message table, and a system folder of the
// test's own whose checkers are scripts (they note their calls and answer the exit code a test sets,
// or hang) unless a test asks for the real ones.
#pragma once

#include <string>
#include <vector>

#include "registry/store.h"
#include "resources/connected_disk/connected_disk.h"
#include "resources/tests/resource_fixture.h"

namespace kelocres_test {

class ConnectedDiskTest : public resources_test::ResourceDllTest {
 protected:
  ConnectedDiskTest() : ResourceDllTest(u"ZHK Connected Disk", u"KeloCRes.dll") {}
  void SetUp() override;
  void TearDown() override;

  // Creates "Conn" with its two required properties and opens it.
  RESID OpenConn();
  // The disk \\SRV\DISK1 attached in the client driver's model, in `state`, with those drive letters.
  static void Attach(ULONG state, const std::string& letters = "", ULONG disk_number = 1);
  static bool Attached();
  static void SetDiskState(ULONG state);

  // The script checkers: `program` exits with `code` (-1: hangs until ended).
  void SetChecker(const char* program, int code);
  // The checkers' calls, "chkntfs F:", "chkdsk /f F:".
  std::vector<std::string> CheckerCalls();
  // The real checkers of the build.
  void UseRealCheckers();

  // Puts a FAT file system made by mkfs.fat on a volume of the node (2 MiB: partitions of disk 0),
  // labelled `label` with serial number 0000BEEF, with the dirty flag set when asked.
  void MakeFat(const std::u16string& volume, const std::string& label, bool dirty = false);

  // A DWORD value under HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\KELO\Parameters".
  void SetKeloParameter(const std::u16string& name, DWORD value);

  // The node's events of the DLL's source, with their texts.
  struct Event {
    DWORD id;
    std::u16string text;
  };
  std::vector<Event> Events();

  RESOURCE_HANDLE conn_ = nullptr;
  std::string system_dir_;
};

}  // namespace kelocres_test
