// Who NODEA serves, tried from other namespaces as a host on the network would: a node that calls
// itself by the registered name NODEB, and a client of its own on the wire claiming "NODEB" and
// "nodeb", read and write nothing, while the real NODEB (whose address A's hosts file gives) reads and
// writes; once the last name is unregistered nobody is served. And connections to port 579 that never
// speak, coming and going in batches larger than one address may hold, hold up no client: a registered
// client's requests on new channels are each answered at once. And a host that answers B's locate
// for NODEA from an address B's hosts file does not give NODEA is not taken for NODEA.
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "netdisk/client/tests/e2e/kelo_nodes.h"
#include "netdisk/client/tests/e2e/raw_peer.h"
#include "netdisk/session/smxp.h"

namespace zhk::e2e {
namespace {

constexpr ULONGLONG kSector = 512;
constexpr ULONGLONG kTarget = 100 * kSector;  // the sector the spoofers try to write
constexpr ULONG kNotRegistered = 0xC0000259;

class ServedClients : public TwoNodeDisk {
 protected:
  ServedClients() { extra_namespaces_ = 2; }  // a third node's, and a peer's of its own

  std::vector<UCHAR> Sector(ULONGLONG at) const { return ReadImage(Image(0), off_t(at), kSector); }
  // A's counters of DISK1: {granted, refused, reads, writes}; empty when they cannot be read.
  std::vector<long long> Counters() {
    const std::string file = base_ + "/counters";
    std::remove(file.c_str());
    OnNode(a_, [&] {
      _DISK_INFO info{};
      ULONG change = 0;
      STEP_CHECK(KeloGetServiceStatus(u"DISK1", &info, &change, 0) == 0);
      std::ofstream(file) << info.ConnectSuccessCount << " " << info.ConnectFailCount << " " << info.ReadCount << " "
                          << info.WriteCount;
      return 0;
    });
    std::vector<long long> c(4, -1);
    std::ifstream in(file);
    if (!(in >> c[0] >> c[1] >> c[2] >> c[3])) return {};
    return c;
  }
  // Starts a mount of A's `service` on the node at `root` (a step: see StartOnNode).
  pid_t StartMount(const std::string& root, const std::u16string& service) {
    const std::string file = MountFile(service);
    std::remove(file.c_str());
    return StartOnNode(root, [&] {
      ULONG disk = 0;
      std::ofstream(file) << KeloClientMountService(u"NODEA", reinterpret_cast<const WCHAR*>(service.c_str()),
                                                    nullptr, 0, &disk);
      return 0;
    });
  }
  // The status KELO_API answered the mount `pid` (from StartMount) made.
  ULONG MountStatus(pid_t pid, const std::u16string& service) {
    WaitOnNode(pid);
    ULONG status = 0xFFFFFFFF;
    std::ifstream(MountFile(service)) >> status;
    return status;
  }
  // Mounts A's `service` on the node at `root`: the status KELO_API answers.
  ULONG Mount(const std::string& root, const std::u16string& service = u"DISK1") {
    return MountStatus(StartMount(root, service), service);
  }
  std::string MountFile(const std::u16string& service) const { return base_ + "/mount-status-" + ToUtf8(service); }
};

// A raw client claims `name` on a circuit of its own: refused, and its read of sector 0 and write of
// the target sector fail.
void SpoofFrom(const zhk::testing::TestNetwork& net, int ns, ULONG id, const char* name) {
  SCOPED_TRACE(name);
  RawSessionClient spoofer(net, ns, id);
  ASSERT_TRUE(spoofer.Connect(u"DISK1"));
  Fd channel = spoofer.Channel(0);
  ASSERT_GE(channel.fd, 0);
  LDNET_REPLY r{};
  ASSERT_TRUE(RawSessionClient::Request(channel.fd, 0, 1, LdnetRequest(LDNET_OP_ACCESS, 0, 0, name), "", 0, &r));
  EXPECT_EQ(r.Status, ULONG(LDNET_NOT_REGISTERED));
  std::string read;
  ASSERT_TRUE(RawSessionClient::Request(channel.fd, 0, 2, LdnetRequest(LDNET_OP_READ, 0, 512), "", 512, &r, &read));
  EXPECT_EQ(r.Status, ULONG(LDNET_DISK_FAILED));
  EXPECT_TRUE(read.empty());
  ASSERT_TRUE(RawSessionClient::Request(channel.fd, 0, 3, LdnetRequest(LDNET_OP_WRITE, kTarget, 512),
                                        std::string(512, 'X'), 0, &r));
  EXPECT_EQ(r.Status, ULONG(LDNET_DISK_FAILED));
}

TEST_F(ServedClients, ARegisteredNameFromAnotherAddressReadsAndWritesNothing) {
  const std::vector<UCHAR> target = Sector(kTarget);
  // A node in the third namespace that calls itself NODEB (A's hosts file gives NODEB B's address).
  const std::string c = nodes_ + "/nodec";
  ASSERT_NO_FATAL_FAILURE(CreateKeloNode("NODEB", c, 2, false));
  ASSERT_NO_FATAL_FAILURE(Start(c, 2));
  EXPECT_EQ(Mount(c), kNotRegistered);
  // A client of its own in the fourth namespace, claiming the name as registered and in lower case.
  ASSERT_NO_FATAL_FAILURE(SpoofFrom(*net_, 3, 0x4400, "NODEB"));
  ASSERT_NO_FATAL_FAILURE(SpoofFrom(*net_, 3, 0x4401, "nodeb"));
  std::vector<long long> counters = Counters();
  ASSERT_EQ(counters.size(), 4u);
  EXPECT_EQ(counters[0], 0);
  EXPECT_GE(counters[1], 3);
  EXPECT_EQ(counters[2], 0);
  EXPECT_EQ(counters[3], 0);
  EXPECT_EQ(Sector(kTarget), target);
  EXPECT_EQ(HolderOnA(u"DISK1"), "");

  // The real NODEB reads and writes.
  const unsigned disk = MountOnB(u"DISK1");
  ASSERT_GE(disk, 1u);
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEB");
  const std::string written(kSector, 'B');
  EXPECT_EQ(OnNode(b_, [&] {
              HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              STEP_CHECK(WriteAt(h, kTarget, written.data(), DWORD(written.size())));
              char first[kSector];
              STEP_CHECK(ReadAt(h, 0, first, kSector));
              CloseHandle(h);
              return 0;
            }),
            0);
  EXPECT_TRUE(WaitFor([&] { return Sector(kTarget) == std::vector<UCHAR>(written.begin(), written.end()); },
                      std::chrono::seconds(30)));
  ASSERT_EQ(OnNode(b_, [] {
              STEP_CHECK(KeloClientDismountService(u"NODEA", u"DISK1", 0) == 0);
              return 0;
            }),
            0);

  // The last name unregistered: nobody is served, not the node that was registered, not the others.
  ASSERT_TRUE(WaitFor([&] { return HolderOnA(u"DISK1").empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(OnNode(a_, [] {
              STEP_CHECK(KeloDisableClientNode(u"NODEB") == 0);
              ULONG count = 99;
              STEP_CHECK(KeloGetEnabledClientCount(&count) == 0 && count == 0);
              return 0;
            }),
            0);
  EXPECT_EQ(Mount(b_), kNotRegistered);
  EXPECT_EQ(Mount(c), kNotRegistered);
  ASSERT_NO_FATAL_FAILURE(SpoofFrom(*net_, 3, 0x4402, "ANYNODE"));
  counters = Counters();
  ASSERT_EQ(counters.size(), 4u);
  EXPECT_EQ(counters[0], 1);  // B's one access
}

// What the impostor (a process of its own) counts, in memory it shares with the test.
struct ImpostorCounts {
  std::atomic<int> answered{0}, connects{0};
  std::atomic<bool> stop{false};
};

// Answers every locate for DISK2 that reaches `udp`, counting answers and connects, until told to
// stop (or the test's process ends).
void Impostor(int udp, ImpostorCounts* counts) {
  while (!counts->stop) {
    pollfd p{udp, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    SM_NAMED_HEADER d{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(udp, &d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n != ssize_t(sizeof d)) continue;
    if (d.Header.Type == SM_DG_CONNECT_SERVER) ++counts->connects;
    if (d.Header.Type != SM_DG_LOCATE_SERVER ||
        std::u16string(reinterpret_cast<const char16_t*>(d.ServiceName)) != u"DISK2") {
      continue;
    }
    SM_HEADER here{1, 0, SM_DG_SERVER_HERE, 0, d.Header.SenderId, 0x0123456789ABCDEFULL, d.Header.SenderStamp};
    sockaddr_in back = Address(from.sin_addr.s_addr);
    if (sendto(udp, &here, sizeof here, 0, reinterpret_cast<sockaddr*>(&back), sizeof back) == sizeof here) {
      ++counts->answered;
    }
  }
}

// An impostor in the fourth namespace answers every locate for NODEA's DISK2 at once, while A does not
// serve DISK2 yet. B's hosts file gives NODEA A's address, so B takes no answer from the impostor for
// NODEA's (it sends the impostor no connect) and mounts DISK2 from A once A serves it. The impostor,
// B's mount and A's serving are processes started from this thread while no other thread runs (see
// StartOnNode).
TEST_F(ServedClients, AHostAnsweringForNodeaFromAnotherAddressIsNotTakenForIt) {
  AddHostsEntry(b_, net_->Address(0), "NODEA");
  Fd udp;
  net_->RunIn(3, [&] {
    udp.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(udp.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in any = Address(INADDR_ANY);
    if (bind(udp.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) udp = Fd();
  });
  ASSERT_GE(udp.fd, 0);
  void* shared = mmap(nullptr, sizeof(ImpostorCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counts = new (shared) ImpostorCounts;
  std::fflush(nullptr);
  const pid_t impostor = fork();
  if (impostor == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Impostor(udp.fd, counts);
    _exit(0);
  }
  const pid_t mount = StartMount(b_, u"DISK2");
  const bool heard = WaitFor([&] { return counts->answered >= 2; }, std::chrono::seconds(30));
  const int served = OnNode(a_, [] {
    STEP_CHECK(ServeDisk(1, u"DISK2") == 0);
    return 0;
  });
  const ULONG mounted = MountStatus(mount, u"DISK2");
  counts->stop = true;
  if (impostor > 0) waitpid(impostor, nullptr, 0);
  EXPECT_GT(impostor, 0);
  EXPECT_TRUE(heard) << "the impostor heard no locate of B's";
  EXPECT_EQ(served, 0);
  EXPECT_EQ(counts->connects, 0) << "B took the impostor for NODEA";
  EXPECT_EQ(mounted, 0u);
  EXPECT_EQ(HolderOnA(u"DISK2"), "NODEB");
  munmap(shared, sizeof(ImpostorCounts));
}

TEST_F(ServedClients, ARegisteredClientIsServedAtOnceWhileSilentConnectionsComeAndGo) {
  // NODEC: a client of its own in the third namespace, registered, its address in A's hosts file.
  AddHostsEntry(a_, net_->Address(2), "NODEC");
  ASSERT_EQ(OnNode(a_, [] {
              STEP_CHECK(KeloEnableClientNode(u"NODEC") == 0);
              return 0;
            }),
            0);
  // From the fourth namespace: batches of connections that never speak, more than one address may
  // hold, each held for 3 s and replaced by the next.
  constexpr int kBatch = int(SMXP_SILENT_PER_ADDRESS) + 4;
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0}, fewest_closed{kBatch};
  std::thread attacker([&] {
    while (!stop) {
      std::vector<Fd> silent;
      for (int i = 0; i < kBatch; ++i) {
        Fd fd(net_->Socket(3, SOCK_STREAM, 0));
        sockaddr_in to = Address(net_->AddressWord(0));
        if (fd.fd >= 0 && connect(fd.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          silent.push_back(std::move(fd));
        }
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Those past the address's limit were closed by A at once (one that could not connect counts as
      // closed). On a loaded machine A may accept the last of them late, so they are looked at again
      // for up to 4 s more: still well before A would drop a silent one anyway
      // (SMXP_FIRST_PACKET_LIMIT, 10 s).
      const int refused = kBatch - int(silent.size());
      const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      int closed = 0;
      for (;;) {
        closed = refused;
        for (const Fd& fd : silent) closed += ClosedByPeer(fd.fd, 0) ? 1 : 0;
        if (stop || closed >= kBatch - int(SMXP_SILENT_PER_ADDRESS) || std::chrono::steady_clock::now() > latest) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!stop) {
        fewest_closed = std::min(fewest_closed.load(), closed);
        ++batches;
      }
    }
  });
  ASSERT_TRUE(WaitFor([&] { return batches >= 1; }, std::chrono::seconds(30)));

  RawSessionClient client(*net_, 2);
  ASSERT_TRUE(client.Connect(u"DISK1"));
  std::vector<double> seconds;
  for (ULONG round = 0; round < 8; ++round) {
    const auto start = std::chrono::steady_clock::now();
    Fd channel = client.Channel(0);
    ASSERT_GE(channel.fd, 0);
    LDNET_REPLY r{};
    if (round == 0) {
      ASSERT_TRUE(
          RawSessionClient::Request(channel.fd, 0, 100, LdnetRequest(LDNET_OP_ACCESS, 0, 0, "NODEC"), "", 0, &r));
      ASSERT_EQ(r.Status, ULONG(LDNET_ACCESS_GRANTED));
    }
    std::string data;
    ASSERT_TRUE(RawSessionClient::Request(channel.fd, 0, 101 + round, LdnetRequest(LDNET_OP_READ, 0, 4096), "", 4096,
                                          &r, &data))
        << "round " << round;
    EXPECT_EQ(r.Status, ULONG(LDNET_DONE));
    EXPECT_EQ(data.size(), 4096u);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the rounds span the batches
  }
  stop = true;
  attacker.join();
  std::string figures;
  for (double s : seconds) figures += " " + std::to_string(s);
  std::fprintf(stderr, "seconds from a new channel to its answer:%s; %d batches, at least %d of %d closed at once\n",
               figures.c_str(), batches.load(), fewest_closed.load(), kBatch);
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LT(seconds[seconds.size() / 2], 1.0) << figures;
  EXPECT_LT(seconds.back(), 3.0) << figures;
  EXPECT_GE(batches, 1);
  EXPECT_GE(fewest_closed, kBatch - int(SMXP_SILENT_PER_ADDRESS));
}

}  // namespace
}  // namespace zhk::e2e
