// Starting and stopping services and standby: one script of steps, each with the status it must
// answer and the registry and attachment it must leave.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "kernel/lease_watchdog.h"

#include "server/tests/server_env.h"

namespace keloserver_test {
namespace {

using ServerServices = ServerTest;

struct Step {
  const char* what;
  std::function<ULONG()> run;
  ULONG expected;
  std::vector<std::u16string> services;    // values under "Services" afterwards
  std::vector<std::u16string> signatures;  // values under "Signatures" afterwards
  std::vector<ULONG> attached;             // disks with filters afterwards
};

TEST_F(ServerServices, StartsAndStopsLeaveTheRegistryAndTheDisksAsTheyShould) {
  const std::u16string sig1 = SignatureText(kSignature[1]), sig2 = SignatureText(kSignature[2]);
  PDEVICE_OBJECT standby_filter = nullptr;
  auto hold = [](ULONG holders) { WithBlock(1, [&](keloserver::BSCB* b) { b->Holders = holders; }); };
  auto mount = [](ULONG disk, ULONG partition, bool on) {
    EXPECT_TRUE(zhk::kernel::SetLocalVolumeMounted(disk, partition, on));
  };
  const keloserver::ServiceConfig gamma{kSignature[2], 0};

  std::vector<Step> steps = {
      {"a disk with a mounted partition cannot be served",
       [&] {
         mount(0, 2, true);
         ULONG s = Start(0, u"alpha");
         mount(0, 2, false);
         return s;
       },
       ULONG(STATUS_DEVICE_ALREADY_ATTACHED), {}, {}, {}},
      {"no such disk", [&] { return Start(kDisks, u"alpha"); }, KELO_NO_SUCH_DISK, {}, {}, {}},
      {"a cluster service needs the cluster name", [&] { return Start(0, u"alpha", KELO_SERVICE_CLUSTER); },
       KELO_NO_CLUSTER_NAME, {}, {}, {}},
      {"publishing fails: nothing stays",
       [&] {
         Net().add_status = STATUS_NETWORK_UNREACHABLE;
         ULONG s = Start(2, u"delta");
         Net().add_status = STATUS_SUCCESS;
         return s;
       },
       ULONG(STATUS_NETWORK_UNREACHABLE), {}, {}, {}},
      {"standby", [&] {
         ULONG s = Start(1, u"", KELO_SERVICE_STANDBY);
         standby_filter = Block(1).device;
         return s;
       }, 0, {}, {sig1}, {1}},
      {"a second standby start", [&] { return Start(1, u"", KELO_SERVICE_STANDBY); }, KELO_DISK_HAS_SERVICE, {},
       {sig1}, {1}},
      {"publishing fails on a standby disk: it stays on standby",
       [&] {
         Net().add_status = STATUS_NETWORK_UNREACHABLE;
         ULONG s = Start(1, u"beta");
         Net().add_status = STATUS_SUCCESS;
         EXPECT_EQ(Block(1).state, KELO_STATE_STANDBY);
         EXPECT_EQ(Block(1).gate, keloserver::GATE_STANDBY);
         return s;
       },
       ULONG(STATUS_NETWORK_UNREACHABLE), {}, {sig1}, {1}},
      {"a normal start takes the standby block over",
       [&] {
         ULONG s = Start(1, u"beta");
         EXPECT_EQ(Block(1).device, standby_filter) << "attached again";
         EXPECT_EQ(Block(1).state, KELO_STATE_SERVING);
         EXPECT_EQ(Block(1).gate, keloserver::GATE_CLOSED);
         return s;
       },
       0, {u"beta"}, {sig1}, {1}},
      {"the name is in use", [&] { return Start(2, u"beta"); }, KELO_SERVICE_NAME_IN_USE, {u"beta"}, {sig1}, {1}},
      {"the served disk again, under its own name", [&] { return Start(1, u"beta"); }, KELO_DISK_HAS_SERVICE,
       {u"beta"}, {sig1}, {1}},
      {"the served disk again, under the name of another disk's service",
       [&] {
         ULONG s = Start(2, u"epsilon");
         EXPECT_EQ(s, 0u);
         s = Start(1, u"epsilon");
         EXPECT_EQ(Stop(0, u"epsilon"), 0u);
         return s;
       },
       KELO_SERVICE_NAME_IN_USE, {u"beta"}, {sig1}, {1}},
      {"a client holds it",
       [&] {
         hold(1);
         ULONG s = Stop(0, u"beta");
         hold(0);
         return s;
       },
       KELO_SERVICE_HELD, {u"beta"}, {sig1}, {1}},
      {"cluster flag mismatch", [&] { return Stop(1, u"", KELO_SERVICE_BY_DISK | KELO_SERVICE_CLUSTER); },
       KELO_CLUSTER_MISMATCH, {u"beta"}, {sig1}, {1}},
      {"no service on that disk", [&] { return Stop(2, u"", KELO_SERVICE_BY_DISK); }, KELO_NO_SERVICE_ON_DISK,
       {u"beta"}, {sig1}, {1}},
      {"a configured service that never started: its values go",
       [&] {
         SetValue(u"Services", u"gamma", &gamma, sizeof gamma);
         SetValue(u"Signatures", sig2, nullptr, 0);
         return Stop(0, u"gamma");
       },
       0, {u"beta"}, {sig1}, {1}},
      {"no such service", [&] { return Stop(0, u"gamma"); }, KELO_NO_SUCH_SERVICE, {u"beta"}, {sig1}, {1}},
      {"the detach fails while a volume is mounted: the disk stays, open",
       [&] {
         mount(1, 1, true);
         ULONG s = Stop(0, u"beta");
         mount(1, 1, false);
         EXPECT_EQ(Block(1).state, KELO_STATE_STOPPING);
         EXPECT_EQ(Block(1).gate, keloserver::GATE_OPEN);
         return s;
       },
       ULONG(STATUS_INVALID_DEVICE_STATE), {}, {}, {1}},
      {"a later stop detaches", [&] { return Stop(0, u"beta"); }, 0, {}, {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.run(), step.expected) << std::hex;
    EXPECT_EQ(Values(u"Services"), step.services);
    EXPECT_EQ(Values(u"Signatures"), step.signatures);
    std::vector<ULONG> attached;
    for (ULONG d = 0; d < kDisks; ++d)
      if (Attached(d)) attached.push_back(d);
    EXPECT_EQ(attached, step.attached);
  }
  EXPECT_EQ(Net().adds, 4);  // with epsilon's start and stop
  EXPECT_EQ(Net().removes, 2);
}

// The standby entries as the snapshot-disk driver calls them: start puts the disk on standby, stop
// takes it off completely; a kernel-mode request with less than a disk number is refused.
TEST_F(ServerServices, StandbyRequestsFromKernelCallers) {
  using zhk::kernel::disktest::Control;
  ULONG disk = 2;
  Result r = Control(keloserver::g.ControlDevice, IOCTL_KELO_START_STANDBY, &disk, 4, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Block(2).state, KELO_STATE_STANDBY);
  EXPECT_EQ(Block(2).flags, keloserver::BSCB_READ_WRITE | keloserver::BSCB_STANDBY);
  r = Control(keloserver::g.ControlDevice, IOCTL_KELO_START_STANDBY, &disk, 3, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_INFO_LENGTH_MISMATCH);
  r = Control(keloserver::g.ControlDevice, IOCTL_KELO_STOP_STANDBY, &disk, 4, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Block(2).state, 0u);
  EXPECT_FALSE(Attached(2));
  r = Control(keloserver::g.ControlDevice, IOCTL_KELO_STOP_STANDBY, &disk, 4, nullptr, 0);
  EXPECT_EQ(r.status, NTSTATUS(KELO_NO_SERVICE_ON_DISK));
  r = Control(keloserver::g.ControlDevice, 0x74818, nullptr, 0, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
}

// The cluster lease watchdog's fence takes every disk served for the cluster to standby, as its
// resource's Offline would, and leaves the services that are not the cluster's serving. A disk
// served for the cluster is marked shared storage, and reported not active once the lease may have
// run out.
TEST_F(ServerServices, ALeaseThatMayRunOutFencesTheClusterServices) {
  std::vector<UCHAR> name = Record(KELO_CMD_SET_CLUSTER_NAME, 84);
  std::memcpy(As<KELO_CLUSTER_NAME>(name)->ClusterName, u"ZCLUS", 10);
  ASSERT_EQ(Api(name, 84).status, STATUS_SUCCESS);
  ASSERT_EQ(Start(1, u"shared", KELO_SERVICE_CLUSTER), 0u);
  ASSERT_EQ(Start(2, u"local"), 0u);
  // The cluster's disk is shared storage from now on: its transfers check the lease at the disk.
  EXPECT_TRUE(zhk::kernel::LocalDiskShared(1));
  EXPECT_FALSE(zhk::kernel::LocalDiskShared(2));
  // From the moment the lease may have run out, before any fence, the cluster's disk is reported not
  // active (it answers its clients off line); the other one is.
  auto active = [](ULONG disk) {
    std::vector<UCHAR> r = Record(KELO_CMD_GET_DISK_STATUS, sizeof(KELO_DISK_STATUS));
    As<KELO_DISK_STATUS>(r)->Room = 8;
    EXPECT_EQ(Api(r, sizeof(KELO_DISK_STATUS) + 7 * sizeof(KELO_DISK_ENTRY)).status, STATUS_SUCCESS);
    const auto* s = As<KELO_DISK_STATUS>(r);
    for (ULONG i = 0; i < s->EntryCount; ++i) {
      if (s->Entries[i].DiskNumber == disk && (s->Entries[i].Flags & KELO_DISK_HAS_BLOCK))
        return (s->Entries[i].Flags & KELO_DISK_ACTIVE) != 0;
    }
    ADD_FAILURE() << "no disk " << disk;
    return false;
  };
  EXPECT_TRUE(active(1));
  zhk::kernel::ArmLeaseWatchdog(1);  // long past, no watchdog yet to fence
  EXPECT_FALSE(active(1));
  EXPECT_EQ(Block(1).state, KELO_STATE_SERVING);
  EXPECT_TRUE(active(2));
  ASSERT_EQ(zhk::kernel::StartLeaseWatchdog(), STATUS_SUCCESS);
  for (int i = 0; i < 200 && Block(1).state != KELO_STATE_STANDBY; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zhk::kernel::StopLeaseWatchdog();
  EXPECT_EQ(Block(1).state, KELO_STATE_STANDBY);
  EXPECT_EQ(Block(1).gate, keloserver::GATE_STANDBY);
  EXPECT_TRUE(Attached(1)) << "the disk stays guarded";
  EXPECT_EQ(Block(2).state, KELO_STATE_SERVING);
  EXPECT_EQ(Stop(2, u"local"), 0u);
  EXPECT_EQ(Stop(1, u"", KELO_SERVICE_BY_DISK), 0u);
}

}  // namespace
}  // namespace keloserver_test
