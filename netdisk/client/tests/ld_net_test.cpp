// The network kind over the session layer's double: the records a request hands to the session
// layer, the checks on what comes back, and resend and reconnection.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/tests/ld_env.h"
#include "client/tests/sm_client_double.h"
#include "kernel/tests/ke_test_util.h"
#include "ldnet.h"
#include "registry/store.h"

namespace ld_test {
namespace {

using zhk::kernel::testing::Hex;

std::string With(std::string record, size_t offset, ULONG value) {
  std::memcpy(record.data() + offset, &value, 4);
  return record;
}

class LdNet : public LdTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ldnet-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    zhk::registry::StoreOptions options;
    options.durable = false;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options);
    ASSERT_TRUE(store_);
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId key;
    ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey,
                                u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", &key),
              0u);
    // No computer name: the host name and the domain, however long together.
    ASSERT_EQ(store_->SetValue(key, u"Hostname", zhk::registry::Value::Sz(u"clienthost")), 0u);
    ASSERT_EQ(store_->SetValue(key, u"Domain", zhk::registry::Value::Sz(u"example.lab")), 0u);
    sm().Reset();
    options_.system_root = (dir_ / "system").string();
    std::filesystem::create_directories(dir_ / "system" / "system32" / "drivers" / "etc");
    LdTest::SetUp();
    ASSERT_STREQ(GetNodeName(), "clienthost.example.lab");
    Done mounted;
    ASSERT_EQ(LDmount(&ld_, u"\\\\SERVER1\\disk1", Done::Cb, &mounted), STATUS_SUCCESS);
    ASSERT_EQ(mounted.status, STATUS_SUCCESS);
    ASSERT_EQ(LDstate(ld_), LD_READY);
  }
  void TearDown() override {
    if (ld_) {
      Done dismounted;
      EXPECT_EQ(LDdismount(ld_, Done::Cb, &dismounted), STATUS_SUCCESS);
      EXPECT_EQ(dismounted.calls, 1);
    }
    LdTest::TearDown();
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  static ClientDouble& sm() { return ClientDouble::Get(); }
  void Grant() {
    Done access;
    ASSERT_EQ(LDaccess(ld_, Done::Cb, &access), STATUS_SUCCESS);
    sm().Answer(0, Reply(LDNET_OP_ACCESS, LDNET_ACCESS_GRANTED));
    ASSERT_EQ(access.status, STATUS_SUCCESS);
  }
  static ULONGLONG OffsetOf(const Pending& p) {
    LDNET_REQUEST q;
    std::memcpy(&q, p.Request().data(), sizeof q);
    return q.Offset;
  }

  // Mounts `volume` and the session layer starts its service.
  LOGICAL_DISK* Mount(const std::u16string& volume) {
    LOGICAL_DISK* ld = nullptr;
    Done mounted;
    EXPECT_EQ(LDmount(&ld, volume.c_str(), Done::Cb, &mounted), STATUS_SUCCESS);
    EXPECT_EQ(mounted.status, STATUS_SUCCESS);
    return ld;
  }
  static void Dismount(LOGICAL_DISK* ld) {
    Done dismounted;
    EXPECT_EQ(LDdismount(ld, Done::Cb, &dismounted), STATUS_SUCCESS);
    EXPECT_EQ(dismounted.calls, 1);
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  LOGICAL_DISK* ld_ = nullptr;
};

constexpr ULONG Ip(ULONG a, ULONG b, ULONG c, ULONG d) { return a | b << 8 | c << 16 | d << 24; }

// The server's name is looked up in the node's hosts file at each mount: the addresses the file gives
// it (the first eight, in the file's order) are the only ones its service takes the server from, at
// the mount and at every reconnect, so that a host answering the locate for a name not its own is not
// taken for the server. A name the file does not list, or one no hosts file can hold, is left to the
// server that answers first.
TEST_F(LdNet, TheServerIsTakenOnlyFromTheAddressesTheHostsFileGivesItsName) {
  using Starts = std::vector<std::vector<ULONG>>;
  EXPECT_EQ(sm().start_addresses, Starts{{}}) << "the fixture's mount, without a hosts file";
  std::string hosts = "10.0.0.1 server1.example.lab\n10.0.0.7 other\n10.0.0.2\tSERVER1 alias # \n";
  for (int i = 1; i <= 9; ++i) hosts += "10.0.1." + std::to_string(i) + " Server1\n";
  std::ofstream(dir_ / "system" / "system32" / "drivers" / "etc" / "hosts") << hosts;
  LOGICAL_DISK* pinned = Mount(u"\\\\server1\\disk2");
  LOGICAL_DISK* unlisted = Mount(u"\\\\SERVER2\\disk3");
  LOGICAL_DISK* odd = Mount(u"\\\\SERVER1 x\\disk4");
  ASSERT_EQ(sm().start_addresses.size(), 4u);
  EXPECT_EQ(sm().start_addresses[2], std::vector<ULONG>{});
  EXPECT_EQ(sm().start_addresses[3], std::vector<ULONG>{});
  const std::vector<ULONG> first_eight = {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), Ip(10, 0, 1, 1), Ip(10, 0, 1, 2),
                                          Ip(10, 0, 1, 3), Ip(10, 0, 1, 4), Ip(10, 0, 1, 5), Ip(10, 0, 1, 6)};
  EXPECT_EQ(sm().start_addresses[1], first_eight);

  // A reconnect takes the server from the same addresses, though the file changed meanwhile.
  std::ofstream(dir_ / "system" / "system32" / "drivers" / "etc" / "hosts") << "10.0.0.9 SERVER1\n";
  Buffer data(std::string(512, '\0'));
  Done read;
  ASSERT_EQ(LDread(pinned, 0, 512, data.mdl, Done::Cb, &read), STATUS_SUCCESS);
  sm().Break(2);
  ASSERT_EQ(sm().start_addresses.size(), 5u);
  EXPECT_EQ(sm().start_addresses[4], first_eight);
  sm().Answer(0, Reply(LDNET_OP_READ, LDNET_DONE, 512), std::string(512, 'r'));
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  for (LOGICAL_DISK* ld : {pinned, unlisted, odd}) Dismount(ld);
}

TEST_F(LdNet, RequestsCarryTheProtocolsRecords) {
  // Access: mode 2, no password, the first 16 characters of the node name.
  Done access;
  ASSERT_EQ(LDaccess(ld_, Done::Cb, &access), STATUS_SUCCESS);
  ASSERT_EQ(sm().Requests().size(), 1u);
  EXPECT_EQ(Hex(sm().Requests()[0].Request()),
            "e1100000" "02000000" "01000000" "04000000" "0000000000000000" "00000000" "00000000"
            "00000000" "02000000" "00000000000000000000000000000000"
            "636c69656e74686f73742e6578616d70");  // "clienthost.examp"
  EXPECT_EQ(sm().Requests()[0].message->ReplyBufferLength[0], 56u);
  sm().Answer(0, Reply(LDNET_OP_ACCESS, LDNET_ACCESS_GRANTED));
  EXPECT_EQ(access.status, STATUS_SUCCESS);

  LD_VOLUME_INFO info{};
  Done vol;
  ASSERT_EQ(LDget_vol_info(ld_, &info, Done::Cb, &vol), STATUS_SUCCESS);
  EXPECT_EQ(Hex(sm().Requests()[0].Request()),
            "e1100000" "02000000" "01000000" "03000000" "0000000000000000" "00000000" "00000000"
            "00000000" "00000000" "00000000000000000000000000000000" "00000000000000000000000000000000");
  sm().Answer(0, Reply(LDNET_OP_GET_VOLUME_INFO, LDNET_DONE, 0, 0, 16ull << 20));
  EXPECT_EQ(vol.status, STATUS_SUCCESS);
  EXPECT_EQ(info.Size, 16ull << 20);
  EXPECT_EQ(info.Cylinders, 16u);
  EXPECT_EQ(info.TracksPerCylinder, 64u);
  EXPECT_EQ(info.SectorsPerTrack, 32u);
  EXPECT_EQ(info.BytesPerSector, 512u);

  Buffer out(std::string(512, 'w'));
  Done wrote;
  ASSERT_EQ(LDwrite(ld_, 0x12345600, 512, out.mdl, Done::Cb, &wrote), STATUS_SUCCESS);
  EXPECT_EQ(Hex(sm().Requests()[0].Request()),
            "e1100000" "02000000" "01000000" "02000000" "0056341200000000" "00020000" "00000000"
            "00000000" "00000000" "00000000000000000000000000000000" "00000000000000000000000000000000");
  EXPECT_EQ(sm().Requests()[0].Data(), out.bytes);
  sm().Answer(0, Reply(LDNET_OP_WRITE, LDNET_DONE, 512));
  EXPECT_EQ(wrote.status, STATUS_SUCCESS);

  Buffer in(std::string(1024, '\0'));
  Done read;
  ASSERT_EQ(LDread(ld_, 0x2000, 1024, in.mdl, Done::Cb, &read), STATUS_SUCCESS);
  EXPECT_EQ(Hex(sm().Requests()[0].Request()),
            "e1100000" "02000000" "01000000" "01000000" "0020000000000000" "00040000" "00000000"
            "00000000" "00000000" "00000000000000000000000000000000" "00000000000000000000000000000000");
  EXPECT_EQ(sm().Requests()[0].message->ReplyBufferLength[1], 1024u);
  sm().Answer(0, Reply(LDNET_OP_READ, LDNET_DONE, 1024), std::string(1024, 'r'));
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(in.bytes, std::string(1024, 'r'));
}

TEST_F(LdNet, RepliesAreCheckedAndTheirStatusesMapped) {
  struct Case {
    const char* what;
    ULONG opcode;
    std::string reply;
    std::string data;
    NTSTATUS status;
  };
  const std::string ok = Reply(LDNET_OP_READ, LDNET_DONE, 1024);
  std::vector<Case> cases = {
      {"a read whose reply reports another length", LDNET_OP_READ, With(ok, 24, 1023), std::string(1024, 'r'),
       STATUS_INVALID_PARAMETER},
      {"a read whose data segment is short", LDNET_OP_READ, ok, std::string(1000, 'r'), STATUS_INVALID_PARAMETER},
      {"a read whose word differs", LDNET_OP_READ, With(ok, 28, 7), std::string(1024, 'r'),
       STATUS_INVALID_PARAMETER},
      {"a reply with a bad magic", LDNET_OP_READ, With(ok, 0, 1234), std::string(1024, 'r'),
       STATUS_INVALID_PARAMETER},
      {"a reply to another opcode", LDNET_OP_READ, With(ok, 12, 2), std::string(1024, 'r'),
       STATUS_INVALID_PARAMETER},
      {"a reply record cut short", LDNET_OP_READ, ok.substr(0, 40), std::string(), STATUS_INVALID_PARAMETER},
      {"a failed read", LDNET_OP_READ, Reply(LDNET_OP_READ, LDNET_DISK_FAILED), "", STATUS_DISK_OPERATION_FAILED},
      {"a write to a disk off line", LDNET_OP_WRITE, Reply(LDNET_OP_WRITE, LDNET_OFF_LINE), "",
       STATUS_DEVICE_OFF_LINE},
      {"access: not a registered client", LDNET_OP_ACCESS, Reply(LDNET_OP_ACCESS, LDNET_NOT_REGISTERED), "",
       NTSTATUS(0xC0000259)},
      {"access: another holder", LDNET_OP_ACCESS, Reply(LDNET_OP_ACCESS, LDNET_CONFLICT), "", STATUS_DEVICE_BUSY},
      {"access: asked twice", LDNET_OP_ACCESS, Reply(LDNET_OP_ACCESS, LDNET_ALREADY_ACCESSED), "",
       STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Buffer buffer(std::string(1024, '\0'));
    Done done;
    NTSTATUS issued = k.opcode == LDNET_OP_READ    ? LDread(ld_, 0, 1024, buffer.mdl, Done::Cb, &done)
                      : k.opcode == LDNET_OP_WRITE ? LDwrite(ld_, 0, 1024, buffer.mdl, Done::Cb, &done)
                                                   : LDaccess(ld_, Done::Cb, &done);
    ASSERT_EQ(issued, STATUS_SUCCESS);
    sm().Answer(0, k.reply, k.data);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, k.status);
  }

  // A version-2 reply whose word at +8 is zero has no geometry: the default one.
  LD_VOLUME_INFO info{};
  Done vol;
  ASSERT_EQ(LDget_vol_info(ld_, &info, Done::Cb, &vol), STATUS_SUCCESS);
  sm().Answer(0, With(Reply(LDNET_OP_GET_VOLUME_INFO, LDNET_DONE, 0, 0, 16ull << 20), 8, 0));
  EXPECT_EQ(vol.status, STATUS_SUCCESS);
  EXPECT_EQ(info.Size, 16ull << 20);
  EXPECT_EQ(info.BytesPerSector, 512u);
  EXPECT_EQ(info.SectorsPerTrack, 32u);
  EXPECT_EQ(info.TracksPerCylinder, 2u);
  EXPECT_EQ(info.Cylinders, ULONG((16ull << 20) / 32768));
}

TEST_F(LdNet, StatusesMapAsTheClientReportsThem) {
  const NTSTATUS expected[] = {STATUS_UNSUCCESSFUL,           STATUS_SUCCESS,
                               STATUS_DEVICE_PROTOCOL_ERROR,  STATUS_BAD_REMOTE_ADAPTER,
                               STATUS_INVALID_DEVICE_REQUEST, STATUS_NONEXISTENT_SECTOR,
                               STATUS_NONEXISTENT_SECTOR,     STATUS_DEVICE_DATA_ERROR,
                               STATUS_DISK_OPERATION_FAILED,  STATUS_UNEXPECTED_NETWORK_ERROR,
                               STATUS_DEVICE_OFF_LINE,        STATUS_INVALID_DEVICE_REQUEST,
                               STATUS_WRONG_PASSWORD,         STATUS_ACCESS_DENIED,
                               NTSTATUS(0xC0000259),          STATUS_DEVICE_BUSY,
                               STATUS_SUCCESS,                STATUS_UNSUCCESSFUL};
  for (ULONG s = 0; s < std::size(expected); ++s) EXPECT_EQ(MapNetStatus(s), expected[s]) << s;
}

TEST_F(LdNet, TenRequestsOnABrokenCircuitStartOneReconnectAndAreResentInOrder) {
  Grant();
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<Done> done(10);
  for (ULONG i = 0; i < 10; ++i) {
    buffers.push_back(std::make_unique<Buffer>(std::string(512, '\0')));
    ASSERT_EQ(LDread(ld_, 512ull * i, 512, buffers[i]->mdl, Done::Cb, &done[i]), STATUS_SUCCESS);
  }
  ASSERT_EQ(sm().Starts(), 1u);
  sm().Break(1);
  EXPECT_EQ(sm().Starts(), 2u);  // one reconnect
  // Access is asked again on the new circuit before anything else goes.
  auto waiting = sm().Requests();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].service, 2u);
  EXPECT_EQ(Hex(waiting[0].Request().substr(12, 4)), "04000000");
  sm().Answer(0, Reply(LDNET_OP_ACCESS, LDNET_ACCESS_GRANTED));
  waiting = sm().Requests();
  ASSERT_EQ(waiting.size(), 10u);
  for (ULONG i = 0; i < 10; ++i) {
    EXPECT_EQ(waiting[i].service, 2u);
    EXPECT_EQ(OffsetOf(waiting[i]), 512ull * i);
  }
  for (ULONG i = 0; i < 10; ++i) sm().Answer(0, Reply(LDNET_OP_READ, LDNET_DONE, 512), std::string(512, 'r'));
  for (ULONG i = 0; i < 10; ++i) EXPECT_EQ(done[i].status, STATUS_SUCCESS);
  EXPECT_EQ(sm().Starts(), 2u);
}

TEST_F(LdNet, ARequestAnsweredByTheOldCircuitAfterAReconnectGoesOnTheNewOne) {
  sm().stop_breaks = false;  // the old circuit answers its requests later
  Buffer a(std::string(512, '\0')), b(std::string(512, '\0'));
  Done da, db;
  ASSERT_EQ(LDread(ld_, 0, 512, a.mdl, Done::Cb, &da), STATUS_SUCCESS);
  ASSERT_EQ(LDread(ld_, 512, 512, b.mdl, Done::Cb, &db), STATUS_SUCCESS);
  sm().Fail(1, SM_NO_SUCH_OBJECT);  // b meets the broken circuit: reconnect (no access to ask again)
  EXPECT_EQ(sm().Starts(), 2u);
  sm().Fail(0, SM_NO_SUCH_OBJECT);  // a, answered by the old circuit afterwards
  EXPECT_EQ(sm().Starts(), 2u);
  auto waiting = sm().Requests();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].service, 2u);
  EXPECT_EQ(OffsetOf(waiting[0]), 512u);
  EXPECT_EQ(waiting[1].service, 2u);
  EXPECT_EQ(OffsetOf(waiting[1]), 0u);
  sm().Answer(0, Reply(LDNET_OP_READ, LDNET_DONE, 512), std::string(512, 'b'));
  sm().Answer(0, Reply(LDNET_OP_READ, LDNET_DONE, 512), std::string(512, 'a'));
  EXPECT_EQ(da.status, STATUS_SUCCESS);
  EXPECT_EQ(db.status, STATUS_SUCCESS);
}

TEST_F(LdNet, ReconnectsThatFailEndWaitingRequestsAsTheDiskWants) {
  // A refused access on the new circuit fails the waiting requests with its status.
  Grant();
  Buffer a(std::string(512, '\0'));
  Done da;
  ASSERT_EQ(LDread(ld_, 0, 512, a.mdl, Done::Cb, &da), STATUS_SUCCESS);
  sm().Break(1);
  sm().Answer(0, Reply(LDNET_OP_ACCESS, LDNET_CONFLICT));
  EXPECT_EQ(da.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(LDstate(ld_), LD_READY);

  // Fail-fast: a reconnect that fails fails the waiting request with off line, and the disk goes
  // off line. (The circuit is still broken: the request waits at once.)
  LDsetFlags(ld_, LD_FAIL_FAST);
  sm().start_status = SM_TIMED_OUT;
  Done db;
  ASSERT_EQ(LDread(ld_, 0, 512, a.mdl, Done::Cb, &db), STATUS_SUCCESS);
  EXPECT_EQ(db.status, STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(LDstate(ld_), LD_OFF_LINE);
  Done dc;
  EXPECT_EQ(LDread(ld_, 0, 512, a.mdl, Done::Cb, &dc), STATUS_DEVICE_OFF_LINE);
}

// A request the server left unanswered while it still answered pings ends with SM_TIMED_OUT (the
// session layer ended the circuit for it): it is not sent to the same server again but fails, with a
// time-out, or off line on a fail-fast disk, which goes off line. Another request of that circuit waits
// for the reconnect as on any broken circuit: resent once access is granted again, or failed off line
// on the disk that went off line meanwhile.
TEST_F(LdNet, ARequestThatTimedOutFailsAndAFailFastDiskGoesOffLine) {
  sm().stop_breaks = false;  // the old circuit ends its requests itself, the timed-out one last
  for (bool fail_fast : {false, true}) {
    SCOPED_TRACE(fail_fast ? "fail-fast" : "waiting for reconnects");
    LOGICAL_DISK* ld = Mount(fail_fast ? u"\\\\SERVER1\\disk2" : u"\\\\SERVER1\\disk3");
    ASSERT_NE(ld, nullptr);
    if (fail_fast) LDsetFlags(ld, LD_FAIL_FAST);
    Done access;
    ASSERT_EQ(LDaccess(ld, Done::Cb, &access), STATUS_SUCCESS);
    sm().Answer(0, Reply(LDNET_OP_ACCESS, LDNET_ACCESS_GRANTED));
    Buffer a(std::string(512, 'w')), b(std::string(512, '\0'));
    Done da, db;
    ASSERT_EQ(LDwrite(ld, 0, 512, a.mdl, Done::Cb, &da), STATUS_SUCCESS);
    ASSERT_EQ(LDread(ld, 512, 512, b.mdl, Done::Cb, &db), STATUS_SUCCESS);
    const size_t starts = sm().Starts();
    sm().Fail(1, SM_NO_SUCH_OBJECT);  // b: the circuit went, the reconnect starts
    EXPECT_EQ(sm().Starts(), starts + 1);
    sm().Fail(0, SM_TIMED_OUT);  // a
    EXPECT_EQ(da.calls, 1);
    EXPECT_EQ(da.status, fail_fast ? STATUS_DEVICE_OFF_LINE : STATUS_IO_TIMEOUT);
    EXPECT_EQ(LDstate(ld), fail_fast ? LD_OFF_LINE : LD_READY);
    EXPECT_EQ(db.calls, 0);
    // The new circuit grants access again.
    auto waiting = sm().Requests();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(Hex(waiting[0].Request().substr(12, 4)), "04000000");
    sm().Answer(0, Reply(LDNET_OP_ACCESS, LDNET_ACCESS_GRANTED));
    if (fail_fast) {
      EXPECT_TRUE(sm().Requests().empty());
      EXPECT_EQ(db.status, STATUS_DEVICE_OFF_LINE);
      Done dc;
      EXPECT_EQ(LDread(ld, 0, 512, b.mdl, Done::Cb, &dc), STATUS_DEVICE_OFF_LINE);
    } else {
      waiting = sm().Requests();
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(OffsetOf(waiting[0]), 512u);
      sm().Answer(0, Reply(LDNET_OP_READ, LDNET_DONE, 512), std::string(512, 'b'));
      EXPECT_EQ(db.status, STATUS_SUCCESS);
      EXPECT_EQ(b.bytes, std::string(512, 'b'));
    }
    EXPECT_EQ(db.calls, 1);
    Dismount(ld);
  }
}

// A server that is not found is looked for again and again until a dismount; the dismount ends the
// reconnect at once, wherever it is: the waiting request fails as off line (nothing was written), and
// the dismount waits neither for the server's time-outs nor for its answer.
TEST_F(LdNet, ADismountEndsAReconnectAtOnceAndFailsTheRequestsWaitingForIt) {
  struct Case {
    const char* name;
    int not_found;  // attempts that found no server before the dismount
    bool started;   // the last start formed its circuit: access is being asked again
  };
  for (const Case& c : {Case{"first attempt", 0, false}, Case{"after the server was not found", 2, false},
                        Case{"access asked again", 1, true}}) {
    SCOPED_TRACE(c.name);
    if (!ld_) ld_ = Mount(u"\\\\SERVER1\\disk1");
    ASSERT_NE(ld_, nullptr);
    Grant();
    sm().auto_start = false;
    Buffer a(std::string(512, '\0'));
    Done da;
    ASSERT_EQ(LDread(ld_, 0, 512, a.mdl, Done::Cb, &da), STATUS_SUCCESS);
    sm().Break(sm().Requests().at(0).service);
    for (int i = 0; i < c.not_found; ++i) {
      ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return sm().StartsWaiting() == 1; }));
      ASSERT_TRUE(sm().CompleteStart(SM_NO_SUCH_OBJECT));  // not found: started again
    }
    ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return sm().StartsWaiting() == 1; }));
    if (c.started) {
      ASSERT_TRUE(sm().CompleteStart(SM_SUCCESS));
      ASSERT_EQ(sm().Requests().size(), 1u);  // the access request, unanswered
    }
    EXPECT_EQ(da.calls, 0);
    const size_t starts = sm().Starts();
    Done dismounted;
    ASSERT_EQ(LDdismount(ld_, Done::Cb, &dismounted), STATUS_SUCCESS);
    EXPECT_EQ(dismounted.calls, 1);
    EXPECT_EQ(da.status, STATUS_DEVICE_OFF_LINE);
    EXPECT_EQ(da.calls, 1);
    EXPECT_EQ(sm().StartsWaiting(), 0u);
    EXPECT_TRUE(sm().Requests().empty());
    EXPECT_EQ(sm().Starts(), starts);  // no search goes on after the dismount
    ld_ = nullptr;
    sm().Reset();
  }
}

TEST_F(LdNet, AServiceGoneEventStartsTheReconnect) {
  sm().Break(1);
  sm().ServiceGone(1);
  EXPECT_EQ(sm().Starts(), 2u);
  // The volume-information request it sent goes again on the new circuit.
  auto waiting = sm().Requests();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].service, 2u);
  sm().Answer(0, Reply(LDNET_OP_GET_VOLUME_INFO, LDNET_DONE, 0, 0, 1ull << 20));
}

TEST_F(LdNet, MountsThatCannotBeDoneLeaveNothing) {
  LOGICAL_DISK* other = nullptr;
  Done done;
  EXPECT_EQ(LDmount(&other, u"\\\\SERVER1\\a-service-name-longer-than-32-chars", Done::Cb, &done),
            STATUS_INVALID_PARAMETER);
  sm().start_status = SM_TIMED_OUT;
  ASSERT_EQ(LDmount(&other, u"\\\\SERVER2\\disk2", Done::Cb, &done), STATUS_SUCCESS);
  EXPECT_EQ(done.status, NTSTATUS(SM_TIMED_OUT));
  EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace ld_test
