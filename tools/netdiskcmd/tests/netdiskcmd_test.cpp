// NetDiskCmd in process against the network-disk side's stand-in of the management object
// (mgmt/client/testing/disk_services_double.h), registered as the class Durivivozu in a test node's
// registry: each case sets up the model, runs the program's entry with its arguments (or an interactive
// input), and expects standard output byte for byte, the exit code and the calls the object saw.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/testing/disk_services_double.h"
#include "com/objbase.h"
#include "common/cli_text.h"
#include "netdiskcmd/netdiskcmd.h"
#include "registry/store.h"

namespace {

using zhk::vyrmgrc_double::Model;
using zhk::vyrmgrc_double::Node;

// Gives the absolute path with symbolic links resolved, or the path unchanged when realpath fails,
// so that the dlopen or registration that follows reports the failure with the path it was given.
// The buffer has PATH_MAX bytes because realpath writes into it without being told its size.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

// A file that cannot be opened gives an empty string and no error, so a caller that expects text
// sees the problem as a mismatch against "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pads on the right with spaces and never cuts, so a value wider than its column pushes the rest
// of the row along. The width counts bytes, which equals characters only for ASCII text; a row
// that holds other characters has to be built differently, as the cluster case with the emoji
// does.
std::string Col(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Writes the whole field: the text first, then zeros to the end. Text longer than `room` is cut,
// and text of exactly `room` units leaves no terminating zero, so a 24-unit name fills a
// ServiceName completely.
void Set(WCHAR* field, size_t room, const std::u16string& text) {
  for (size_t i = 0; i < room; ++i) field[i] = i < text.size() ? text[i] : 0;
}

// The record starts zeroed, so the read and write counters stay 0 unless a case sets them
// afterwards. `flags` goes in as given; what the program makes of a value shows in the expected
// output of the case that uses it.
_DISK_INFO Disk(ULONG number, ULONG flags, const std::u16string& name, const std::u16string& client = u"") {
  _DISK_INFO d{};
  d.DiskNumber = number;
  d.Flags = flags;
  Set(d.ServiceName, 24, name);
  Set(d.ClientNodeName, 16, client);
  return d;
}

// A map of 0 is a connection without a drive letter. Several bits may be set at once: E and F
// together are listed as "EF" and shown in the detailed view as "E:,F:".
_CLIENT_DISK_INFO Connection(const std::u16string& server, const std::u16string& disk, ULONG number, ULONG state,
                             ULONG map = 0) {
  _CLIENT_DISK_INFO c{};
  Set(c.ClusterName, 24, server);
  Set(c.ServiceName, 24, disk);
  c.DiskNumber = number;
  c.State = state;
  c.DriveMap = map;
  return c;
}

// The owner defaults to NODEB, the member that is not the local computer, which is where "Owner:
// NODEB" comes from in the case that shows the offline resource OFFRES.
_CLUSTER_RESOURCE_INFO Resource(const std::u16string& name, const std::u16string& type, LONG state,
                                const std::u16string& owner = u"NODEB") {
  _CLUSTER_RESOURCE_INFO r{};
  r.State = state;
  Set(r.ResourceName, 129, name);
  Set(r.ResourceType, 129, type);
  Set(r.OwnerNode, 17, owner);
  return r;
}

// Bit 0 is A and bit 25 is Z, so 'E' gives 1 << 4 = 0x10. The argument must be an upper-case
// letter: a lower-case 'a' would ask for a shift by 32, which is undefined for a 32-bit value.
ULONG Letter(char c) { return 1u << (c - 'A'); }

// What one Run produced. `calls` holds the log entries added during that run, one per line, and
// `code` starts at -1 so that a result never filled in cannot pass for an exit code of 0.
struct Result {
  std::string out, err, calls;
  int code = -1;
};

// One row of a command table, carried out by Check. `out` must match standard output exactly,
// while `calls` and `never` are searched for as substrings, so an entry may be a full call with
// its arguments or a bare method name. Their default values let a row stop after the exit code.
struct Case {
  const char* what;
  std::function<void(Model&)> setup;
  std::vector<std::string> args;
  std::string out;
  int code;
  std::vector<std::string> calls = {};  // parts of the log that must be there
  std::vector<std::string> never = {};  // parts that must not
};

// Gives each test its own folder, registry store and COM initialization, and loads the module of
// the double. Tests arrange `model_` and then call Run, which executes the program inside this
// process, so the objects the program creates read the same model and write to the same log.
class NetDiskCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart. They also
    // separate the death test's child, which runs SetUp again under its own id. Removing the
    // folder first clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_netdiskcmd_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    zhk::registry::StoreOptions options;
    options.durable = false;
    DWORD error = 0;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    // The store becomes the node's before COM is initialized and the double is registered, so the
    // registration lands in this test's folder and not in any lasting registry. The three class
    // keys are created in between, because a new store is being filled from nothing here.
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId classes;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      zhk::registry::KeyId k;
      ASSERT_EQ(store_->CreateKey(classes, name, &k), ERROR_SUCCESS);
    }
    // Points the module search at the folder that holds the cluster library.
    // ClusterWithoutClusterTools sets the same variable to an empty folder to take that library
    // away.
    setenv("ZHK_MODULE_DIR", std::filesystem::path(RealPath(ZHK_CLUSAPI_MODULE)).parent_path().c_str(), 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(zhk::com::RegisterServerModule(RealPath(ZHK_DURIVIVOZU_DOUBLE)), S_OK);
    // dlopen does not load a second copy of a library already loaded from the same file, so the
    // model fetched through this handle is the one the created objects use. RTLD_NOW resolves the
    // symbols here, which makes a missing one fail SetUp and not some later case.
    double_module_ = dlopen(RealPath(ZHK_DURIVIVOZU_DOUBLE).c_str(), RTLD_NOW);
    ASSERT_NE(double_module_, nullptr) << dlerror();
    auto model = reinterpret_cast<DurivivozuDoubleModelFunction>(dlsym(double_module_, "DurivivozuDoubleModel"));
    ASSERT_NE(model, nullptr);
    model_ = model();
    // The model lives inside the module and not in this fixture, so it is cleared before the test
    // body adds its nodes.
    model_->Reset();
  }
  void TearDown() override {
    // The order runs backwards through SetUp: COM ends while the double's code is still loaded,
    // and the node store is detached before it is destroyed, so nothing is left pointing at a
    // freed store. The folder goes last because the store's file is in it.
    CoUninitialize();
    // googletest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here. After dlclose `model_` must not be used, since it points into the module.
    if (double_module_) dlclose(double_module_);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A computer NODEA with the client and server drivers.
  static void OneNode(Model& m) {
    m.local = u"NODEA";
    // Both drivers present. The case without the client software sets the mask to 2, which leaves
    // the server driver and makes USE answer E0010005.
    m.Add(u"NODEA").driver_mask = 3;
  }
  // The cluster CLUSTER1 of NODEA and NODEB; this computer is NODEA.
  static void TwoMembers(Model& m) {
    m.local = u"NODEA";
    // Both nodes get the same cluster name and the same member list, so the cluster looks alike
    // whichever member is asked. A case that needs the members to differ changes one node after
    // this call.
    for (auto name : {u"NODEA", u"NODEB"}) {
      Node& n = m.Add(name);
      n.driver_mask = 3;
      n.cluster = u"CLUSTER1";
      n.members = {u"NODEA", u"NODEB"};
      n.served_cluster = u"CLUSTER1";
    }
  }

  // Runs the program's entry with `args` (none: interactive, reading `input`), its standard streams in
  // files.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    // Redirects the real descriptors 0 to 2 and not just the C streams, so that whatever the
    // program writes in this process, by any route, ends up in the files. With no arguments argc
    // is 1, which starts the prompt; `input` is then read as its command lines.
    std::string out_path = (dir_ / "out").string(), err_path = (dir_ / "err").string(),
                in_path = (dir_ / "in").string();
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file before it is opened for reading below.
    std::ofstream(in_path) << input;
    // Remembers the length of the log, so that a second Run on the same model reports its own
    // calls and not those of the run before.
    std::size_t seen = model_->log.size();
    int saved[3];
    int files[3] = {open(in_path.c_str(), O_RDONLY), open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                    open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    // Text googletest has buffered must leave before the descriptors change; otherwise it would be
    // flushed into the captured output and break the exact comparison.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      // Each original descriptor is duplicated before dup2 replaces it, as there would be no way
      // back to it afterwards. The extra handle on the file is then closed, because the standard
      // descriptor keeps the file open.
      saved[fd] = dup(fd);
      dup2(files[fd], fd);
      close(files[fd]);
    }
    // An earlier run may have read its input to the end. The end-of-file mark stays on stdin until
    // it is cleared, and would make a new prompt stop before its first line.
    clearerr(stdin);
    std::vector<std::string> argv_text = {"netdiskcmd"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `argv_text`, so that vector must be complete before
    // this loop and must not grow afterwards. The closing null pointer is what a real main
    // receives after its last argument.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    Result r;
    r.code = zhk::netdiskcmd::NetDiskCmdMain(int(argv_text.size()), argv.data());
    // The second flush matters as much as the first: output still in the buffers when the
    // descriptors are restored would go to the test's own output, and the files would be read
    // short.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      dup2(saved[fd], fd);
      close(saved[fd]);
    }
    clearerr(stdin);
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    // Each entry ends in a newline, so a search for one call cannot match text that runs from one
    // entry into the next.
    for (std::size_t i = seen; i < model_->log.size(); ++i) r.calls += model_->log[i] + "\n";
    return r;
  }

  // Runs one case on a fresh model; every object made is released again.
  void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    // The reset comes before the setup, so nodes, injected failures and the log of one row cannot
    // influence the next.
    model_->Reset();
    c.setup(*model_);
    Result r = Run(c.args);
    EXPECT_EQ(r.out, c.out);
    // Standard error is not compared, but it is printed when the exit code is wrong, since it may
    // say why the command failed.
    EXPECT_EQ(r.code, c.code) << r.err;
    // Only presence is checked, not order or number. A bare method name in `never` excludes the
    // call on every node and with any arguments.
    for (const auto& call : c.calls) EXPECT_NE(r.calls.find(call), std::string::npos) << call << "\n" << r.calls;
    for (const auto& call : c.never) EXPECT_EQ(r.calls.find(call), std::string::npos) << call << "\n" << r.calls;
    // Checked for failing commands as well: an object still alive means that some path through the
    // program returned without releasing it.
    EXPECT_EQ(model_->objects_live, 0);
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  void* double_module_ = nullptr;
  Model* model_ = nullptr;
};

// The headings start at columns 0, 39 and 53, which are the widths 39 and 14 that ServedRow pads
// to. Changing a column means changing the header, ServedRow and UnknownRow together.
const std::string kServedHeader =
    "Network disk                           Disk number   Client\n" + std::string(71, '-') + "\n";
// The headings start at columns 0, 34, 49 and 55, matching the widths 34, 15 and 6 in UsedRow.
const std::string kUsedHeader = "Network disk                      Status         Disk  Drives\n" + std::string(66, '-') + "\n";

// The client column is padded even when it is empty, so a disk without a client ends in 16 spaces
// before the newline. The comparison is exact and these trailing spaces count.
std::string ServedRow(const std::string& name, const std::string& number, const std::string& client) {
  return Col(name, 39) + Col(number, 14) + Col(client, 16) + "\n";
}
// The middle text is 5 spaces, "Unknown" and 2 spaces: 14 characters, the width of the number
// column, so the client still starts at column 53.
std::string UnknownRow(const std::string& name, const std::string& client) {
  return Col(name, 39) + "     Unknown  " + Col(client, 16) + "\n";
}
// The drive letters are the last column and are not padded. A connection listed without a number
// ends right after its 15-character status, so those rows are built by hand with Col: an empty
// number passed here would add 6 spaces.
std::string UsedRow(const std::string& path, const std::string& state, const std::string& number,
                    const std::string& drives) {
  return Col(path, 34) + Col(state, 15) + Col(number, 6) + drives + "\n";
}

const std::string kNoConnect = "Error connecting to specified computer.\n Error: 21000031\n";
// The answer to a bad command line, with exit code 5. At the prompt a bad line gets the shorter
// "Invalid syntax" and a blank line, as ManageAtThePrompt expects.
const std::string kInvalidSyntax =
    "Invalid syntax\nFor more information on NetDiskCmd commands, use:\n\n NetDiskCmd HELP\n\n";

// ---- one computer ----------------------------------------------------------------------------------------

TEST_F(NetDiskCmdTest, CommandsOnOneComputer) {
  // Five records give four rows: "standby" is left out of both the list and the count. The order
  // alpha, mid, ZETA ignores case, as a plain comparison would put ZETA first, and the disk
  // without a name comes last. The two records with flags 0x21 are listed as Unknown although they
  // carry the numbers 3 and 4.
  auto served = [](Model& m) {
    OneNode(m);
    Node& n = m.nodes[u"NODEA"];
    n.disks = {Disk(1, 0x0D, u"ZETA"), Disk(2, 0x1D, u"alpha", u"NODEB"), Disk(5, 0x05, u"standby"),
               Disk(3, 0x21, u"mid"), Disk(4, 0x21, u"")};
    n.configured = 2;
  };
  // Stored in an order that is wrong both ways: the list must show nodeb before NODEC, sorted
  // without regard to case and with each name spelled as stored.
  auto clients = [](Model& m) {
    OneNode(m);
    m.nodes[u"NODEA"].clients = {u"NODEC", u"nodeb"};
  };
  // Of these five connections the ones in states 5 and 8 are not listed, which leaves the 3 the
  // message counts. Sorting ignores case in both parts of the path: \\srva\d1, \\srva\Z,
  // \\SRVB\d2. The failed connection shows no disk number although its record holds 6.
  auto used = [](Model& m) {
    OneNode(m);
    m.nodes[u"NODEA"].connections = {Connection(u"SRVB", u"d2", 7, 3, Letter('E') | Letter('F')),
                                     Connection(u"srva", u"d1", 6, 1), Connection(u"SRVA", u"d0", 8, 5),
                                     Connection(u"SRVC", u"x", 9, 8), Connection(u"srva", u"Z", 10, 6, Letter('G'))};
  };
  // Makes a setup in which a mounted disk receives the letters in `map`, with 0 meaning no letter.
  // The inner lambda copies `map`, because it runs after this call has returned.
  auto mounting = [](ULONG map) {
    return [map](Model& m) {
      OneNode(m);
      m.nodes[u"NODEA"].mount_drive_map = map;
      // 0x3FFFFFC has bits 2 to 25 set, the letters C to Z. Taking out F makes a request for F
      // fail before any mount, while E stays free and can be requested.
      m.nodes[u"NODEA"].free_drives = 0x3FFFFFC & ~Letter('F');
    };
  };
  // The figures follow from the counters set in the case: 1536 / 1024 = 1.50 KB, and (1048576 +
  // 52429) / 1048576 = 1.05 MB. The path shows D1 as the server spells it, although the command
  // asks for d1.
  const std::string kDiskShown =
      "\nNetwork disk:      \\\\NODEA\\D1\nClient:            NODEB\nDisk number:       2\n"
      "Cluster resource:  No\nRead operations:   7\nBytes read:        1.50 KB\nWrite operations:  3\n"
      "Bytes written:     1.05 MB\n";
  // The exit code of a failed command is the low byte of its status: E0010005 gives 5 and C0000034
  // gives 0x34. Arguments refused by the program itself carry C0000001 and give 1, and their rows
  // use `never` to prove that nothing was started or mounted. An empty SERVE list exits with 1, an
  // empty USE list with 0. Shortened words such as "SER", "reg" and "/d" are accepted.
  const std::vector<Case> cases = {
      {"SERVE lists served and configured disks sorted, empty names last", served, {"serve"},
       "\nThis computer is configured to serve 4 network disks:\n\n" + kServedHeader + ServedRow("alpha", "2", "NODEB") +
           UnknownRow("mid", "") + ServedRow("ZETA", "1", "") + UnknownRow("", ""),
       0, {"NODEA IDiskServicesMgr.MDSGetDiskStatus(5, 0)"}},
      {"SERVE with one disk", [](Model& m) { OneNode(m); m.nodes[u"NODEA"].disks = {Disk(1, 0x0D, u"D1")}; }, {"SER"},
       "\nThis computer is configured to serve 1 network disk:\n\n" + kServedHeader + ServedRow("D1", "1", ""), 0},
      {"SERVE with nothing served", OneNode, {"serve"}, "\nThis computer is not serving any network disks.\n\n", 1},
      {"SERVE without the server software",
       [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDSGetDiskCount", 0xE0010005, S_OK); }, {"serve"},
       "Error E0010005: The network disk server software is not started.\n", 5},
      {"SERVE on a named computer", [](Model& m) { OneNode(m); m.Add(u"NODEB"); }, {"nodeb", "serve"},
       "\nThis computer is not serving any network disks.\n\n", 1, {"IDurivivozu.MVyrConnect(nodeb, 0)"}},
      {"SERVE on a computer that cannot be reached", OneNode, {"nodez", "serve"}, kNoConnect, 1},
      {"SERVE name, found by the first query and shown once",
       [](Model& m) {
         OneNode(m);
         // The first query, with 1 as its last argument, finds this disk, so the second query with
         // 0 must not appear in the log. For a name that is not served, a later case expects both.
         _DISK_INFO d = Disk(2, 0x1D, u"D1", u"NODEB");
         d.ReadCount = 7;
         d.WriteCount = 3;
         d.ReadByteCount = 1536;
         // Byte counts are cut after two decimals and not rounded. 5 percent of 1048576 is
         // 52428.8, so 52429 is the smallest addition that shows as 1.05; one byte less would
         // print 1.04.
         d.WriteByteCount = 1048576 + 52429;
         m.nodes[u"NODEA"].disks = {d};
       },
       {"serve", "d1"}, kDiskShown, 0, {"MDSGetServiceStatus(d1, 1)"}, {"MDSGetServiceStatus(d1, 0)"}},
      {"SERVE name of a cluster resource's disk names the server's cluster",
       [](Model& m) {
         OneNode(m);
         // With these flags the number 2 is not shown; the output says "Offline or unknown" and
         // names the disk as a cluster resource.
         m.nodes[u"NODEA"].disks = {Disk(2, 0x60, u"D1")};
         // The path then begins with this name: \\CLUS\D1 where an ordinary disk of the node gives
         // \\NODEA\D1.
         m.nodes[u"NODEA"].served_cluster = u"CLUS";
       },
       {"serve", "d1"},
       "\nNetwork disk:      \\\\CLUS\\D1\nClient:            \nDisk number:       Offline or unknown\n"
       "Cluster resource:  Yes\nRead operations:   0\nBytes read:        0 bytes\nWrite operations:  0\n"
       "Bytes written:     0 bytes\n",
       0},
      {"SERVE name refused", [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDSGetServiceStatus", 0xE001000C, S_OK); },
       {"serve", "d1"}, "Error E001000C: Access denied; you do not have the correct security privileges.\n", 0x0C},
      {"SERVE name failing otherwise", [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDSGetServiceStatus", 0x57, S_OK); },
       {"serve", "d1"}, "Error 57: Command failed.\n", 0x57},
      {"SERVE name not served", OneNode, {"serve", "nothere"},
       "\nThe specified network disk is not being served by this computer.\n", 0x10,
       {"MDSGetServiceStatus(nothere, 1)", "MDSGetServiceStatus(nothere, 0)"}},
      {"SERVE d /DISK:0", OneNode, {"serve", "d", "/disk:0"}, "Error C0000001: Invalid disk number.\n", 1, {},
       {"MVyrConnect", "MDSStartService"}},
      {"SERVE d /DISK:-3", OneNode, {"serve", "d", "/disk:-3"}, "Error C0000001: Invalid disk number.\n", 1, {},
       {"MDSStartService"}},
      {"SERVE with a 24-character name", OneNode, {"serve", "ABCDEFGHIJKLMNOPQRSTUVWX", "/disk:1"},
       "Error C0000001: Name too long.\n", 1, {}, {"MDSStartService"}},
      {"SERVE d x1 (not a drive)", OneNode, {"serve", "d", "x1"}, "Error C0000001: Invalid drive letter.\n", 1},
      {"SERVE by disk number, 23-character name", OneNode, {"serve", "ABCDEFGHIJKLMNOPQRSTUVW", "/DISK:3"}, "", 0,
       {"NODEA IDiskServicesMgr.MDSStartService(-, 3, ABCDEFGHIJKLMNOPQRSTUVW, 0x0)"}},
      {"SERVE by drive letter",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].partitions[4] = {_PART_INFO{1, 'E', 0}}; }, {"serve", "d1", "e:"},
       "", 0, {"MDSStartService(E, 0, d1, 0x0)"}},
      {"SERVE name /DELETE", [](Model& m) { OneNode(m); m.nodes[u"NODEA"].disks = {Disk(1, 0x0D, u"D1")}; },
       {"serve", "d1", "/delete"}, "", 0, {"MDSStopService(0, d1, 0)"}},
      {"SERVE name /DELETE of a disk not served", OneNode, {"serve", "d1", "/d"},
       "Error E0010004: The disk is not being served.\n", 4},
      // Registered clients.
      {"REGISTER with no client: none may connect", OneNode, {"register"},
       "\nClients registered to connect to network disks served by this computer:  \n\n (none)\n", 0},
      {"REGISTER shows * as every client",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].clients = {u"NODEB", u"*"}; }, {"register"},
       "\nClients registered to connect to network disks served by this computer:  \n\n (all)\n NODEB\n", 0},
      {"REGISTER * warns that every client may now connect", OneNode, {"register", "*"},
       "Warning: All clients are now registered to connect to the network disks served by this computer.\n", 0,
       {"MDSEnableClientNode(*)"}},
      {"REGISTER lists the clients sorted", clients, {"reg"},
       "\nClients registered to connect to network disks served by this computer:  \n\n nodeb\n NODEC\n", 0},
      {"REGISTER a client, upper-cased", OneNode, {"register", "nodec"}, "", 0, {"MDSEnableClientNode(NODEC)"}},
      {"REGISTER a 16-character name", OneNode, {"register", "ABCDEFGHIJKLMNOP"}, "Error C0000001: Name too long.\n", 1,
       {}, {"MDSEnableClientNode"}},
      {"REGISTER fails", [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDSEnableClientNode", 0xE0010008, S_OK); },
       {"register", "x"}, "Error E0010008: Invalid client name.\n", 8},
      {"REGISTER /DELETE that empties the list warns that none may connect",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].clients = {u"NODEB"}; }, {"register", "nodeb", "/delete"},
       "Warning: No client is now registered to connect to the network disks served by this computer.\n", 0,
       {"MDSDisableClientNode(NODEB)"}},
      {"REGISTER /DELETE that leaves *",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].clients = {u"NODEB", u"*"}; }, {"register", "nodeb", "/delete"},
       "Warning: All clients are now registered to connect to the network disks served by this computer.\n", 0,
       {"MDSDisableClientNode(NODEB)"}},
      {"REGISTER /DELETE of another client", clients, {"register", "nodex", "/delete"},
       "Error E0010002: The computer is not on the list of registered clients.\n", 2},
      // The server driver answers a name it does not hold as a missing registry value.
      {"REGISTER /DELETE of a client not on an empty list: no warning",
       [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDSDisableClientNode", 0xC0000034, S_OK); },
       {"register", "nodex", "/delete"}, "Error C0000034: The computer is not on the list of registered clients.\n",
       0x34},
      {"REGISTER of a client that fails leaves no warning",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].clients = {u"*"}; m.Fail(u"NODEA", "MDSEnableClientNode", 0xE0010008, S_OK); },
       {"register", "x"}, "Error E0010008: Invalid client name.\n", 8},
      {"REGISTER /DELETE that leaves a client",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].clients = {u"NODEB", u"NODEC"}; }, {"register", "nodeb", "/delete"},
       "", 0, {"MDSDisableClientNode(NODEB)"}},
      // Connected disks.
      {"USE lists connections sorted, states 5 and 8 left out", used, {"use"},
       "\nThis computer is configured to connect to 3 network disks:\n\n" + kUsedHeader +
           Col("\\\\srva\\d1", 34) + Col("Failed", 15) + "\n" + UsedRow("\\\\srva\\Z", "Reconnecting", "10", "G") +
           UsedRow("\\\\SRVB\\d2", "Connected", "7", "EF"),
       0},
      {"USE with nothing connected", OneNode, {"use"},
       "\nThis computer is not configured to connect to any network disks.\n\n", 0},
      {"USE without the client software", [](Model& m) { OneNode(m); m.nodes[u"NODEA"].driver_mask = 2; }, {"use"},
       "Error E0010005: The network disk client software is not started.\n", 5},
      {"USE drive shows the connection", used, {"use", "e:"},
       "\nNetwork disk:      \\\\SRVB\\d2\nStatus:            Connected\nDisk number:       7\n"
       "Drive:             E:,F:\nCluster resource:  No\n",
       0, {"MDCGetServiceInfo(SRVB, d2)"}},
      {"USE path of no connection", used, {"use", "\\\\srv\\none"},
       "Error E0010010: Unable to get network disk information.\n", 0x10},
      {"USE drive of no connection", used, {"use", "q"}, "\nDrive Q: is not connected to a network disk.\n", 1},
      // The server's management answers for its disks at once.
      {"USE of a disk the server does not serve", [](Model& m) { OneNode(m); m.nodes[u"SRV"].driver_mask = 2; },
       {"use", "*", "\\\\srv\\d1"},
       "Error E0010010: Could not find network disk \\\\srv\\d1\nsrv does not serve a network disk of that name.\n",
       0x10, {}, {"MDCMountService"}},
      {"USE of a disk the server serves, not found by the mount",
       [](Model& m) {
         OneNode(m);
         // Because srv does serve D1, the refused mount prints one line only. In the case before,
         // srv serves nothing, so the program says so and never tries the mount; in StatusTables
         // no computer srv exists and a third wording appears.
         m.nodes[u"SRV"].disks = {Disk(1, 0x08, u"D1")};
         // S_OK lets the call itself succeed and puts the failure in the status it returns. The
         // case with status 0 and E_FAIL does the reverse, and the program then reports 80004005,
         // the result of the call.
         m.Fail(u"NODEA", "MDCMountService", 0xE0000010, S_OK);
       },
       {"use", "*", "\\\\srv\\d1"}, "Error E0000010: Could not find network disk \\\\srv\\d1\n", 0x10,
       {"MDCMountService"}},
      {"SERVE a name with a control character", OneNode, {"serve", "a\tb", "/disk:1"},
       "Error E001000A: Invalid network disk name.\n", 0x0A, {}, {"MDSStartService"}},
      // The path \\server\disk carries any other character: the client splits it at its third backslash.
      {"SERVE a name with a backslash and a slash", OneNode, {"serve", "a\\b/c", "/disk:1"}, "", 0,
       {"MDSStartService"}},
      {"HELP before a command word is no computer's name", OneNode, {"help", "serve"},
       zhk::ToUtf8(zhk::netdiskcmd::kUsage), 0, {}, {"MVyrConnect"}},
      {"USE e: \\\\srv\\d1 moves the new disk from F to E", mounting(Letter('F')), {"use", "e:", "\\\\srv\\d1"},
       "Network disk \\\\srv\\d1 connected to drive E.\n", 0,
       {"MVyrGetAvailableDrives(null, 0)", "MDCMountService(srv, d1, 0)", "MVyrRemapDrive(E:, F:, 0)"}},
      {"USE e: on the letter the disk got needs no move", mounting(Letter('E')), {"use", "E", "\\\\srv\\d1"},
       "Network disk \\\\srv\\d1 connected to drive E.\n", 0, {}, {"MVyrRemapDrive"}},
      {"USE f: while F is taken", mounting(Letter('G')), {"use", "f:", "\\\\srv\\d1"},
       "Error E0010007: Unable to map requested drive F: to \\\\srv\\d1.\nDrive letter may be in use.\n", 7, {},
       {"MDCMountService"}},
      {"USE e: whose move is refused disconnects again",
       [&](Model& m) { mounting(Letter('F'))(m); m.Fail(u"NODEA", "MVyrRemapDrive", 0x2000000C, S_OK); },
       {"use", "e:", "\\\\srv\\d1"},
       "Error 2000000C: Unable to map requested drive E: to \\\\srv\\d1.\nDrive letter may be in use.\n", 0x0C,
       {"MDCDismountService(srv, d1, 0)"}},
      {"USE e: whose move fails as a call disconnects again",
       [&](Model& m) { mounting(Letter('F'))(m); m.Fail(u"NODEA", "MVyrRemapDrive", 0, E_FAIL); },
       {"use", "e:", "\\\\srv\\d1"},
       "Error 80004005: Unable to map requested drive E: to \\\\srv\\d1.\nDrive letter may be in use.\n", 5,
       {"MDCDismountService(srv, d1, 0)"}},
      {"USE e: left on F when the disconnection fails",
       [&](Model& m) {
         // The disk arrives on F, the move to E is refused and so is the disconnection that should
         // undo the mount. The disk therefore stays usable on F, and the program prints a warning
         // in place of an error. Status and exit code come from the disconnection, E0010006 and 6,
         // not from the move, whose 2000000C would give 0x0C.
         mounting(Letter('F'))(m);
         m.Fail(u"NODEA", "MVyrRemapDrive", 0x2000000C, S_OK);
         m.Fail(u"NODEA", "MDCDismountService", 0xE0010006, S_OK);
       },
       {"use", "e:", "\\\\srv\\d1"},
       "Warning E0010006: Unable to use the requested drive E:.  Drive F: is mapped to \\\\srv\\d1\n", 6},
      {"USE e: left on F without IDurivivozu2",
       [&](Model& m) { mounting(Letter('F'))(m); m.missing_interfaces.insert("IDurivivozu2"); },
       {"use", "e:", "\\\\srv\\d1"},
       "Warning 80004002: Unable to use the requested drive E:.  Drive F: is mapped to \\\\srv\\d1\n", 2, {},
       {"MDCDismountService"}},
      {"USE e: for a disk that got no letter disconnects again", mounting(0), {"use", "e:", "\\\\srv\\d1"},
       "Error E0010007: Unable to map requested drive E: to \\\\srv\\d1.\nDrive letter may be in use.\n", 7,
       {"MDCDismountService(srv, d1, 0)"}, {"MVyrRemapDrive"}},
      {"USE * for a disk without a letter", mounting(0), {"use", "*", "\\\\srv\\d1"},
       "Network disk \\\\srv\\d1 connected as disk 5 (no drive letter assigned).\n", 0},
      {"USE * for a disk with a letter", mounting(Letter('G')), {"use", "*", "\\\\srv\\d1"},
       "Network disk \\\\srv\\d1 connected to drive G.\n", 0, {}, {"MVyrGetAvailableDrives"}},
      {"USE with a 24-character server", OneNode, {"use", "e:", "\\\\ABCDEFGHIJKLMNOPQRSTUVWX\\d"},
       "Error C0000001: Invalid network disk name.\n", 1, {}, {"MDCMountService"}},
      {"USE with a bad drive", OneNode, {"use", "ee", "\\\\srv\\d"}, "Error C0000001: Invalid drive letter.\n", 1},
      {"USE path /DELETE answered 6", [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDCDismountService", 6, S_OK); },
       {"use", "\\\\srv\\d1", "/delete"}, "Error 6: No such network disk \\\\srv\\d1\n", 6},
      {"USE path /DELETE fails", [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MDCDismountService", 0x57, S_OK); },
       {"use", "\\\\srv\\d1", "/delete"}, "Error 57: Unable to disconnect network disk \\\\srv\\d1.\n", 0x57},
      {"USE drive /DELETE", used, {"use", "g:", "/delete"}, "", 0, {"MDCDismountService(srva, Z, 0)"}},
      {"USE drive /DELETE of no connection", used, {"use", "q:", "/delete"},
       "Error C0000001: Unable to disconnect drive q:; network disk not found.\n", 1, {}, {"MDCDismountService"}},
      // Drive letters.
      {"DRIVES never lists A",
       [](Model& m) { OneNode(m); m.nodes[u"NODEA"].free_drives = 0x3FFFFFF & ~(Letter('B') | Letter('C')); },
       {"drives"}, "\nAvailable drive letters: DEFGHIJKLMNOPQRSTUVWXYZ\n\n", 0, {"MVyrGetAvailableDrives(null, 1)"}},
      {"DRIVES /CLUSTER off a cluster asks the node alone", OneNode, {"drives", "/cluster"},
       "\nAvailable drive letters: CDEFGHIJKLMNOPQRSTUVWXYZ\n\n", 0, {"MVyrGetAvailableDrives(null, 1)"}},
      {"DRIVES fails", [](Model& m) { OneNode(m); m.Fail(u"NODEA", "MVyrGetAvailableDrives", 0x21000042); },
       {"nodea", "drives"}, "Unable to list available drive letters. Error: 21000042\n", 1},
      // The front end.
      {"HELP", OneNode, {"help"}, zhk::ToUtf8(zhk::netdiskcmd::kUsage), 0, {}, {"MVyrConnect"}},
      {"/?", OneNode, {"/?"}, zhk::ToUtf8(zhk::netdiskcmd::kUsage), 0, {}, {"MVyrConnect"}},
      {"an unmatched line", OneNode, {"frobnicate"}, kInvalidSyntax, 5},
      {"MANAGE on the command line", OneNode, {"manage", "nodea"}, kInvalidSyntax, 5},
      {"an argument with a double quote", OneNode, {"serve", "a\"b"}, kInvalidSyntax, 5},
  };
  // The lambdas that capture by reference use `mounting`, which is still alive because the cases
  // run inside this function. Check uses non-fatal expectations, so one failing row does not hide
  // the others.
  for (const auto& c : cases) Check(c);
}

// Each row of the tables that turn a status into text.
TEST_F(NetDiskCmdTest, StatusTables) {
  // `method` is the call that is made to answer `status`, and `text` is what follows "Error
  // <status>: " on standard output, without the final newline.
  struct Row {
    const char* method;
    std::vector<std::string> args;
    ULONG status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010001, "The disk is being used; it has open files."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010003, "The disk is already being served."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010005, "The network disk server software is not started."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010006, "Invalid disk number."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010007, "Invalid drive letter."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE001000A, "Invalid network disk name."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE001000B, "No cluster name."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE001000C,
       "Access denied; you do not have the correct security privileges."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010010, "Network disk name not found."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010011, "The network disk name already exists."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0xE0010013, "Command failed."},
      {"MDSStartService", {"serve", "d1", "/disk:1"}, 0x80000010,
       "The disk is off line: it is a storage unit of a pool, or a virtual disk or snapshot whose pool is not bound "
       "or that has no drive letter. Serve a virtual disk or snapshot of a bound pool by its drive letter."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE0010004, "The disk is not being served."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE0010005, "The network disk server software is not started."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE0010006, "Invalid disk number."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE001000A, "Invalid network disk name."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE001000C,
       "Access denied; you do not have the correct security privileges."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE001000D, "This is not a cluster resource."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE001000F,
       "Failed to stop serving the network disk; a client is currently connected to it."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0xE0010010, "Network disk name not found."},
      {"MDSStopService", {"serve", "d1", "/delete"}, 0x21000031, "Command failed."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 5, "\\\\srv\\d1 is already mounted on a computer."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 85, "\\\\srv\\d1 is already mounted on a computer."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 0xC0000038, "\\\\srv\\d1 is already mounted on a computer."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 15, "Internal mount error."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 59,
       "Failed to connect to \\\\srv\\d1\nCheck that your computer is registered to connect to network disks on srv."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 1450,
       "Insufficient system resources to complete the operation."},
      // No computer srv answers the management service here: the disk may be missing, or the server.
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 0xE0000010,
       "Could not find network disk \\\\srv\\d1\nNo computer named srv answered, or it does not serve a network "
       "disk of that name."},
      // The client driver's refusals: not registered at the server, mounted by another computer.
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 0xC0000259,
       "Failed to connect to \\\\srv\\d1\nCheck that your computer is registered to connect to network disks on srv."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 0x80000011, "\\\\srv\\d1 is already mounted on a computer."},
      {"MDCMountService", {"use", "*", "\\\\srv\\d1"}, 21,
       "Unable to bring network disk \\\\srv\\d1 online.\nThe device is not ready."},
  };
  for (const auto& row : rows) {
    char hex[16];
    // Standard output shows the status in hexadecimal without leading zeros, so the decimal 1450
    // in the table is expected as "5AA" and 85 as "55". Eight digits and the terminator fit the
    // buffer.
    std::snprintf(hex, sizeof hex, "%X", unsigned(row.status));
    SCOPED_TRACE(std::string(row.method) + " " + hex);
    model_->Reset();
    OneNode(*model_);
    // The call succeeds and returns the status, so what is tested is the choice of text for that
    // status and not the handling of a failed call.
    model_->Fail(u"NODEA", row.method, row.status, S_OK);
    Result r = Run(row.args);
    EXPECT_EQ(r.out, "Error " + std::string(hex) + ": " + row.text + "\n");
    // The low byte of the status, or 1 where that byte is 0, since a failure must not exit like a
    // success. 1450 is 0x5AA, which gives 0xAA = 170.
    EXPECT_EQ(r.code, int(row.status & 0xFF) ? int(row.status & 0xFF) : 1);
    // Standard error carries the same status padded to eight digits: 5 appears there as
    // 0x00000005.
    EXPECT_NE(r.err.find(std::string("0x") + (std::string(8 - std::strlen(hex), '0') + hex)), std::string::npos) << r.err;
  }
}

// ---- a cluster of two members --------------------------------------------------------------------------------

TEST_F(NetDiskCmdTest, CommandsOnACluster) {
  // Four names come out of these records. NODEA's unnamed disk is left out, D1 appears once
  // although it is both a served disk and a resource, and OFFRES is added from the resources
  // because no member serves it. The resource \\SRV\OFF is of the connected type, so it belongs to
  // the USE list and not to this one.
  auto served = [](Model& m) {
    TwoMembers(m);
    m.nodes[u"NODEA"].disks = {Disk(1, 0x4D, u"D1"), Disk(9, 0x01, u"")};
    m.nodes[u"NODEB"].disks = {Disk(2, 0x5D, u"d2", u"NODEC"), Disk(3, 0x60, u"CONF")};
    m.resources = {Resource(u"OFFRES", u"ZHK Served Disk", 3), Resource(u"D1", u"ZHK Served Disk", 2),
                   Resource(u"\\\\SRV\\OFF", u"ZHK Connected Disk", 4)};
  };
  // NODEB keeps an empty list, so the two differ and REGISTER prints a warning and one list per
  // member.
  auto differing = [](Model& m) {
    TwoMembers(m);
    m.nodes[u"NODEA"].clients = {u"NODEX"};
  };
  // The same two names in a different order and case. These count as equal lists, so a single
  // sorted list is printed for the whole cluster and no warning.
  auto same = [](Model& m) {
    TwoMembers(m);
    m.nodes[u"NODEA"].clients = {u"NODEY", u"NODEX"};
    m.nodes[u"NODEB"].clients = {u"nodex", u"NODEY"};
  };
  // Adds one connection on each member to the served disks. Together with the offline resource
  // \\SRV\OFF this makes the 3 disks that USE counts, and drive H exists on the second member
  // only.
  auto used = [served](Model& m) {
    served(m);
    m.nodes[u"NODEA"].connections = {Connection(u"SRV", u"d1", 6, 3, Letter('E'))};
    m.nodes[u"NODEB"].connections = {Connection(u"ALPHA", u"d9", 7, 3, Letter('H'))};
  };
  // "#2 NODEA" and "#3 NODEB" in the log name the object that took the call. Object 1 reads the
  // member list, then each member gets its own, in the order of the list. The numbers start again
  // for each case because Check resets the model, so a change in how many objects the program
  // creates shows up in these rows.
  const std::vector<Case> cases = {
      {"SERVE gathers the members' disks and the offline resources", served, {"cluster1", "serve"},
       "\nThis cluster is configured to serve 4 network disks:\n\n" + kServedHeader + ServedRow("CONF", "3", "") +
           ServedRow("D1", "1", "") + ServedRow("d2", "2", "NODEC") + UnknownRow("OFFRES", ""),
       0,
       {"#2 NODEA IDiskServicesMgr.MDSGetDiskCount()", "#3 NODEB IDiskServicesMgr.MDSGetDiskCount()",
        "IDurivivozu2.MVyrGetClusterResourceInfo(null, ZHK Served Disk, 0)"}},
      // A served disk's name has up to 24 characters: an offline resource's is listed whole, and one
      // longer than the record holds is cut between characters.
      {"SERVE lists offline resources' names whole",
       [](Model& m) {
         TwoMembers(m);
         // The names have 24, 24 and 25 UTF-16 units, the emoji taking two. The first two fit the
         // 24 units of the record. Cutting the third at 24 would keep half of the emoji, so it is
         // dropped whole and 23 letters remain. The expected second row is padded as 24 letters,
         // then its last two are replaced, because the program's column counts the emoji as two.
         m.resources = {Resource(u"ABCDEFGHIJKLMNOPQRSTUVWX", u"ZHK Served Disk", 4),
                        Resource(std::u16string(22, u'b') + u"\U0001F600", u"ZHK Served Disk", 4),
                        Resource(std::u16string(23, u'c') + u"\U0001F600", u"ZHK Served Disk", 4)};
       },
       {"cluster1", "serve"},
       "\nThis cluster is configured to serve 3 network disks:\n\n" + kServedHeader +
           UnknownRow("ABCDEFGHIJKLMNOPQRSTUVWX", "") + UnknownRow(std::string(24, 'b'), "").replace(22, 2, "\U0001F600") +
           UnknownRow(std::string(23, 'c'), ""),
       0},
      {"SERVE where no member answers prints the first failure",
       [](Model& m) {
         TwoMembers(m);
         // The members fail with different statuses to show which one is reported: the first,
         // E0010005. With no member answering, the cluster's resources are not asked for either.
         m.Fail(u"NODEA", "MDSGetDiskCount", 0xE0010005, S_OK);
         m.Fail(u"NODEB", "MDSGetDiskCount", 0xE001000C, S_OK);
       },
       {"cluster1", "serve"}, "Error E0010005: The network disk server software is not started.\n", 5, {},
       {"MVyrGetClusterResourceInfo"}},
      {"SERVE with nothing served", TwoMembers, {"cluster1", "serve"},
       "\nThis cluster is not serving any network disks.\n\n", 1},
      {"SERVE name found on the second member", served, {"cluster1", "serve", "d2"},
       "\nNetwork disk:      \\\\CLUSTER1\\d2\nClient:            NODEC\nDisk number:       2\n"
       "Cluster resource:  Yes\nOwner:             NODEB\nRead operations:   0\nBytes read:        0 bytes\n"
       "Write operations:  0\nBytes written:     0 bytes\n",
       0},
      {"SERVE name of an offline resource", served, {"cluster1", "serve", "offres"},
       "\nNetwork disk:      \\\\CLUSTER1\\OFFRES\nClient:            \nDisk number:       Offline or unknown\n"
       "Cluster resource:  Yes\nOwner:             NODEB\n",
       0},
      {"SERVE name unknown", served, {"cluster1", "serve", "nothere"},
       "\nThe specified network disk is not being served by this cluster.\n", 0x10},
      {"SERVE name drive serves on the first member that can", 
       [](Model& m) { TwoMembers(m); m.nodes[u"NODEB"].partitions[4] = {_PART_INFO{1, 'G', 0}}; },
       {"cluster1", "serve", "d5", "g"}, "", 0,
       {"#2 NODEA IDiskServicesMgr.MDSStartService(G, 0, d5, 0x40)", "#3 NODEB IDiskServicesMgr.MDSStartService(G, 0, d5, 0x40)"}},
      {"SERVE name drive whose resource does not start says why, and tries no other member",
       [](Model& m) {
         TwoMembers(m);
         // In the case before, NODEA also fails, but no resource d5 exists, so NODEB is tried and
         // serves the disk. Here the resource exists after the failure, which means the name is
         // taken in the cluster; the program stops and reports NODEA's status.
         m.Fail(u"NODEA", "MDSStartService", 0xE0010005);
         m.resources = {Resource(u"d5", u"ZHK Served Disk", 4)};  // what the failed try left
       },
       {"cluster1", "serve", "d5", "g"}, "Error E0010005: The network disk server software is not started.\n", 5,
       {"#2 NODEA IDiskServicesMgr.MDSStartService(G, 0, d5, 0x40)"}, {"NODEB IDiskServicesMgr.MDSStartService"}},
      {"SERVE name /DISK on a cluster", TwoMembers, {"cluster1", "serve", "d5", "/disk:2"},
       "Error C0000001: Invalid drive letter.\n", 1, {}, {"MDSStartService"}},
      {"SERVE name /DELETE with a client connected", served, {"cluster1", "serve", "d2", "/delete"},
       "Error E001000F: Failed to stop serving the network disk; a client is currently connected to it.\n", 15, {},
       {"MDSStopService"}},
      {"SERVE name /DELETE on the member that serves it", served, {"cluster1", "serve", "d1", "/delete"}, "", 0,
       {"#2 NODEA IDiskServicesMgr.MDSStopService(0, d1, 0)"}, {"NODEB IDiskServicesMgr.MDSStopService"}},
      // A served disk whose resource never came online is served by no member: its resource goes.
      {"SERVE name /DELETE of a resource that serves nowhere", served, {"cluster1", "serve", "offres", "/delete"}, "",
       0, {"#2 NODEA IDiskServicesMgr.MDSStopService(0, offres, 0)"}},
      {"SERVE name /DELETE of a name the cluster does not know", served, {"cluster1", "serve", "nothere", "/delete"},
       "Error E0010010: Network disk name not found.\n", 0x10, {}, {"MDSStopService"}},
      {"REGISTER with lists that differ", differing, {"cluster1", "register"},
       "\nWarning: The lists of registered clients differ on one or more cluster members.\n"
       "\nClients registered to connect to network disks owned by member NODEA:  \n\n NODEX\n"
       "\nClients registered to connect to network disks owned by member NODEB:  \n\n (none)\n",
       0},
      {"REGISTER with the same lists", same, {"cluster1", "register"},
       "\nClients registered to connect to network disks served by this cluster:\n\n NODEX\n NODEY\n", 0},
      {"REGISTER with a member that cannot read its list",
       [&](Model& m) { same(m); m.Fail(u"NODEB", "MDSGetEnabledClientCount", 0xE001000C, S_OK); },
       {"cluster1", "register"},
       "\nWarning: The lists of registered clients differ on one or more cluster members.\n"
       "\nClients registered to connect to network disks owned by member NODEA:  \n\n NODEX\n NODEY\n"
       "The following errors occurred on cluster member NODEB:\n"
       "Error E001000C: Access denied; you do not have the correct security privileges.\n",
       0x0C},
      {"REGISTER a client on every member", TwoMembers, {"cluster1", "register", "nodez"}, "", 0,
       {"#2 NODEA IDiskServicesMgr.MDSEnableClientNode(NODEZ)", "#3 NODEB IDiskServicesMgr.MDSEnableClientNode(NODEZ)"}},
      {"REGISTER a client that one member refuses",
       [](Model& m) { TwoMembers(m); m.Fail(u"NODEA", "MDSEnableClientNode", 0xE0010005, S_OK); },
       {"cluster1", "register", "nodez"},
       "The following errors occurred on cluster member NODEA:\n"
       "Error E0010005: The network disk server software is not started.\n",
       5, {"#3 NODEB IDiskServicesMgr.MDSEnableClientNode(NODEZ)"}},
      {"REGISTER /DELETE on every member, emptying the lists",
       [](Model& m) {
         TwoMembers(m);
         // The name has to go from both lists before they are empty. The warning is expected once
         // and not once per member.
         m.nodes[u"NODEA"].clients = {u"NODEX"};
         m.nodes[u"NODEB"].clients = {u"NODEX"};
       },
       {"cluster1", "register", "nodex", "/delete"},
       "Warning: No client is now registered to connect to the network disks served by this computer.\n", 0},
      // Connected disks.
      {"USE gathers the members' connections and the offline resources", used, {"cluster1", "use"},
       "\nThis cluster is configured to connect to 3 network disks:\n\n" + kUsedHeader +
           UsedRow("\\\\ALPHA\\d9", "Connected", "7", "H") + UsedRow("\\\\SRV\\d1", "Connected", "6", "E") +
           Col("\\\\SRV\\OFF", 34) + Col("Offline", 15) + "\n",
       0},
      {"USE with nothing connected", TwoMembers, {"cluster1", "use"},
       "\nThis cluster is not configured to connect to any network disks.\n\n", 0},
      {"USE drive found on the second member", used, {"cluster1", "use", "h:"},
       "\nNetwork disk:      \\\\ALPHA\\d9\nStatus:            Connected\nDisk number:       7\n"
       "Drive:             H:\nCluster resource:  Yes\nOwner:             NODEB\n",
       0},
      {"USE drive on no member", used, {"cluster1", "use", "q:"},
       "\nThe specified network disk is not being served by this cluster.\n", 1},
      {"USE * reads the disk number back", TwoMembers, {"cluster1", "use", "*", "\\\\srv\\d1"},
       "Network disk \\\\srv\\d1 connected as disk 5 (no drive letter assigned).\n", 0,
       {"#2 NODEA IDiskServicesMgr.MDCMountService(srv, d1, 0)", "#2 NODEA IDiskServicesMgr.MDCGetServiceInfo(srv, d1)"}},
      {"USE e: with E free on every member",
       [](Model& m) { TwoMembers(m); m.nodes[u"NODEA"].mount_drive_map = Letter('F'); },
       {"cluster1", "use", "e:", "\\\\srv\\d1"}, "Network disk \\\\srv\\d1 connected to drive E.\n", 0,
       {"#2 NODEA IDurivivozu2.MVyrRemapDrive(E:, F:, 0)"}},
      {"USE e: with E taken on one member",
       [](Model& m) { TwoMembers(m); m.nodes[u"NODEB"].free_drives &= ~Letter('E'); },
       {"cluster1", "use", "e:", "\\\\srv\\d1"},
       "Error E0010007: Unable to map requested drive E: to \\\\srv\\d1.\nDrive letter may be in use.\n", 7, {},
       {"MDCMountService"}},
      {"USE e: with no letter free on the members", [](Model& m) { TwoMembers(m); m.nodes[u"NODEB"].free_drives = 0; },
       {"cluster1", "use", "e:", "\\\\srv\\d1"},
       "Error E0010007: Unable to map requested drive E: to \\\\srv\\d1.\nDrive letter is not available on all "
       "cluster members.\n",
       0xFF},
      {"USE tries the next member when the first refuses",
       [](Model& m) { TwoMembers(m); m.Fail(u"NODEA", "MDCMountService", 0xE0000010, S_OK); },
       {"cluster1", "use", "*", "\\\\srv\\d1"},
       "Network disk \\\\srv\\d1 connected as disk 5 (no drive letter assigned).\n", 0,
       {"#3 NODEB IDiskServicesMgr.MDCMountService(srv, d1, 0)"}},
      {"USE whose resource does not connect says why, and tries no other member",
       [](Model& m) {
         TwoMembers(m);
         // The same refusal as in the case before, where NODEB is tried next and connects the
         // disk. The difference is the resource below: once it exists, trying another member is
         // ruled out and the first refusal is printed with exit code 0x10.
         m.Fail(u"NODEA", "MDCMountService", 0xE0000010, S_OK);
         m.resources = {Resource(u"\\\\srv\\d1", u"ZHK Connected Disk", 4)};  // what the failed try left
       },
       {"cluster1", "use", "*", "\\\\srv\\d1"}, 
       "Error E0000010: Could not find network disk \\\\srv\\d1\nNo computer named srv answered, or it does not "
       "serve a network disk of that name.\n",
       0x10,
       {"#2 NODEA IDiskServicesMgr.MDCMountService(srv, d1, 0)"}, {"NODEB IDiskServicesMgr.MDCMountService"}},
      {"USE /DELETE on the member that has the disk", used, {"cluster1", "use", "h", "/delete"}, "", 0,
       {"#3 NODEB IDiskServicesMgr.MDCDismountService(ALPHA, d9, 0)"}},
      {"USE path /DELETE on no member goes to the current one", used, {"cluster1", "use", "\\\\srv\\off", "/delete"},
       "Error E0010010: Unable to disconnect network disk \\\\srv\\off.\n", 0x10,
       {"#2 NODEA IDiskServicesMgr.MDCDismountService(srv, off, 0)"}},
      {"DRIVES /CLUSTER asks for the letters free on every member",
       [](Model& m) { TwoMembers(m); m.nodes[u"NODEB"].free_drives = Letter('E') | Letter('Q'); },
       {"cluster1", "drives", "/cluster"}, "\nAvailable drive letters: EQ\n\n", 0, {"MVyrGetAvailableDrives(null, 0)"}},
      {"DRIVES asks the member named, alone", TwoMembers, {"nodeb", "drives"},
       "\nAvailable drive letters: CDEFGHIJKLMNOPQRSTUVWXYZ\n\n", 0,
       {"#3 NODEB IDurivivozu.MVyrGetAvailableDrives(null, 1)"}},
      {"a cluster whose members cannot be reached",
       [](Model& m) { TwoMembers(m); m.Fail(u"NODEB", "MVyrConnect", 0x21000031); m.Fail(u"NODEA", "MVyrConnect", 0x21000031); },
       {"cluster1", "serve"}, kNoConnect, 1},
  };
  // Check expects no live objects here too, which for a cluster covers the object that read the
  // members as well as one per member.
  for (const auto& c : cases) Check(c);
}

// A cluster member managed on a computer without the cluster library: the tools message, then the
// connection failure. (A death test of its own process: the library's presence is asked once per process.)
TEST_F(NetDiskCmdTest, ClusterWithoutClusterTools) {
  // In this style googletest starts the test program again and runs this test from its beginning
  // in the child, so the library's presence is asked for the first time there. Forking alone would
  // pass on whatever answer this process already holds.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child as well, since it stands before the death test statement; the child's own
  // model is the one the command sees.
  TwoMembers(*model_);
  // The folder is created and ZHK_MODULE_DIR changed only in the child, so the other tests of this
  // process still find the cluster library. The child leaves through _exit, with 0 only when
  // output, exit code, live objects and log are all as expected, and prints them to standard error
  // otherwise.
  const std::string no_modules = (dir_ / "no_modules").string();
  EXPECT_EXIT(
      {
        std::filesystem::create_directories(no_modules);
        setenv("ZHK_MODULE_DIR", no_modules.c_str(), 1);
        Result r = Run({"cluster1", "serve"});
        bool ok = r.code == 1 &&
                  r.out == "\nYou must install the Microsoft Cluster administration tools\nbefore managing this "
                           "machine.\n\nError connecting to specified computer.\n Error: 8000FFFF\n" &&
                  model_->objects_live == 0 && r.calls.find("MDSGetDiskCount") == std::string::npos;
        if (!ok) std::fprintf(stderr, "%d\n%s\n%s", r.code, r.out.c_str(), r.calls.c_str());
        // The death test's process ran SetUp in a folder of its own, which no TearDown removes.
        std::filesystem::remove_all(dir_);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// MANAGE opens one session per member of a cluster; naming a member or the cluster afterwards reuses
// them, and a node outside the cluster replaces them.
TEST_F(NetDiskCmdTest, ManageKeepsMemberSessions) {
  TwoMembers(*model_);
  model_->Add(u"NODEC");
  // No arguments, so the program prompts and takes these lines from its input. Naming nodeb
  // selects the whole cluster, because it is a member, and CLUSTER1 matches cluster1 whatever the
  // case. A bare "manage" repeats what is being managed, here nodec.
  Result r = Run({}, "manage cluster1\nmanage nodeb\nmanage CLUSTER1\nserve\nmanage nodec\nmanage\nmanage /local\nexit\n");
  const std::string members = "Cluster members: " + Col("NODEA", 17) + Col("NODEB", 17) + "\n";
  // The input comes from a file and is not echoed, so the text after each prompt is the command's
  // output. The last prompt has nothing behind it, as "exit" prints nothing.
  EXPECT_EQ(r.out,
            "\nZHK Storage Software network disk command-line tool\nCopyright (C) Korvane. All rights reserved.\n"
            "NetDiskCmd>\nManaging cluster CLUSTER1\n" + members +
            "NetDiskCmd>\nManaging cluster CLUSTER1\n" + members +
            "NetDiskCmd>\nManaging cluster CLUSTER1\n" + members +
            "NetDiskCmd>\nThis cluster is not serving any network disks.\n\n"
            "NetDiskCmd>\nManaging node nodec\n"
            "NetDiskCmd>\nManaging node nodec\n"
            "NetDiskCmd>\nManaging local node.\nNetDiskCmd>");
  EXPECT_EQ(r.code, 0);
  // One object to read the members, one per member, one for NODEC; nothing made twice.
  EXPECT_EQ(model_->objects_made, 4) << r.calls;
  EXPECT_EQ(model_->objects_live, 0);
  size_t connects = 0;
  // Each search starts one character after the last match, so every occurrence is counted. Four
  // connections for four objects show that no session was connected twice, and that "manage
  // /local" needed neither a new object nor a connection.
  for (size_t at = r.calls.find("MVyrConnect"); at != std::string::npos; at = r.calls.find("MVyrConnect", at + 1)) ++connects;
  EXPECT_EQ(connects, 4u) << r.calls;
}

TEST_F(NetDiskCmdTest, ManageAtThePrompt) {
  OneNode(*model_);
  // A computer name together with /local is refused as bad syntax. The unreachable nodez prints
  // the connection error without ending the session, and the empty line only brings the next
  // prompt, which is why two prompts stand side by side at the end.
  Result r = Run({}, "manage\nmanage nodea /local\nmanage nodez\n\nquit\n");
  EXPECT_EQ(r.out,
            "\nZHK Storage Software network disk command-line tool\nCopyright (C) Korvane. All rights reserved.\n"
            "NetDiskCmd>\nManaging local node.\n"
            "NetDiskCmd>Invalid syntax\n\n"
            "NetDiskCmd>Error connecting to specified computer.\n Error: 21000031\n"
            "NetDiskCmd>NetDiskCmd>");
  // Leaving the prompt gives 0 even though two of its commands failed, whereas the same connection
  // failure on the command line exits with 1.
  EXPECT_EQ(r.code, 0);
}

// A node whose management service stops while the prompt's session is open: the next command says
// that the computer cannot be reached, as a new connection does, and not what the lost calls answer.
TEST_F(NetDiskCmdTest, ANodeThatStopsUnderAnOpenSession) {
  OneNode(*model_);
  model_->Fail(u"NODEA", "MVyrGetErrorString", 1722);
  // The last argument lets one call through before the failures begin. The first "serve" therefore
  // connects and counts the disks normally, and the second meets a node that no longer answers.
  model_->Fail(u"NODEA", "MVyrConnect", 1722, E_UNEXPECTED, 1);
  model_->Fail(u"NODEA", "MDSGetDiskCount", 1722, E_UNEXPECTED, 1);
  Result r = Run({}, "serve\nserve\nquit\n");
  // 1722 is 0x6BA, which the connection error prints with eight digits as 000006BA. The lost count
  // must not show up as a failed SERVE or as an empty list.
  EXPECT_EQ(r.out,
            "\nZHK Storage Software network disk command-line tool\nCopyright (C) Korvane. All rights reserved.\n"
            "NetDiskCmd>\nThis computer is not serving any network disks.\n\n"
            "NetDiskCmd>Error connecting to specified computer.\n Error: 000006BA\n"
            "NetDiskCmd>");
  EXPECT_EQ(r.code, 0);
}

// ---- helpers ------------------------------------------------------------------------------------------------

TEST(NetDiskPath, Table) {
  // 23 characters is the longest server or disk name accepted; the rows add one character on
  // either side to find the limit.
  const std::u16string s23(23, u's'), d23(23, u'd');
  struct Row {
    std::u16string text;
    bool ok;
    std::u16string server, disk;
  };
  // The longest valid path has 2 + 23 + 1 + 23 = 49 characters. Rejected rows leave `server` and
  // `disk` empty, since the outputs are compared only when the path is accepted.
  const std::vector<Row> rows = {
      {u"\\\\srv\\d1", true, u"srv", u"d1"},
      {u"\\\\" + s23 + u"\\" + d23, true, s23, d23},
      {u"\\\\\\srv\\d1", false},                      // three leading backslashes
      {u"\\\\srv\\", false},                          // empty disk part
      {u"\\\\srv", false},                            // no disk part at all
      {u"\\\\" + s23 + u"s\\d", false},               // 24-character server
      {u"\\\\s\\" + d23 + u"d", false},               // 24-character disk
      {u"\\\\" + s23 + u"\\" + d23 + u"dd", false},   // 51 characters
      {u"\\\\" + s23 + u"\\" + d23 + u"ddd", false},  // 52 characters
      {u"\\srv\\d1", false},
      {u"srv\\d1", false},
      {u"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zhk::ToUtf8(row.text));
    // The outputs start with values no row expects, so a parser that returns true without writing
    // them is caught.
    std::u16string server = u"x", disk = u"y";
    EXPECT_EQ(zhk::netdiskcmd::ParseNetDiskPath(row.text.c_str(), &server, &disk), row.ok);
    if (row.ok) {
      EXPECT_EQ(server, row.server);
      EXPECT_EQ(disk, row.disk);
    }
  }
  // With a null path the answer must come before either output pointer is used, as both are null
  // as well.
  EXPECT_FALSE(zhk::netdiskcmd::ParseNetDiskPath(nullptr, nullptr, nullptr));
}

// Sends descriptor 1 to a temporary file from construction until Take, for tests that call a
// printing function directly and not through Run. Take must be called once: it is what restores
// standard output, as there is no destructor to do it. A second capture has to start after the
// first one's Take, or it would save the first one's file as the original output.
class CapturedOutput {
 public:
  CapturedOutput() {
    // mkstemp replaces the X characters in place with the name it chose, so this has to be a
    // writable array, and `path_` is copied from it after the call.
    char name[] = "/tmp/zhk-netdiskcmd-out-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // Empties the buffer into the real output first, so earlier text of the test run does not end
    // up in the file.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  std::string Take() {
    // Restores standard output before reading, so that a failing expectation afterwards is printed
    // where it can be seen. The file is removed once its text is held in memory.
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
    std::string text = ReadFile(path_);
    unlink(path_.c_str());
    return text;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

TEST(ByteCount, Table) {
  // The program's entry is not run here, so the table of texts that the print functions use is
  // installed by hand.
  zhk::cli::SetTextTable(zhk::netdiskcmd::kNetDiskTexts, zhk::netdiskcmd::kNetDiskTextCount);
  // Below 1024 the count is a whole number of bytes; from there on it is divided into the largest
  // unit that fits and cut to two decimals. 1048575 / 1024 is 1023.999, shown as 1023.99. TB is
  // the last unit, so 2048.5 TB keeps it, and the largest 64-bit value, just under 2^24 TB, shows
  // as 16777215.99.
  const std::vector<std::pair<ULONGLONG, std::string>> rows = {
      {0, "0 bytes\n"},
      {1023, "1023 bytes\n"},
      {1024, "1.00 KB\n"},
      {1536, "1.50 KB\n"},
      {1048575, "1023.99 KB\n"},
      {1048576 + 52429, "1.05 MB\n"},
      {(1ull << 30) * 3 + (1ull << 30) / 4, "3.25 GB\n"},
      {1ull << 40, "1.00 TB\n"},
      {(1ull << 40) * 2048 + (1ull << 40) / 2, "2048.50 TB\n"},
      {~0ull, "16777215.99 TB\n"},
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(bytes);
    // A new capture for each row, because Take ends the one it is called on.
    CapturedOutput out;
    zhk::netdiskcmd::PrintByteCount(bytes);
    EXPECT_EQ(out.Take(), text);
  }
}

TEST(DriveArguments, Table) {
  using zhk::netdiskcmd::ParseDriveLetter;
  // Accepts one letter in either case, with or without a single colon, and returns it in upper
  // case.
  EXPECT_EQ(ParseDriveLetter(u"e"), u'E');
  EXPECT_EQ(ParseDriveLetter(u"E:"), u'E');
  EXPECT_EQ(ParseDriveLetter(u"z:"), u'Z');
  // 0 means that the text is no drive letter. That includes "*", which the USE command accepts in
  // the place of a drive but which names none.
  for (const char16_t* bad : {u"", u"ee", u"e:x", u"1", u":", u"*", u"e::"}) EXPECT_EQ(ParseDriveLetter(bad), 0);
  EXPECT_EQ(ParseDriveLetter(nullptr), 0);
  // The letters come out in alphabetical order from the lowest bit up: bits 0, 4 and 25 give
  // "AEZ".
  EXPECT_EQ(zhk::netdiskcmd::DriveLettersFromMask(Letter('A') | Letter('E') | Letter('Z')), u"AEZ");
  // Bits 26 to 31 lie beyond Z and must be ignored, not turned into the characters that follow it.
  EXPECT_EQ(zhk::netdiskcmd::DriveLettersFromMask(0xFC000000), u"");
}

TEST(SystemError, PrintsTheSystemsTextOrNothing) {
  zhk::cli::SetTextTable(zhk::netdiskcmd::kNetDiskTexts, zhk::netdiskcmd::kNetDiskTextCount);
  CapturedOutput known;
  zhk::netdiskcmd::PrintSystemError(5);
  // The system's text for the code, followed by exactly one newline.
  EXPECT_EQ(known.Take(), "Access is denied.\n");
  CapturedOutput unknown;
  // A status the system has no text for prints nothing at all, not even an empty line, so the
  // caller's output is not disturbed.
  zhk::netdiskcmd::PrintSystemError(0xE0010001);
  EXPECT_EQ(unknown.Take(), "");
}

}  // namespace
