// The network-disk console as an administrator runs it: the zhk-console program on node A (snapshot-disk
// and network-disk server drivers) or B (network-disk client driver) of two nodes started by zhk-node
// (network namespaces on one bridge), driven by a zhk-console script, beside netdiskcmd on the nodes.
// - A disk of A served by netdiskcmd as "D1" for NODEB and connected on B: A's console shows the row
//   with its disk and client, B's the connection with its drive letter; after B wrote 1 MiB the
//   Statistics page shows the counters A's server driver reports; "Stop serving" is refused while B
//   is connected; Delete on B disconnects (the letter goes); then "Stop serving" on A ends the serving.
// - A console file with the snap-in for A (this computer) and for NODEB (that one allowed to follow
//   "/Computer="): each shows only the folder of its node's driver; reopened with "/Computer=NODEA"
//   only the second follows; the same file in a real window under a virtual X display; with B's
//   management service stopped, B's snap-in reports that it cannot connect, with the status's text.
// - With a third node C on the bridge: on B the IP Subnets page, emptied, Scan and OK store the
//   addresses B's namespace has; on A the Security page restricts access to NODEB, so the disk
//   netdiskcmd serves connects on B and is refused on C; "Allow any client" and OK on A, and C connects.
// - The extension in the snapshot console on A: a virtual disk that shotcmd made (letter F:) is served
//   from its menu for NODEB, connected on B through the connection wizard and read there; "Stop
//   serving" is refused by the driver while B is connected; once B wrote and let go it succeeds, the
//   menu offers serving again, and A reads B's data through F:.
// - The wizards with a newcomer's mistakes (Back and Cancel halfway, a name taken or emptied, a disk
//   served from the shell meanwhile; on B a computer that does not answer, a disk connected already, a
//   disk served to another client only): each refused in words, nothing served or connected.
// - A stopped under its open console: the served disk's pages and "Stop serving" say that A cannot be
//   reached and keep its row; started again, the same console shows the pages and stops the disk.
// - B's connection with A stopped (its page says it is reconnecting), then with B's own management
//   service stopped: its refresh, pages and Delete say in words that the service cannot be reached
//   and keep its row; started again, the same console shows the connection and deletes it while A
//   is stopped.
//
// Needs root (network namespaces) and iproute2; skips without them.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/strings.h"
#include "kelo_api/keloapi.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "tests/e2e/netdisk_console_program.h"
#include "tests/e2e/spawn.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

// A pattern of 64 KiB, different for each seed.
std::vector<UCHAR> Pattern(int seed) {
  std::vector<UCHAR> bytes(64 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR((i * 151 + seed) >> 2);
  return bytes;
}

// Writes (or, with `read`, compares) `bytes` at `offset` of the device \\.\NAME of this process's node;
// 0 when done and, for a read, equal.
int DeviceIo(const std::string& name, ULONGLONG offset, const std::vector<UCHAR>& bytes, bool read) {
  HANDLE h = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  std::vector<UCHAR> got(bytes.size());
  DWORD done = 0;
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
            (read ? ReadFile(h, got.data(), DWORD(got.size()), &done, nullptr)
                  : WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr)) &&
            done == bytes.size();
  CloseHandle(h);
  if (!ok) return 2;
  return read && got != bytes ? 3 : 0;
}

// What the console says of a management service that does not answer.
const char* const kUnreachable = "The server that answers remote calls cannot be reached.";
// zhk-node, which a console script runs to stop and start a node or its services.
const std::string kNode = std::string(ZHK_NODE_PROGRAM) + " ";

// Writes at `path` a shell script that waits (at most a minute) until "netdiskcmd COMMAND" prints a
// line matching `pattern`, for a console script's "run /bin/sh PATH"; answers `path`.
std::string WaitScript(const std::string& path, const std::string& command, const std::string& pattern) {
  std::ofstream(path) << "for i in $(seq 600); do " << NETDISKCMD_PROGRAM << " " << command << " | grep -q '"
                      << pattern << "' && exit 0; sleep 0.1; done; exit 1\n";
  return path;
}

// A byte count as the Statistics page writes it (whole units, two decimals).
std::string ByteText(LONGLONG n) {
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  if (n < 1024) return std::to_string(n) + " bytes";
  int u = 0;
  LONGLONG unit = 1024;
  while (u < 3 && n >= unit * 1024) {
    unit *= 1024;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%llu.%02llu %s", static_cast<unsigned long long>(n / unit),
                static_cast<unsigned long long>(n % unit * 100 / unit), units[u]);
  return text;
}

TEST_F(NetdiskConsoleProgram, ADiskServedByNetdiskcmdIsShownWatchedAndStoppedInTheConsole) {
  ASSERT_EQ(NetDiskCmd(a_, {"serve", "d1", "/disk:1"}).code, 0);
  ASSERT_EQ(NetDiskCmd(a_, {"register", "NODEB"}).code, 0);
  ASSERT_EQ(NetDiskCmd(b_, {"use", "e:", "\\\\NODEA\\d1"}).code, 0);

  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "expect-columns 0 => Name:150|Disk:150|Client:150\n"
                            "expect-row 0 0 => D1|Disk 1|NODEB\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(Console(b_, AddSnapin("Connected Network Disks") +
                            "expect-columns 0 => Name:150|Disk:150|Drive Letter:150\n"
                            "expect-row 0 0 => \\\\NODEA\\D1|*|E\n"
                            "expect-messages 0\n"),
            0);

  // B writes 1 MiB through E: into the partition.
  ASSERT_EQ(AsNodeProgram(b_,
                        [] {
                          int failed = 0;
                          for (int n = 0; n < 16 && failed == 0; ++n) {
                            failed = DeviceIo("E:", n * 65536ull, Pattern(n), false);
                          }
                          return failed;
                        }),
            0);
  // The counters of A's server driver.
  const std::string counters = base_ + "/d1-counters";
  ASSERT_EQ(AsNodeProgram(a_,
                        [&] {
                          _DISK_INFO info{};
                          ULONG change = 0xFFFFFFFF;
                          if (KeloGetServiceStatus(u"D1", &info, &change, 0) != 0) return 1;
                          std::ofstream(counters, std::ios::binary).write(reinterpret_cast<const char*>(&info),
                                                                          sizeof info);
                          return 0;
                        }),
            0);
  _DISK_INFO info{};
  std::ifstream(counters, std::ios::binary).read(reinterpret_cast<char*>(&info), sizeof info);
  EXPECT_GE(info.WriteByteCount, 1ll << 20);
  std::fprintf(stderr, "D1 on A: %lld reads (%lld bytes), %lld writes (%lld bytes), %lld/%lld connections\n",
               static_cast<long long>(info.ReadCount), static_cast<long long>(info.ReadByteCount),
               static_cast<long long>(info.WriteCount), static_cast<long long>(info.WriteByteCount),
               static_cast<long long>(info.ConnectSuccessCount), static_cast<long long>(info.ConnectFailCount));

  // On A: the Statistics page, then "Stop serving" refused while NODEB is connected.
  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "rows 0 0\n"
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "expect-text 288 => Connected\n"
                            "expect-text 291 => NODEB\n"
                            "page 1\n"
                            "expect-text 316 => " + std::to_string(info.ReadCount) + "\n"
                            "expect-text 318 => " + ByteText(info.ReadByteCount) + "\n"
                            "expect-text 321 => " + std::to_string(info.WriteCount) + "\n"
                            "expect-text 323 => " + ByteText(info.WriteByteCount) + "\n"
                            "expect-text 326 => " + std::to_string(info.ConnectSuccessCount) + "\n"
                            "expect-text 328 => " + std::to_string(info.ConnectFailCount) + "\n"
                            "click 1\n"
                            "expect-sheets 0\n"
                            "modal Error ~ Network disk 'D1' is currently being used by client NODEB. => 1\n"
                            "menu 0 All Tasks/Stop serving\n"
                            "expect-rows 0 => D1\n"
                            "expect-messages 0\n"),
            0);

  // On B: Delete, Yes; the row and the drive letter go.
  EXPECT_EQ(Console(b_, AddSnapin("Connected Network Disks") +
                            "rows 0 0\n"
                            "modal Confirmation ~ Do you really wish to delete the connection to "
                            "'\\\\NODEA\\D1'? => 6\n"
                            "key 0 Delete\n"
                            "expect-rows 0 => \n"
                            "expect-messages 0\n"),
            0);
  EXPECT_NE(RunProgram(ZHK_SECTOR_PROGRAM, {"--root", b_, "E:", "read", "0"}), 0);

  // On A, after a refresh: "Stop serving", Yes; the row goes and netdiskcmd lists nothing served.
  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "verb 0 refresh\n"
                            "rows 0 0\n"
                            "modal Confirmation ~ Do you really want to stop serving network disk 'D1'? => 6\n"
                            "menu 0 All Tasks/Stop serving\n"
                            "expect-rows 0 => \n"
                            "expect-messages 0\n"),
            0);
  Outcome served = NetDiskCmd(a_, {"serve"});
  EXPECT_EQ(served.out, "\nThis computer is not serving any network disks.\n\n");
}

TEST_F(NetdiskConsoleProgram, AConsoleFileKeepsItsComputersAndFollowsTheCommandLine) {
  const std::string file = base_ + "/two.zcn";
  const std::string b_root = "Zuruded Oroz Eraroru on NODEB";
  EXPECT_EQ(Console(a_, "modal Add Snap-in => 12325\n"
                        "add-snapin " + kKeloMgr + "\n"
                        "modal Add Snap-in => click 103; set 104 NODEB; click 106; 12325\n"
                        "add-snapin " + kKeloMgr + "\n"
                        "expect-scope => " + kLocalRoot + "|" + b_root + "\n"
                        "expand 0 " + kLocalRoot + "\n"
                        "expand 0 " + b_root + "\n"
                        "expect-scope " + kLocalRoot + " => Served Network Disks\n"
                        "expect-scope " + b_root + " => Connected Network Disks\n"
                        "select 0 " + kLocalRoot + "/Served Network Disks\n"
                        "save " + file + "\n"
                        "expect-messages 0\n"),
            0);
  ASSERT_TRUE(std::filesystem::exists(file));

  // Reopened with "/Computer=NODEA": the snap-in saved with the flag follows it, the other does not.
  const std::string a_root = "Zuruded Oroz Eraroru on NODEA";
  EXPECT_EQ(Console(a_,
                    "expect-scope => " + kLocalRoot + "|" + a_root + "\n"
                    "expand 0 " + a_root + "\n"
                    "expect-scope " + a_root + " => Served Network Disks\n"
                    "expect-scope " + kLocalRoot + " => Served Network Disks\n"
                    "expect-messages 0\n",
                    {file, "/Computer=NODEA"}),
            0);

  // The same file in a real window on a virtual X display.
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) {
    EXPECT_EQ(Console(a_,
                      "expect-scope => " + kLocalRoot + "|" + b_root + "\n"
                      "select 0 " + kLocalRoot + "/Served Network Disks\n"
                      "screenshot 0 " + base_ + "/two-real.png\n",
                      {file}, {"QT_QPA_PLATFORM=xcb", "QT_ACCESSIBILITY=0", "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                      {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1024x768x24"}),
              0);
  } else {
    std::fprintf(stderr, "xvfb-run (Debian xvfb) is missing: the real window is not tried\n");
  }

  // B's management service stopped: opening the file, B's snap-in reports it cannot connect.
  ASSERT_EQ(AsNodeProgram(b_,
                        [] {
                          SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
                          SC_HANDLE service = manager ? OpenServiceW(manager, u"VYRMGRS", SERVICE_ALL_ACCESS) : nullptr;
                          SERVICE_STATUS status{};
                          bool stopped = service && ControlService(service, SERVICE_CONTROL_STOP, &status);
                          if (service) CloseServiceHandle(service);
                          if (manager) CloseServiceHandle(manager);
                          return stopped ? 0 : 1;
                        }),
            0);
  ASSERT_TRUE(WaitFor(
      [&] {
        return AsNodeProgram(b_, [] { return vyrmgrs::testing::ServiceState() == SERVICE_STOPPED ? 0 : 1; }) == 0;
      },
      60s));
  EXPECT_EQ(Console(a_,
                    "modal #236 => expect-text 250 => Unable to connect to node NODEB.; "
                    "expect-text 326 => The server that answers remote calls cannot be reached.; 1\n"
                    "expect-scope => " + kLocalRoot + "|" + b_root + "\n"
                    "expand 0 " + b_root + "\n"
                    "expect-scope " + b_root + " => \n"
                    "expect-scope " + kLocalRoot + " => Served Network Disks\n",
                    {file}),
            0);
}

class NetdiskConsoleProgramThreeNodes : public NetdiskConsoleProgram {
 protected:
  NetdiskConsoleProgramThreeNodes() { extra_namespaces_ = 1; }

  // NODEC: another client node on the bridge, with its management service.
  void SetUp() override {
    NetdiskConsoleProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = nodes_ + "/nodec";
    ASSERT_NO_FATAL_FAILURE(CreateKeloNode("NODEC", c_, 2));
    setenv("ZHK_NODE_ROOT", c_.c_str(), 1);
    ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
    ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {"/s", ZHK_VYRMGRC_MODULE}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", c_, "--netns", net_->Name(2)}), 0);
    running_.push_back(c_);
    ASSERT_NO_FATAL_FAILURE(WaitForManagementService(c_));
  }

  std::string c_;
};

// The addresses of namespace `ns` other than loopback, as `ip -4 -o addr` lists them: {address, mask,
// broadcast} in network byte order.
std::vector<std::array<DWORD, 3>> NamespaceAddresses(const std::string& ns, const std::string& scratch) {
  Outcome ip = Spawn("/usr/sbin/ip", {"-n", ns, "-4", "-o", "addr"}, {}, scratch);
  std::vector<std::array<DWORD, 3>> out;
  std::istringstream lines(ip.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, family, cidr, word, broadcast;
    words >> index >> name >> family >> cidr;
    if (name == "lo" || family != "inet") continue;
    while (words >> word) {
      if (word == "brd") words >> broadcast;
    }
    unsigned a[4], bits = 0, b[4] = {};
    if (std::sscanf(cidr.c_str(), "%u.%u.%u.%u/%u", &a[0], &a[1], &a[2], &a[3], &bits) != 5) continue;
    std::sscanf(broadcast.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    const uint32_t host_mask = bits == 0 ? 0 : ~0u << (32 - bits);
    auto net = [](uint32_t host) { return DWORD(__builtin_bswap32(host)); };
    out.push_back({DWORD(a[0] | a[1] << 8 | a[2] << 16 | a[3] << 24), net(host_mask),
                   DWORD(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)});
  }
  return out;
}

// The subnet list stored on the node at `root`, one "size address mask broadcast" line an entry
// (addresses in network byte order); `scratch` is a file for the node program's answer.
std::string StoredSubnets(const std::string& root, const std::string& scratch) {
  const int failed = AsNodeProgram(root, [&] {
    KELOSUBNETINFORMATION table[16] = {};
    DWORD count = 0;
    if (KELOGetSubnetInformation(table, 16, &count) != 0) return 1;
    std::ofstream out(scratch);
    for (DWORD i = 0; i < count; ++i) {
      out << table[i].dwSize << " " << table[i].dwIPAddress << " " << table[i].dwSubnetMask << " "
          << table[i].dwBroadcastAddress << "\n";
    }
    return 0;
  });
  return failed ? "(the list cannot be read)" : ReadText(scratch);
}

TEST_F(NetdiskConsoleProgramThreeNodes, SubnetsScannedOnBAndAccessRestrictedOnA) {
  // On B: the IP Subnets page emptied, then Scan and OK.
  EXPECT_EQ(Console(b_, AddSnapin("Connected Network Disks") +
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "select-row 1010 0\n"
                            "toolbar 1023 1002\n"
                            "toolbar 1023 1006\n"
                            "click 1\n"
                            "expect-sheets 0\n"
                            "expect-messages 0\n"),
            0);
  std::string expected;
  for (const auto& e : NamespaceAddresses(net_->Name(1), base_)) {
    expected += "16 " + std::to_string(e[0]) + " " + std::to_string(e[1]) + " " + std::to_string(e[2]) + "\n";
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(StoredSubnets(b_, base_ + "/b-subnets"), expected);

  // On A: the Security page restricts access to NODEB.
  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "click 308\n"
                            "modal #234 => set 313 NODEB; 1\n"
                            "click 306\n"
                            "click 1\n"
                            "expect-sheets 0\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(NetDiskCmd(a_, {"register"}).out,
            "\nClients registered to connect to network disks served by this computer:  \n\n NODEB\n");
  ASSERT_EQ(NetDiskCmd(a_, {"serve", "d1", "/disk:1"}).code, 0);
  EXPECT_EQ(NetDiskCmd(b_, {"use", "e:", "\\\\NODEA\\d1"}).code, 0);
  EXPECT_EQ(NetDiskCmd(b_, {"use", "e:", "/delete"}).code, 0);
  Outcome refused = NetDiskCmd(c_, {"use", "e:", "\\\\NODEA\\d1"});
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.out.rfind("Error C0000259: ", 0), 0u) << refused.out;

  // "Allow any client" and OK on A: C connects.
  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "click 302\n"
                            "click 1\n"
                            "expect-sheets 0\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(NetDiskCmd(a_, {"register"}).code, 0);
  Outcome c = NetDiskCmd(c_, {"use", "e:", "\\\\NODEA\\d1"});
  EXPECT_EQ(c.code, 0) << c.out << c.err;
  EXPECT_EQ(c.out, "Network disk \\\\NODEA\\d1 connected to drive E.\n");
}

// A new subnet entry as a newcomer types it on B: OK on the untouched fields (address 0.0.0.0) and a
// mask whose ones do not all come first are refused in words and the dialog stays; Cancel there and on
// the page stores nothing; a sound entry is stored with its broadcast address.
TEST_F(NetdiskConsoleProgram, ASubnetEntryWithoutAValidAddressOrMaskIsRefused) {
  const std::string scratch = base_ + "/b-subnets";
  const std::string before = StoredSubnets(b_, scratch);
  const std::string shot = base_ + "/not-a-mask.png";
  const std::string properties = AddSnapin("Connected Network Disks") +
                                 "verb 0 properties\n"
                                 "expect-sheets 1\n";
  EXPECT_EQ(Console(b_, properties +
                            "modal Add Subnet Entry => click 1; expect-text 1005 => 1; set 1006 1; set 1007 2; "
                            "set 1008 3; set 1009 255; set 1010 0; set 1011 255; click 1; expect-focus 1009; "
                            "screenshot " + shot + "; 2\n"
                            "modal Error ~ 0 is not a valid entry.  Please provide a value between 1 and 223 for "
                            "this field. => 1\n"
                            "modal Error ~ 255.0.255.0 is not a valid subnet mask.  Please provide a mask such as "
                            "255.255.0.0 or 255.255.255.0. => 1\n"
                            "toolbar 1023 1001\n"
                            "click 2\n"
                            "expect-sheets 0\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(StoredSubnets(b_, scratch), before);
  EXPECT_TRUE(std::filesystem::exists(shot));

  EXPECT_EQ(Console(b_, properties +
                            "modal Add Subnet Entry => set 1005 10; set 1006 1; set 1007 2; set 1008 3; "
                            "set 1009 255; set 1010 255; set 1011 0; set 1012 0; 1\n"
                            "toolbar 1023 1001\n"
                            "click 1\n"
                            "expect-sheets 0\n"
                            "expect-messages 0\n"),
            0);
  // 10.1.2.3 / 255.255.0.0 / 10.1.255.255, the lowest byte first.
  EXPECT_EQ(StoredSubnets(b_, scratch), before + "16 50462986 65535 4294902026\n");
}

// A has a second disk to serve: disk 2, partitioned too.
class NetdiskWizardMistakes : public NetdiskConsoleProgram {
 protected:
  NetdiskWizardMistakes() : NetdiskConsoleProgram({"8M", "16M", "8M"}) {}
  void PrepareNodeA() override {
    NetdiskConsoleProgram::PrepareNodeA();
    ASSERT_NO_FATAL_FAILURE(PartitionDiskOfA(2, 8192));
  }
};

// The two wizards with a newcomer's mistakes, each refused in words with the nodes left as they were:
// on A New Network Disk left halfway (Back, then Cancel), a name taken or
// emptied, and the chosen disk served from the shell while the wizard is open; on B the connection
// wizard to a computer that does not answer, to a disk B has connected already and to a disk A
// serves only to another client.
TEST_F(NetdiskWizardMistakes, TheWizardsRefuseANewcomersMistakesInWordsAndChangeNothing) {
  ASSERT_EQ(NetDiskCmd(a_, {"serve", "d1", "/disk:1"}).code, 0);
  const std::string served = NetDiskCmd(a_, {"serve"}).out;
  const std::string run = std::string("run ") + NETDISKCMD_PROGRAM;
  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "modal New Network Disk Wizard => click 12324; wait-rows 298 1; select-rows 298 0 Disk 2; "
                            "click 12324; expect-text 296 => Disk2; click 12323; wait-rows 298 1; "
                            "select-rows 298 0 Disk 2; click 12324; click 2; "
                            "expect-text 301 => You have cancelled the wizard.; 12325\n"
                            "menu 0 New/Network Disk\n"
                            "expect-rows 0 => D1\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(NetDiskCmd(a_, {"serve"}).out, served);

  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "modal New Network Disk Wizard => click 12324; wait-rows 298 1; select-rows 298 0 Disk 2; "
                            "click 12324; set 296 D1; click 12324; expect-focus 296; set 296; "
                            "expect-state 12324 => disabled; set 296 D2; click 12324; " + run + " serve d3 /disk:2; "
                            "click 12324; expect-text 299 => An error occurred.; "
                            "expect-text 301 => The disk is already being served.; 12325\n"
                            "modal Error ~ The name provided is not unique. => 1\n"
                            "menu 0 New/Network Disk\n"
                            "expect-rows 0 => D1\n"
                            "expect-messages 0\n"),
            0);
  const std::string served_then = NetDiskCmd(a_, {"serve"}).out;
  EXPECT_EQ(served_then.find("D2"), std::string::npos) << served_then;

  // On B.
  ASSERT_EQ(NetDiskCmd(a_, {"register", "NODEB"}).code, 0);
  ASSERT_EQ(NetDiskCmd(b_, {"use", "e:", "\\\\NODEA\\d1"}).code, 0);
  ASSERT_EQ(NetDiskCmd(a_, {"register", "NODEC"}).code, 0);
  ASSERT_EQ(NetDiskCmd(a_, {"register", "NODEB", "/delete"}).code, 0);
  const std::string used = NetDiskCmd(b_, {"use"}).out;
  // {computer, disk typed, or else the row chosen, what the completion page says (the driver's own
  // words for a computer that does not answer are not checked)}.
  for (const auto& [computer, disk, row, why] : std::vector<std::array<std::string, 4>>{
           {"NODEZ", "D1", "", ""},
           {"nodea", "", "0",
            "{Already Attached}\\r\\nAn attempt was made to attach to a device that was already attached to another "
            "device."},
           {"nodea", "d3", "", "Access denied.  Check that your computer is registered to connect to network "
                               "disks on this computer."}}) {
    EXPECT_EQ(Console(b_, AddSnapin("Connected Network Disks") +
                              "modal Network Disk Connection Wizard => click 12324; set 296 " + computer +
                              "; click 12324; " + (row.empty() ? "set 348 " + disk : "select-row 298 " + row) +
                              "; click 12324; expect-text 299 => An error occurred.; " +
                              (why.empty() ? "" : "expect-text 301 => " + why + "; ") + "12325\n"
                              "menu 0 New/Connected Network Disk\n"
                              "expect-rows 0 => \\\\NODEA\\D1\n"
                              "expect-messages 0\n"),
              0)
        << computer << " " << disk << row;
  }
  EXPECT_EQ(NetDiskCmd(b_, {"use"}).out, used);
}

// A stopped under its open console and started again: the disk's pages and "Stop serving" say in words
// that the node cannot be reached and keep the disk's row; once A runs again the same console shows the
// pages and stops the disk.
TEST_F(NetdiskConsoleProgram, ANodeStoppedUnderTheOpenConsoleIsSaidInWordsAndTheConsoleGoesOnWhenItIsBack) {
  ASSERT_EQ(NetDiskCmd(a_, {"serve", "d1", "/disk:1"}).code, 0);
  // Started again, A serves D1 once its server driver has found the disk.
  const std::string served_again = WaitScript(base_ + "/served-again.sh", "serve", "^D1  *1 ");
  EXPECT_EQ(Console(a_, AddSnapin("Served Network Disks") +
                            "expect-rows 0 => D1\n"
                            "run " + kNode + "stop --root " + a_ + "\n"
                            "rows 0 0\n"
                            "modal #236 => expect-text 250 => Error retrieving network disk information.; "
                            "expect-text 326 => " + std::string(kUnreachable) + "; 1\n"
                            "verb 0 properties\n"
                            "expect-sheets 0\n"
                            "expect-rows 0 => D1\n"
                            "rows 0 0\n"
                            "modal #236 => expect-text 250 => Could not stop serving the network disk.; "
                            "expect-text 326 => " + std::string(kUnreachable) + "; 1\n"
                            "menu 0 All Tasks/Stop serving\n"
                            "expect-rows 0 => D1\n"
                            "run " + kNode + "start --wait --root " + a_ + " --netns " + net_->Name(0) + "\n"
                            "run /bin/sh " + served_again + "\n"
                            "rows 0 0\n"
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "expect-text 288 => Available\n"
                            "click 1\n"
                            "rows 0 0\n"
                            "modal Confirmation ~ Do you really want to stop serving network disk 'D1'? => 6\n"
                            "menu 0 All Tasks/Stop serving\n"
                            "expect-rows 0 => \n"
                            "expect-messages 1\n"),
            0);
  EXPECT_EQ(NetDiskCmd(a_, {"serve"}).out, "\nThis computer is not serving any network disks.\n\n");
}

// B's connection to A's disk in B's open console with A stopped and started again, then with B's own
// management service stopped and started again: with A stopped the connection's page says it is
// reconnecting; with B's service stopped its refresh, its pages and Delete say in words that the
// service cannot be reached and keep its row, where the pages showed the connection as off-line with
// no disk and no letter; with the service back the same console shows it connected, and deletes it
// with A stopped again.
TEST_F(NetdiskConsoleProgram, AConnectionWithItsServerOrItsOwnServiceStoppedIsSaidInWords) {
  ASSERT_EQ(NetDiskCmd(a_, {"serve", "d1", "/disk:1"}).code, 0);
  ASSERT_EQ(NetDiskCmd(a_, {"register", "NODEB"}).code, 0);
  ASSERT_EQ(NetDiskCmd(b_, {"use", "e:", "\\\\NODEA\\d1"}).code, 0);
  // B's connection is back once B's client driver says so.
  const std::string connected_again = WaitScript(base_ + "/connected-again.sh", "use", "Connected");
  EXPECT_EQ(Console(b_, AddSnapin("Connected Network Disks") +
                            "expect-rows 0 => \\\\NODEA\\D1\n"
                            "run " + kNode + "stop --root " + a_ + "\n"
                            "rows 0 0\n"
                            "verb 0 refresh\n"
                            "expect-rows 0 => \\\\NODEA\\D1\n"
                            "rows 0 0\n"
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "expect-text 288 => Reconnecting\n"
                            "click 1\n"
                            "run " + kNode + "start --wait --root " + a_ + " --netns " + net_->Name(0) + "\n"
                            "run /bin/sh " + connected_again + "\n"
                            "rows 0 0\n"
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "expect-text 288 => Connected\n"
                            "click 1\n"
                            "run " + kNode + "service stop VYRMGRS --root " + b_ + "\n"
                            "rows 0 0\n"
                            "modal #236 => expect-text 250 => Error retrieving network disk information.; "
                            "expect-text 326 => " + std::string(kUnreachable) + "; 1\n"
                            "verb 0 refresh\n"
                            "rows 0 0\n"
                            "modal #236 => expect-text 250 => Error retrieving network disk information.; "
                            "expect-text 326 => " + std::string(kUnreachable) + "; 1\n"
                            "verb 0 properties\n"
                            "expect-sheets 0\n"
                            "expect-rows 0 => \\\\NODEA\\D1\n"
                            "rows 0 0\n"
                            "modal Confirmation ~ Do you really wish to delete the connection to => 6\n"
                            "modal #236 => expect-text 250 => Could not disconnect from network disk \\\\\\\\NODEA\\\\D1.; "
                            "expect-text 326 => " + std::string(kUnreachable) + "; 1\n"
                            "key 0 Delete\n"
                            "expect-rows 0 => \\\\NODEA\\D1\n"
                            "run " + kNode + "service start VYRMGRS --root " + b_ + "\n"
                            "rows 0 0\n"
                            "verb 0 refresh\n"
                            "rows 0 0\n"
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "expect-text 288 => Connected\n"
                            "click 1\n"
                            "run " + kNode + "stop --root " + a_ + "\n"
                            "rows 0 0\n"
                            "modal Confirmation ~ Do you really wish to delete the connection to => 6\n"
                            "key 0 Delete\n"
                            "expect-rows 0 => \n"
                            "expect-messages 1\n"),
            0);
  EXPECT_EQ(NetDiskCmd(b_, {"use"}).out, "\nThis computer is not configured to connect to any network disks.\n\n");
}

TEST_F(NetdiskExtensionProgram, AVirtualDiskIsServedFromTheSnapshotConsoleAndStoppedThere) {
  constexpr ULONGLONG kAt = 1ull << 20;
  ASSERT_EQ(Shotcmd({"pool", "p1", "/units:1,2"}).code, 0);
  ASSERT_EQ(Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"}).code, 0);
  ASSERT_EQ(Shotcmd({"virtualdisk", "v1", "/mapdrive:f"}).code, 0);
  ASSERT_EQ(AsNodeProgram(a_, [&] { return DeviceIo("F:", kAt, Pattern(1), false); }), 0);

  // On A: "Serve as Network Disk" from v1's menu, named D1, restricted to NODEB.
  const std::string root = "Vovadere Roruvez on Local Machine";
  const std::string snapshot = "modal Add Snap-in => 12325\n"
                               "add-snapin " + kSnapshotConsole + "\n"
                               "expand 0 " + root + "\n"
                               "expand 0 " + root + "/p1\n"
                               "select 0 " + root + "/p1/v1 (F:)\n";
  EXPECT_EQ(Console(a_, snapshot +
                            "expect-menu 0 All Tasks => Serve as Network Disk\n"
                            "modal New Network Disk Wizard => click 12324; set 296 D1; click 12324; click 308; "
                            "click 306; click 12324; expect-text 301 => You have successfully served network disk "
                            "D1.; 12325\n"
                            "modal #234 => set 313 NODEB; 1\n"
                            "menu 0 All Tasks/Serve as Network Disk\n"
                            "expect-menu 0 All Tasks => Stop serving\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(NetDiskCmd(a_, {"register"}).out,
            "\nClients registered to connect to network disks served by this computer:  \n\n NODEB\n");

  // On B: the connection wizard, "nodea", D1; the pattern reads through the letter it got (B has no
  // disk of its own: C:).
  EXPECT_EQ(Console(b_, AddSnapin("Connected Network Disks") +
                            "modal Network Disk Connection Wizard => click 12324; set 296 nodea; click 12324; "
                            "select-row 298 0; click 12324; expect-text 301 => You have successfully connected to "
                            "network disk D1.; 12325\n"
                            "menu 0 New/Connected Network Disk\n"
                            "expect-row 0 0 => \\\\NODEA\\D1|*|C\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(AsNodeProgram(b_, [&] { return DeviceIo("C:", kAt, Pattern(1), true); }), 0);

  // On A: "Stop serving" while B is connected: the driver refuses.
  EXPECT_EQ(Console(a_, snapshot +
                            "modal Warning ~ Do you really want to stop serving network disk 'D1'? => 6\n"
                            "modal #236 => expect-text 326 => The network disk is already being used.; 1\n"
                            "menu 0 All Tasks/Stop serving\n"
                            "expect-menu 0 All Tasks => Stop serving\n"
                            "expect-messages 0\n"),
            0);

  // B writes and lets go; then the stop succeeds and A reads B's data through F:.
  EXPECT_EQ(AsNodeProgram(b_, [&] { return DeviceIo("C:", kAt, Pattern(2), false); }), 0);
  EXPECT_EQ(NetDiskCmd(b_, {"use", "c:", "/delete"}).code, 0);
  EXPECT_EQ(Console(a_, snapshot +
                            "modal Warning ~ Do you really want to stop serving network disk 'D1'? => 6\n"
                            "menu 0 All Tasks/Stop serving\n"
                            "expect-menu 0 All Tasks => Serve as Network Disk\n"
                            "expect-messages 0\n"),
            0);
  EXPECT_EQ(AsNodeProgram(a_, [&] { return DeviceIo("F:", kAt, Pattern(2), true); }), 0);
}

}  // namespace
}  // namespace zhk::e2e
