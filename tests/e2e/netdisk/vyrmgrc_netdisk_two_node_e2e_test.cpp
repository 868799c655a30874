// A network disk between two nodes through their management services and objects, each node in a
// network namespace of its own on one bridge: node A (Kelo_Support, Kelo_Server, VYRMGRS, a disk image
// with a partition and a pattern) serves its disk 0 as "DISK1" and registers NODEB through its
// management object; node B (Kelo, VYRMGRS) connects it through its own object, reads A's pattern
// through the new disk, and its programs are told of the partition's letter when the disk comes and
// when it goes; A stops serving.
//
// Each step runs in a child process that is a program of its node (its device channel, registry and
// broadcast log are that node's). Needs root (network namespaces) and iproute2; skips without them.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "client/cluster_binding.h"
#include "client/vyrmgrc.h"
#include "kelo_api.h"
#include "com/objbase.h"
#include "tests/e2e/netdisk_two_node_fixture.h"
#include "win32/devbroadcast.h"
#include "win32/device.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

constexpr ULONGLONG kPatternAt = 3ull << 20;  // inside the partition (sectors 2048 to 18431)

#define STEP_CHECK(cond)                                                                                    \
  do {                                                                                                      \
    if (!(cond)) {                                                                                          \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond);                                \
      return 1;                                                                                             \
    }                                                                                                       \
  } while (0)

std::vector<UCHAR> Pattern() {
  std::vector<UCHAR> bytes(64 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR((i * 131 + 7) >> 3);
  return bytes;
}

// Runs `f` in a child process that is a program of the node `name` at `root`, with the management
// object registered there and created; its exit code (0: every step held; a failing step says why).
int WithObject(const std::string& root, const char* name, const std::function<int(IDiskServicesMgr*)>& f) {
  return AsNodeProgram(root, [&] {
    setenv("ZHK_NODE_NAME", name, 1);
    int rc = 3;
    if (com::RegisterServerModule(ZHK_VYRMGRC_MODULE) == S_OK && SUCCEEDED(CoInitialize(nullptr))) {
      MULTI_QI qi[2] = {{&IID_IDurivivozu2, nullptr, 0}, {&IID_IDiskServicesMgr, nullptr, 0}};
      if (CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi) == S_OK) {
        auto* vyr = static_cast<IDurivivozu2*>(qi[0].pItf);
        auto* ds = static_cast<IDiskServicesMgr*>(qi[1].pItf);
        LONG member = -1;
        ULONG status = 99;
        if (vyr->MVyrConnect(nullptr, &member, 0, &status) == S_OK) {
          rc = f(ds);
        } else {
          std::fprintf(stderr, "connect: %x\n", unsigned(status));
        }
        ds->Release();
        vyr->Release();
      }
      CoUninitialize();
    }
    clusbind::UnloadClusterApi();
    return rc;
  });
}

class TwoNodeNetdisk : public TwoNetdiskNodes {
 protected:
  TwoNodeNetdisk() : TwoNetdiskNodes("vyrtwonode", {"16M"}) {}

  // The disk: one FAT partition from sector 2048 in its partition table, and the pattern.
  void PrepareNodeA() override {
    std::fstream image(a_ + "/disks/disk0.img", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(image.good());
    UCHAR mbr[512] = {};
    const ULONG signature = 0x00DDBA11, start = 2048, size = 16384;
    std::memcpy(mbr + 440, &signature, 4);
    mbr[446 + 4] = 0x06;
    std::memcpy(mbr + 446 + 8, &start, 4);
    std::memcpy(mbr + 446 + 12, &size, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    image.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
    std::vector<UCHAR> pattern = Pattern();
    image.seekp(std::streamoff(kPatternAt));
    image.write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
    ASSERT_TRUE(image.good());
  }
};

TEST_F(TwoNodeNetdisk, BConnectsWhatAServesAndReadsItsData) {
  ASSERT_EQ(WithObject(a_, "NODEA", [](IDiskServicesMgr* ds) {
              ULONG rc = 99;
              STEP_CHECK(ds->MDSStartService(0, 0, u"DISK1", nullptr, 0, 0, &rc) == S_OK && rc == 0);
              STEP_CHECK(ds->MDSEnableClientNode(u"NODEB", &rc) == S_OK && rc == 0);
              return 0;
            }),
            0);

  ASSERT_EQ(WithObject(b_, "NODEB", [](IDiskServicesMgr* ds) {
              ULONG rc = 99, disk = 0;
              STEP_CHECK(ds->MDCMountService(u"NODEA", u"DISK1", nullptr, 0, &disk, &rc) == S_OK);
              if (rc != 0) std::fprintf(stderr, "mount: %x\n", unsigned(rc));
              STEP_CHECK(rc == 0 && disk >= 1);
              _CLIENT_DISK_INFO info{};
              STEP_CHECK(ds->MDCGetServiceInfo(u"NODEA", u"DISK1", &info, &rc) == S_OK && rc == 0);
              STEP_CHECK(info.State == 3 && info.DiskNumber == disk && info.DriveMap != 0);
              // A's pattern, read through B's network disk.
              HANDLE h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              std::vector<UCHAR> read(Pattern().size());
              LARGE_INTEGER at;
              at.QuadPart = LONGLONG(kPatternAt);
              DWORD done = 0;
              STEP_CHECK(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
              STEP_CHECK(ReadFile(h, read.data(), DWORD(read.size()), &done, nullptr) && done == read.size());
              CloseHandle(h);
              STEP_CHECK(read == Pattern());

              STEP_CHECK(ds->MDCDismountService(u"NODEA", u"DISK1", 0, &rc) == S_OK && rc == 0);
              // The object told B's programs of the letters once when the disk came, once when it went.
              std::vector<win32::DeviceBroadcast> mine;
              for (const auto& b : win32::ReadDeviceBroadcasts()) {
                if (b.sender == "VYRMGRC") mine.push_back(b);
              }
              STEP_CHECK(mine.size() == 2);
              STEP_CHECK(mine[0].event == DBT_DEVICEARRIVAL && mine[0].unit_mask == info.DriveMap);
              STEP_CHECK(mine[1].event == DBT_DEVICEREMOVECOMPLETE && mine[1].unit_mask == info.DriveMap);
              return 0;
            }),
            0);

  ASSERT_EQ(WithObject(a_, "NODEA", [](IDiskServicesMgr* ds) {
              ULONG rc = 99;
              STEP_CHECK(ds->MDSStopService(0, u"DISK1", 0, &rc) == S_OK && rc == 0);
              _DISK_INFO info{};
              ULONG change = 0;
              STEP_CHECK(ds->MDSGetServiceStatus(u"DISK1", &info, &change, 0, &rc) == S_OK);
              STEP_CHECK(rc == KELO_NO_SUCH_SERVICE);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace zhk::e2e
