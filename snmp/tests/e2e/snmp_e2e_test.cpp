// The agent end to end: a node started by zhk-node with the snapshot-disk driver and the network-disk
// server driver, whose service "SNMP" (zhk-snmp-host) serves ZhkSnmpAgent to an snmpd that this test
// starts on a loopback port with its AgentX socket in the test's folder. snmpwalk, snmpget and
// snmpset judge what a manager sees; the expected walk is built from qlapi's and KELO_API's own
// answers. The registration restarts the node's SNMP host and nothing else.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "kelo_api/keloapi.h"
#include "netns/netns.h"
#include "qlapi/qlapi.h"
#include "tests/e2e/node_fixture.h"
#include "tests/e2e/snmpd.h"

namespace zhk::e2e {
namespace {

const std::string kView = ".1.3.6.1.4.1.58213.135";

// One walked or expected object: its name and its value as "INTEGER: n" or "OCTETS: xx xx ...".
using Objects = std::vector<std::pair<std::string, std::string>>;

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += out.empty() ? b : std::string(" ") + b;
  }
  return "OCTETS: " + out;
}
std::string Int(long long v) { return "INTEGER: " + std::to_string(v); }
std::string Text(const char16_t* field, size_t room) {
  size_t n = 0;
  while (n < room && field[n]) ++n;
  std::string s = ToUtf8(std::u16string_view(field, n));
  return Hex(s.empty() ? " " : s);
}
std::string Date(LONGLONG filetime) {
  time_t t = time_t((filetime - 116444736000000000LL) / 10000000);
  struct tm tm {};
  gmtime_r(&t, &tm);  // the node runs with TZ=UTC
  const int year = tm.tm_year + 1900;
  std::string d = {char(year >> 8), char(year & 0xFF), char(tm.tm_mon + 1), char(tm.tm_mday),
                   char(tm.tm_hour), char(tm.tm_min), char(tm.tm_sec), 0};
  return Hex(d);
}

// snmpwalk/snmpget output (-On -Ox) as objects; "VALUE" lines other than INTEGER and Hex-STRING are kept as
// they stand ("No Such Instance ...").
Objects Parse(const std::string& output) {
  Objects out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(".1.", 0) == 0) {
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 3);
      if (value.rfind("Hex-STRING: ", 0) == 0) value = "OCTETS: " + value.substr(12);
      out.emplace_back(line.substr(0, eq), value);
    } else if (!out.empty() && out.back().second.rfind("OCTETS: ", 0) == 0) {
      out.back().second += " " + line;  // a long string goes on on the next line
    }
  }
  for (auto& [name, value] : out) {  // one blank between octets, none at the end
    if (value.rfind("OCTETS: ", 0) != 0) continue;
    std::istringstream words(value.substr(8));
    std::string word, joined;
    while (words >> word) joined += joined.empty() ? word : " " + word;
    value = "OCTETS: " + joined;
  }
  return out;
}

std::vector<std::u16string> Names(const WCHAR* pool, ULONG type) {
  std::vector<_qlresourcename> names(64);
  ULONG bytes = ULONG(names.size() * sizeof names[0]), count = 0;
  std::vector<std::u16string> out;
  if (QlListResource(pool, type, names.data(), &bytes, &count) != 0) return out;
  for (ULONG i = 0; i < count; ++i) out.push_back(names[i].Name);
  return out;
}

// The walk a manager must see, from the libraries' own answers.
Objects ExpectedWalk() {
  std::vector<std::vector<std::string>> pools, vdisks, snaps, served;
  for (const std::u16string& pool : Names(nullptr, QL_LIST_POOLS)) {
    _qlgetresource r{};
    _qlgetpoolstats s{};
    if (QlGetResourceInfo(pool.c_str(), QL_RESOURCE_POOL, nullptr, sizeof r, &r) != 0 ||
        QlGetPoolStats(pool.c_str(), sizeof s, &s) != 0) {
      continue;
    }
    long long vd = 0, sn = 0;
    for (const std::u16string& disk : Names(pool.c_str(), QL_LIST_POOL_DISKS)) {
      _qlgetresource d{};
      if (QlGetResourceInfo(pool.c_str(), QL_RESOURCE_VIRTUAL_DISK, disk.c_str(), sizeof d, &d) != 0) continue;
      const snapinfo& i = d.geql.gePrimaryInfo;
      (i.gsnpiSnapNumber ? sn : vd)++;
      auto& table = i.gsnpiSnapNumber ? snaps : vdisks;
      table.push_back({Int(long(table.size() + 1)), Text(d.geResourceHdr.geResourceName, 33),
                       Text(d.geResourceHdr.gePoolName, 33), Int(i.gsnpiUnitNumber), Text(i.gsnpiDriveString, 8),
                       Date(i.gsnpiCreatedDate), Int(d.geResourceHdr.geResourceCapacity), Int(i.gsnpiDelSpace),
                       Int(i.gsnpiFamilyNumber), Int(i.gsnpiSnapNumber)});
    }
    const _qlpoolinfo& p = r.geql.gePoolInfo;
    pools.push_back({Int(long(pools.size() + 1)), Text(r.geResourceHdr.gePoolName, 33), Date(p.gpiCreationDate),
                     Date(p.gpiDateMemberMod), Int(p.gpiPoolOptions), Int(r.geResourceHdr.geResourceCapacity),
                     Int(p.gpiNoOfFreeSeg), Int(p.gpiSegSize / 2), Int(p.gpiUnitCount), Int(s.gpsNoOfCopyOuts),
                     Int(s.gpsNoOfDiskReads), Int(s.gpsNoOfDiskWrites), Int(s.gpsNoOfQlReads), Int(s.gpsNoOfQlWrites),
                     Int(s.gpsNoOfSplitQlReads), Int(s.gpsNoOfSplitQlWrites), Int(vd), Int(sn)});
  }
  ULONG disks = 0, configured = 0, entries = 0, change = 0;
  if (KeloGetDiskCount(&disks, &configured) == 0 && disks + configured > 0) {
    std::vector<_DISK_INFO> records(disks + configured);
    if (KeloGetDiskStatus(records.data(), ULONG(records.size()), &entries, &change, 0) == 0) {
      for (ULONG i = 0; i < entries; ++i) {
        const _DISK_INFO& d = records[i];
        if (!d.ServiceName[0]) continue;
        served.push_back({Int(long(served.size() + 1)), Text(d.ServiceName, 24), Text(d.ClientNodeName, 16),
                          Int(d.DiskNumber), Int(d.Flags), Int(d.ConnectSuccessCount), Int(d.ConnectFailCount),
                          Int(d.ReadCount), Int(d.WriteCount), Int(d.ReadByteCount), Int(d.WriteByteCount)});
      }
    }
  }
  Objects walk = {{kView + ".1.1.1.0", Hex("1.0.1.0002")},
                  {kView + ".1.1.2.0", Int(1)},
                  {kView + ".1.1.3.0", Int(long(pools.size()))},
                  {kView + ".1.1.4.0", Int(long(vdisks.size()))},
                  {kView + ".1.1.5.0", Int(long(snaps.size()))},
                  {kView + ".1.1.6.0", Int(long(served.size()))},
                  {kView + ".1.1.7.0", Int(0)},  // the client driver is not loaded
                  {kView + ".1.1.8.0", Int(1)},
                  {kView + ".1.1.9.0", Int(1)},
                  {kView + ".1.1.10.0", Int(1)}};
  int t = 2;
  for (const auto* table : {&pools, &vdisks, &snaps, &served}) {
    if (!table->empty()) {
      for (size_t c = 0; c < table->front().size(); ++c) {
        for (size_t r = 0; r < table->size(); ++r) {
          walk.emplace_back(kView + ".1." + std::to_string(t) + ".1.1." + std::to_string(c + 1) + "." +
                                std::to_string(r + 1),
                            (*table)[r][c]);
        }
      }
    }
    ++t;
  }
  return walk;
}

// The walk against the libraries' answers read after it: equal names, types and values, except the pool
// counters (columns 10 to 16), which the cache read at most ten seconds earlier and which only grow.
std::string Differences(const Objects& walked, const Objects& expected) {
  std::string out;
  if (walked.size() != expected.size()) {
    out += "walked " + std::to_string(walked.size()) + " objects, expected " + std::to_string(expected.size()) + "\n";
  }
  for (size_t i = 0; i < std::min(walked.size(), expected.size()); ++i) {
    const auto& [name, value] = walked[i];
    bool same = name == expected[i].first && value == expected[i].second;
    const std::string pools = kView + ".1.2.1.1.";
    if (!same && name == expected[i].first && name.rfind(pools, 0) == 0 && value.rfind("INTEGER: ", 0) == 0 &&
        expected[i].second.rfind("INTEGER: ", 0) == 0) {
      const int column = std::stoi(name.substr(pools.size()));
      same = column >= 10 && column <= 16 && std::stoll(value.substr(9)) <= std::stoll(expected[i].second.substr(9));
    }
    if (!same) out += name + " = " + value + ", expected " + expected[i].first + " = " + expected[i].second + "\n";
  }
  return out;
}

class SnmpNode : public NodeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the node's drivers and services are for root: run as root";
    if (!TestSnmpd::Installed()) GTEST_SKIP() << "snmpd is not installed (scripts/setup.sh installs it)";
    // The network-disk drivers run in a network namespace of the test's own (their ports stay out of
    // the machine's network); snmpd, the tools and the AgentX socket stay where the test runs.
    std::string why;
    net_ = testing::TestNetwork::Make("snmp", 1, &why);
    if (!net_) GTEST_SKIP() << "no network namespace for the node: " << why;
    NodeTest::SetUp();
    start_args_ = {"--netns", net_->Name(0)};
    setenv("TZ", "UTC", 1);
    tzset();
    QlCloseDeviceHandle();
    ASSERT_TRUE(snmpd_.Start(base_)) << "snmpd did not start";
    const std::string module_dir = std::filesystem::path(ZHK_SNMP_AGENT_MODULE).parent_path();
    CreateAndStart({"8M", "16M", "16M"}, [&](registry::Store& store) {
      AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
      AddService(store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
      // The client driver is installed but not loaded: its table asks the driver and finds none.
      AddService(store, u"Kelo", 1, 3, "/usr/lib/zhk/libKelo.so");
      // The node's service "SNMP", as an administrator registers it.
      ASSERT_EQ(RunProgram(ZHK_SNMP_HOST_PROGRAM, {"install", "--agentx-socket", snmpd_.AgentxSocket()}), 0);
      registry::KeyId key;
      ASSERT_EQ(store.CreateKey(registry::kRegistryKey, u"MACHINE\\SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000", &key),
                ERROR_SUCCESS);
      store.SetValue(key, u"Path", registry::Value::Sz(FromUtf8(module_dir)));
    });
    module_ = dlopen(ZHK_SNMP_AGENT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (base_.empty()) return;
    if (HasFailure()) {  // what the node's SNMP host and snmpd said
      for (const std::string& log : {root_ + "/log/SNMP.log", base_ + "/snmpd.log"}) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        std::fprintf(stderr, "---- %s\n%s\n", log.c_str(), text.str().c_str());
      }
    }
    QlCloseDeviceHandle();
    if (module_) dlclose(module_);
    NodeTest::TearDown();  // the node first: its host leaves snmpd before snmpd stops
    snmpd_.Stop();
    unsetenv("TZ");
    tzset();
  }

  std::string Target() const { return snmpd_.Target(); }
  int Snmp(const std::string& tool, std::vector<std::string> args, std::string* output = nullptr) {
    return snmpd_.Run(tool, std::move(args), output);
  }
  Objects Walk(const std::string& version, int* rc = nullptr) {
    std::string out;
    int code = Snmp("snmpwalk", {version, "-c", "public", Target(), kView}, &out);
    if (rc) *rc = code;
    return Parse(out);
  }
  pid_t HostPid() { return LivePid(root_ + "/run/SNMP.pid"); }
  static pid_t LivePid(const std::string& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
  }
  HRESULT CallModule(const char* entry) {
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(module_, entry));
    return fn ? fn() : -1;
  }

  std::unique_ptr<testing::TestNetwork> net_;
  TestSnmpd snmpd_;
  void* module_ = nullptr;
};

void MakeStorage() {
  storageinfo units[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    units[i].gsiVersion = 1;
    units[i].gsiUnitId = CreateGuid();
    units[i].gsiUnitNumber = i + 1;
    units[i].gsiUnitType = 1;
    units[i].gsiCapacityUnits = QL_CAPACITY_MB;
    units[i].gsiUnitCapacity = 16;
    ASSERT_EQ(QlWriteGuidOnDisk(units[i].gsiUnitId, units[i].gsiUnitNumber), 0u);
    ASSERT_EQ(QlReserveStorageUnit(&units[i]), 0u);
  }
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(QlCreatePool(pool, 2, units, 64, QL_POOL_CREATE, 0, nullptr), 0u);
  ASSERT_EQ(QlCreatePrimaryDisk(u"Pool1", u"Disk1", 4), 0u);
  ASSERT_EQ(QlCreatePrimaryDisk(u"Pool1", u"Disk2", 2), 0u);
  ASSERT_EQ(QlMapDriveLetter(u"Pool1", u"Disk1", u"S:"), 0u);
  ASSERT_EQ(QlCreateSnapshot(u"Pool1", u"Disk1", u"Snäp1", 0), 0u);
}

TEST_F(SnmpNode, ManagersReadTheNodesStorageThroughSnmpd) {
  ASSERT_NO_FATAL_FAILURE(MakeStorage());
  ASSERT_EQ(KeloStartService(0, 0, u"SNMP Πισίνα 池😀", 0, 0), 0u);  // the node's first disk, served
  ASSERT_EQ(KeloEnableClientNode(u"NODEB"), 0u);

  // Registration restarts the node's SNMP host (and nothing else), which then serves the agent.
  const pid_t host_before = HostPid();
  ASSERT_NE(host_before, 0);
  ASSERT_EQ(CallModule("DllRegisterServer"), 0);
  const pid_t host_after = HostPid();
  EXPECT_NE(host_after, 0);
  EXPECT_NE(host_after, host_before);
  EXPECT_EQ(kill(snmpd_.Pid(), 0), 0);
  std::string out;
  ASSERT_TRUE(WaitFor([&] { return Snmp("snmpget", {"-v2c", "-c", "public", Target(), kView + ".1.1.2.0"}, &out) == 0 &&
                                   out.find("INTEGER: 1") != std::string::npos; },
                      std::chrono::seconds(60)))
      << out;

  Objects walked = Walk("-v2c");
  const Objects expected = ExpectedWalk();
  ASSERT_GE(expected.size(), 10u + 18 + 2 * 10 + 10 + 11);
  EXPECT_EQ(expected[5], std::make_pair(kView + ".1.1.6.0", Int(1)));  // the disk on standby is served
  EXPECT_EQ(Differences(walked, expected), "");

  // GET of an instance, of an object without its instance, of a row past the table.
  struct Case {
    std::string name, answer;
  } cases[] = {
      {kView + ".1.1.3.0", "INTEGER: 1"},
      {kView + ".1.2.1.1.2.1", Hex("Pool1")},
      {kView + ".1.4.1.1.2.1", Hex("Snäp1")},
      {kView + ".1.5.1.1.2.1", Hex("SNMP Πισίνα 池😀")},
      {kView + ".1.1.3", "No Such Instance currently exists at this OID"},
      {kView + ".1.1.3.0.1", "No Such Object available on this agent at this OID"},
      {kView + ".1.2.1.1.2.2", "No Such Instance currently exists at this OID"},
      {kView + ".1.99.1.1.99", "No Such Object available on this agent at this OID"},
  };
  for (const Case& c : cases) {
    Objects got = Parse((Snmp("snmpget", {"-v2c", "-c", "public", Target(), c.name}, &out), out));
    ASSERT_EQ(got.size(), 1u) << out;
    EXPECT_EQ(got[0], std::make_pair(c.name, c.answer));
  }

  // GETNEXT from the view's root answers the first instance; from the last, snmpd goes on past the view.
  Objects first = Parse((Snmp("snmpgetnext", {"-v2c", "-c", "public", Target(), kView}, &out), out));
  ASSERT_EQ(first.size(), 1u) << out;
  EXPECT_EQ(first[0], expected.front());
  EXPECT_EQ(Snmp("snmpgetnext", {"-v2c", "-c", "public", Target(), expected.back().first}, &out), 0);
  EXPECT_EQ(out.find(kView + "."), std::string::npos) << out;
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;

  // SET: genErr, naming the binding.
  EXPECT_NE(Snmp("snmpset", {"-v2c", "-c", "zhkwrite", Target(), kView + ".1.1.3.0", "i", "5", kView + ".1.1.2.0", "i",
                             "2"},
                 &out),
            0);
  EXPECT_NE(out.find("genError"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed object: " + kView + ".1.1.3.0"), std::string::npos) << out;

  // A walk of the first protocol version ends cleanly with the same objects.
  int rc = -1;
  walked = Walk("-v1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Differences(walked, ExpectedWalk()), "");

  // A manager that reads only the counts sees a new disk once the tables are due.
  ASSERT_EQ(QlCreatePrimaryDisk(u"Pool1", u"Disk3", 2), 0u);
  EXPECT_TRUE(WaitFor([&] { Snmp("snmpget", {"-v2c", "-c", "public", Target(), kView + ".1.1.4.0"}, &out);
                            return out.find("INTEGER: 3") != std::string::npos; },
                      std::chrono::seconds(60)))
      << out;

  // Unregistration restarts the host without the agent: the view is gone.
  ASSERT_EQ(CallModule("DllUnregisterServer"), 0);
  EXPECT_NE(HostPid(), host_after);
  ASSERT_TRUE(WaitFor([&] { Snmp("snmpget", {"-v2c", "-c", "public", Target(), kView + ".1.1.2.0"}, &out);
                            return out.find("No Such Object") != std::string::npos; },
                      std::chrono::seconds(60)))
      << out;
}

}  // namespace
}  // namespace zhk::e2e
