// What the served-disk end-to-end tests do on a node, and the node helper that does it: the test
// program started again as a program of another node (--node-helper ROOT COMMAND ...). The shared
// disk images (the cluster's shared bus), the connected disk's known data, the numbered blocks a
// client writes through a failover and their check, and the server driver's flags of a disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "client/cluster_resources.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "kelo_api/keloapi.h"
#include "resources/common/resource_common.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace zhk::e2e {

// Every serving flag of the server driver; the flags of a disk on standby.
constexpr ULONG kServing = 0x01 | 0x02 | 0x04 | 0x08 | 0x40;
inline bool Standby(ULONG flags) { return (flags & 0x0C) == 0x04; }
// The letters of the two shared disks on every server node.
constexpr const char16_t* kLetters[] = {u"S:", u"T:"};

// Known data on each shared disk, and what a client writes there.
constexpr LONGLONG kPatternAt = 1 << 20, kWrittenAt = 2 << 20;
constexpr size_t kPatternSize = 4096;
inline std::vector<UCHAR> Pattern(int seed) {
  std::vector<UCHAR> p(kPatternSize);
  for (size_t i = 0; i < p.size(); ++i) p[i] = UCHAR(i * 7 + size_t(seed) * 13 + 1);
  return p;
}

// Shared disk image `d` at `path`: 8 MiB with a disk signature (a disk without one cannot go on
// standby) and Pattern(d) at kPatternAt.
inline void WriteSharedDiskImage(const std::string& path, int d) {
  std::ofstream image(path, std::ios::binary);
  image.seekp(8 * 1024 * 1024 - 1);
  image.put('\0');
  const unsigned char signature[4] = {0x38, 0x5E, 0x10, static_cast<unsigned char>(0xC0 + d)};
  const unsigned char end[2] = {0x55, 0xAA};
  image.seekp(0x1B8);
  image.write(reinterpret_cast<const char*>(signature), 4);
  image.seekp(510);
  image.write(reinterpret_cast<const char*>(end), 2);
  std::vector<UCHAR> known = Pattern(d);
  image.seekp(kPatternAt);
  image.write(reinterpret_cast<const char*>(known.data()), std::streamsize(known.size()));
}

// On this process's node (the client): compares (or writes) the bytes at `at` of the connected disk
// with Pattern(seed); "same", "differs", "written" or what failed.
inline std::string ClientDiskIo(ULONG disk, LONGLONG at, int seed, bool write) {
  HANDLE h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
  LARGE_INTEGER where;
  where.QuadPart = at;
  std::vector<UCHAR> data = write ? Pattern(seed) : std::vector<UCHAR>(kPatternSize);
  DWORD done = 0;
  BOOL ok = SetFilePointerEx(h, where, nullptr, FILE_BEGIN) &&
            (write ? WriteFile(h, data.data(), DWORD(data.size()), &done, nullptr)
                   : ReadFile(h, data.data(), DWORD(data.size()), &done, nullptr));
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok || done != kPatternSize) return (write ? "write failed " : "read failed ") + std::to_string(error);
  if (write) return "written";
  return data == Pattern(seed) ? "same" : "differs";
}

// The numbered blocks a client writes through a failover: block i is 512 bytes of i's pattern at
// sector kFirstBlock + i of the connected disk.
constexpr LONGLONG kFirstBlock = 4096;  // 2 MiB in
constexpr size_t kBlock = 512;
inline std::vector<UCHAR> Numbered(uint32_t i) {
  std::vector<UCHAR> b(kBlock);
  for (size_t k = 0; k < kBlock; k += 4) {
    uint32_t word = i * 2654435761u + uint32_t(k);
    std::memcpy(b.data() + k, &word, 4);
  }
  std::memcpy(b.data(), &i, 4);
  return b;
}
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// On the client: writes block 0, 1, 2, ... until `stop` exists, each again until it is acknowledged,
// and appends "i ms" to `acks` for each acknowledged one.
inline void WriteNumbered(ULONG disk, const std::string& stop, const std::string& acks) {
  using namespace std::chrono_literals;
  std::ofstream log(acks, std::ios::app);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (uint32_t i = 0; !std::filesystem::exists(stop);) {
    if (h == INVALID_HANDLE_VALUE) {
      h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    LARGE_INTEGER where;
    where.QuadPart = (kFirstBlock + i) * LONGLONG(kBlock);
    std::vector<UCHAR> data = Numbered(i);
    DWORD done = 0;
    if (h != INVALID_HANDLE_VALUE && SetFilePointerEx(h, where, nullptr, FILE_BEGIN) &&
        WriteFile(h, data.data(), DWORD(kBlock), &done, nullptr) && done == kBlock) {
      log << i << " " << NowMs() << std::endl;
      ++i;
      std::this_thread::sleep_for(20ms);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// On the client: every block `acks` names reads back as written; "ok N" or what differs.
inline std::string VerifyNumbered(ULONG disk, const std::string& acks) {
  std::ifstream in(acks);
  uint32_t count = 0;
  for (std::string line; std::getline(in, line);) count = std::max<uint32_t>(count, uint32_t(std::stoul(line)) + 1);
  HANDLE h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
  std::vector<UCHAR> all(size_t(count) * kBlock);
  LARGE_INTEGER where;
  where.QuadPart = kFirstBlock * LONGLONG(kBlock);
  DWORD done = 0;
  bool ok = count == 0 || (SetFilePointerEx(h, where, nullptr, FILE_BEGIN) &&
                           ReadFile(h, all.data(), DWORD(all.size()), &done, nullptr) && done == all.size());
  CloseHandle(h);
  if (!ok) return "read failed " + std::to_string(GetLastError());
  for (uint32_t i = 0; i < count; ++i) {
    if (std::memcmp(all.data() + size_t(i) * kBlock, Numbered(i).data(), kBlock) != 0)
      return "block " + std::to_string(i) + " of " + std::to_string(count) + " lost";
  }
  return "ok " + std::to_string(count);
}

// The server driver's flags of a disk on this process's node (0 when they cannot be read).
inline ULONG LocalFlags(ULONG disk) {
  _DISK_INFO info[8] = {};
  ULONG count = 0, change = 0;
  if (KeloGetDiskStatus(info, 8, &count, &change, 0) != 0) return 0;
  for (ULONG i = 0; i < std::min<ULONG>(count, 8); ++i) {
    if (info[i].DiskNumber == disk) return info[i].Flags;
  }
  return 0;
}

// Whether this node's kernel host holds the cluster lease: 1, 0 (its gate refuses every transfer to
// the shared disks), or -1 when it does not answer.
inline int LeaseHeld() {
  BOOL held = FALSE;
  return resources::QueryClusterLease(&held) == ERROR_SUCCESS ? (held ? 1 : 0) : -1;
}

// The server driver's flags of the cluster's served disk `name` on this process's node (0 when they
// cannot be read): the disk number behind a served disk changes as its pool is bound on a node.
inline ULONG ServedFlags(const std::u16string& name) {
  _DISK_INFO info{};
  ULONG change = 0;
  return KeloGetServiceStatus(name.c_str(), &info, &change, KELO_LOOKUP_CLUSTER) == 0 ? info.Flags : 0;
}

// On a server node: "ms flags held" of a disk (`flags` reads them) every 0.1 s until `stop` exists,
// `held` whether the lease was held when the flags had been read (LeaseHeld); a query that took longer
// than 0.2 s (a host that was stopped) is written with flags -1, as unknown. A node whose lease has
// lapsed serves nothing, whatever its flags still say while its fence takes the disk out of service.
inline void SampleFlags(const std::function<ULONG()>& flags, const std::string& stop, const std::string& out) {
  using namespace std::chrono_literals;
  std::ofstream log(out, std::ios::app);
  while (!std::filesystem::exists(stop)) {
    int64_t asked = NowMs();
    ULONG seen = flags();
    const int held = LeaseHeld();
    int64_t answered = NowMs();
    log << answered << " " << (answered - asked > 200 ? -1 : int64_t(seen)) << " " << held << std::endl;
    std::this_thread::sleep_for(100ms);
  }
}

// The samples of two server nodes (SampleFlags' files): for each 0.1 s slot in which a node answered,
// whether it served (flags that say so, on a host whose lease gate lets transfers through: one that
// did not answer the lease query counts as serving).
using ServingSlots = std::map<int64_t, bool>;
inline ServingSlots ReadServingSamples(const std::string& samples) {
  ServingSlots serving;
  std::ifstream in(samples);
  for (int64_t ms = 0, flags = 0, held = 0; in >> ms >> flags >> held;) {
    if (flags >= 0) serving[ms / 100] = (ULONG(flags) & kServing) == kServing && held != 0;
  }
  return serving;
}
// The slots in which both nodes served.
inline std::vector<int64_t> BothServing(const ServingSlots& a, const ServingSlots& b) {
  std::vector<int64_t> both;
  for (const auto& [slot, on] : a) {
    auto other = b.find(slot);
    if (on && other != b.end() && other->second) both.push_back(slot);
  }
  return both;
}

// The child of `parent` whose program is named `name` (its first, 0 when there is none): the resource
// monitor that a node's cluster service runs, say.
inline pid_t ChildProcess(pid_t parent, const std::string& name) {
  if (parent <= 0) return 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t its_parent = 0;
    rest >> state >> its_parent;
    if (its_parent == parent && line.substr(open + 1, close - open - 1) == name)
      return pid_t(std::atoi(it->path().filename().c_str()));
  }
  return 0;
}

// The type's "ClientList" of the cluster's served disks: the one client node allowed to connect them.
inline DWORD RegisterServedDiskClient(HCLUSTER cluster, const char16_t* client) {
  cluster::PropertyListBuilder clients;
  clients.AddString(u"ClientList", client);
  std::vector<uint8_t> list = clients.Finish();
  DWORD returned = 0;
  return ClusterResourceTypeControl(cluster, u"ZHK Served Disk", nullptr, CLUSCTL_RESOURCE_TYPE_SET_PRIVATE_PROPERTIES,
                                    list.data(), DWORD(list.size()), nullptr, 0, &returned);
}

// The node helper: when argv is "--node-helper ROOT COMMAND ...", this process is a program of the
// node at ROOT (the rest of the node's environment, its name and node folder, comes from the parent)
// and does COMMAND, printing its outcome; answers its exit code, or -1 when argv is no helper's or
// COMMAND is none of these (a test's own, with ZHK_NODE_ROOT already set).
inline int RunNodeHelper(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--node-helper") != 0) return -1;
  setenv("ZHK_NODE_ROOT", argv[2], 1);
  const std::string command = argv[3];
  if (command == "define") {  // define [FIRST]: the letters S and T for disks FIRST (default 0) and the next
    const int first = argc >= 5 ? std::atoi(argv[4]) : 0;
    bool ok = true;
    for (int d = 0; d < 2; ++d) {
      const std::u16string target = u"\\Device\\Harddisk" + FromUtf8(std::to_string(first + d)) + u"\\Partition0";
      ok = ok && DefineDosDeviceW(DDD_RAW_TARGET_PATH, kLetters[d], target.c_str());
    }
    std::printf("%s\n", ok ? "ok" : "failed");
    return 0;
  }
  if (command == "mount") {  // mount [NAME]: the cluster's served disk (Disk1)
    ULONG disk = 0;
    const std::u16string name = argc >= 5 ? FromUtf8(argv[4]) : u"Disk1";
    ULONG status = KeloClientMountService(u"ZCLUS", name.c_str(), nullptr, 0, &disk);
    if (status) std::printf("0 (status %lX)\n", static_cast<unsigned long>(status));
    else std::printf("%lu\n", static_cast<unsigned long>(disk));
    return 0;
  }
  if ((command == "check" || command == "write") && argc >= 7) {  // check|write DISK AT SEED
    std::printf("%s\n",
                ClientDiskIo(ULONG(std::atoi(argv[4])), std::atoll(argv[5]), std::atoi(argv[6]), command == "write").c_str());
    return 0;
  }
  if (command == "dismount" && argc >= 5) {
    ULONG status = KeloClientDismountService(u"ZCLUS", FromUtf8(argv[4]).c_str(), 0);
    if (status) std::printf("status %lX\n", static_cast<unsigned long>(status));
    else std::printf("ok\n");
    return 0;
  }
  // serve-disk LETTER NAME NODE CLIENT: CLIENT registered for the cluster's served disks, and the
  // served disk NAME on LETTER made through the management client's object (a group of its own on
  // NODE) and brought online.
  if (command == "serve-disk" && argc >= 8) {
    const std::u16string letter = FromUtf8(argv[4]), name = FromUtf8(argv[5]), node = FromUtf8(argv[6]),
                         client = FromUtf8(argv[7]);
    HCLUSTER cluster = OpenCluster(u"ZCLUS");
    if (!cluster) {
      std::printf("the cluster: error %lu\n", static_cast<unsigned long>(GetLastError()));
      return 0;
    }
    DWORD e = RegisterServedDiskClient(cluster, client.c_str());
    CloseCluster(cluster);
    if (e) {
      std::printf("the client list: error %lu\n", static_cast<unsigned long>(e));
      return 0;
    }
    vyrmgrc::CKeloServed served(u"ZCLUS");
    if (ULONG made = served.Initialize(letter.c_str(), 0, name.c_str(), nullptr, node.c_str(), false)) {
      std::printf("made: error %lu\n", static_cast<unsigned long>(made));
    } else if (ULONG online = served.Online()) {
      std::printf("online: error %lu\n", static_cast<unsigned long>(online));
    } else {
      std::printf("ok\n");
    }
    return 0;
  }
  if (command == "writer" && argc >= 7) {  // writer DISK STOP ACKS
    WriteNumbered(ULONG(std::atoi(argv[4])), argv[5], argv[6]);
    return 0;
  }
  if (command == "verify" && argc >= 6) {  // verify DISK ACKS
    std::printf("%s\n", VerifyNumbered(ULONG(std::atoi(argv[4])), argv[5]).c_str());
    return 0;
  }
  if (command == "sampler" && argc >= 7) {  // sampler DISK STOP OUT
    const ULONG disk = ULONG(std::atoi(argv[4]));
    SampleFlags([disk] { return LocalFlags(disk); }, argv[5], argv[6]);
    return 0;
  }
  if (command == "served-sampler" && argc >= 7) {  // served-sampler NAME STOP OUT
    const std::u16string name = FromUtf8(argv[4]);
    SampleFlags([&name] { return ServedFlags(name); }, argv[5], argv[6]);
    return 0;
  }
  if (command == "flags" && argc >= 5) {
    std::printf("%lu\n", static_cast<unsigned long>(LocalFlags(ULONG(std::atoi(argv[4])))));
    return 0;
  }
  return -1;
}

}  // namespace zhk::e2e
