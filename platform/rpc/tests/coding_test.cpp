/*
 * Checks the layers beneath the stubs without a connection: byte coding, frame headers, binding
 * strings, endpoint names and the table of remote nodes. The coding tests write with Encoder into
 * a vector and read back with Decoder, which on failure keeps an error text naming the field and a
 * fault code. The binding and endpoint tests concentrate on names that could turn into a path or
 * an ssh option. The NodeTableFiles tests work on real files under a temporary root and reach it
 * through environment variables, which belong to the whole process, so they must not run
 * concurrently within one process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "rpc/client.h"
#include "rpc/coding.h"
#include "rpc/endpoint.h"
#include "rpc/frame.h"

namespace zhk::rpc {
namespace {

// Every byte of the three integers differs, so any swap shows. A string is a 32-bit count of
// UTF-16 units, not bytes, followed by the units without a terminator: two units give the count 2
// and four bytes.
TEST(Coding, LittleEndianBytes) {
  std::vector<uint8_t> v;
  Encoder e(&v);
  e.PutU16(0x0102);
  e.PutU32(0x03040506);
  e.PutU64(0x0708090A0B0C0D0E);
  e.PutString(u"A\u00E9");
  const std::vector<uint8_t> want = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                                     0x09, 0x08, 0x07, 2, 0, 0, 0, 'A', 0, 0xE9, 0};
  EXPECT_EQ(v, want);
}

// Every cut of a valid sequence fails, names the field, and never reads past the limit.
TEST(Coding, EveryTruncationFailsAndNamesTheField) {
  std::vector<uint8_t> v;
  Encoder e(&v);
  e.PutU8(1);
  e.PutU16(2);
  e.PutU32(3);
  e.PutU64(4);
  e.PutString(u"name");
  // A list by hand: the count 2, then the elements 7 and 8. The whole sequence is 39 bytes long.
  e.PutU32(2);
  e.PutU32(7);
  e.PutU32(8);
  auto decode = [](const uint8_t* p, size_t n, std::string* error) {
    Decoder d(p, n);
    uint8_t a;
    uint16_t b;
    uint32_t c, count, x;
    uint64_t q;
    std::u16string s;
    // The && chain mirrors the order of the Put calls and stops at the first failure, so the error
    // names the field where input ran out.
    bool ok = d.GetU8("a", &a) && d.GetU16("b", &b) && d.GetU32("c", &c) && d.GetU64("q", &q) &&
              d.GetString("s", 16, &s) && d.GetCount("list", 4, 4, &count) && d.GetU32("list", &x) &&
              d.GetU32("list", &x) && d.Finish();
    *error = d.error();
    return ok;
  };
  std::string error;
  ASSERT_TRUE(decode(v.data(), v.size(), &error)) << error;
  // Covers lengths 0 to 38. At 35 the count of the list is whole but only 4 of its 8 element bytes
  // are left, which GetCount can already refuse.
  for (size_t n = 0; n < v.size(); ++n) {
    std::vector<uint8_t> cut(v.begin(), v.begin() + n);  // exact-size copy: ASan sees any over-read
    EXPECT_FALSE(decode(cut.data(), cut.size(), &error)) << n;
    EXPECT_NE(error.find("short input"), std::string::npos) << error;
  }
  std::vector<uint8_t> longer = v;
  longer.push_back(0);
  EXPECT_FALSE(decode(longer.data(), longer.size(), &error));
  // All fields decode here; it is Finish that objects, so the error names the frame and not a
  // field.
  EXPECT_EQ(error, "frame: trailing bytes");
}

TEST(Coding, CapsPresenceAndNulAreChecked) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* expect;
    uint32_t fault;
  };
  // The cap passed below is 4 units. Five units break it, while a NUL or missing bytes are bad
  // data. The 0xFFFFFFFF case has no text after the count and must still report the cap, so the
  // cap is tested before the remaining length; doubling that count in 32 bits would also wrap.
  const Case cases[] = {
      {{5, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0}, "s: string too long", Decoder::kBadBound},
      {{2, 0, 0, 0, 'a', 0, 0, 0}, "s: NUL inside string", Decoder::kBadData},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "s: string too long", Decoder::kBadBound},
      {{3, 0, 0, 0, 'a', 0}, "s: short input", Decoder::kBadData},
  };
  for (const Case& c : cases) {
    Decoder d(c.bytes.data(), c.bytes.size());
    std::u16string s;
    EXPECT_FALSE(d.GetString("s", 4, &s));
    EXPECT_EQ(d.error(), c.expect);
    EXPECT_EQ(d.fault(), c.fault);
  }
  uint8_t two = 2;
  Decoder p(&two, 1);
  bool present;
  EXPECT_FALSE(p.GetPresence("ptr", &present));
  EXPECT_EQ(p.error(), "ptr: bad presence byte");
  // A count larger than the cap, and one whose elements cannot fit in what is left.
  uint8_t big[] = {9, 0, 0, 0};
  // Nine elements exceed the cap of 8, which is a bound fault even though their bytes are missing
  // too.
  Decoder c1(big, sizeof big);
  uint32_t n;
  EXPECT_FALSE(c1.GetCount("arr", 8, 1, &n));
  EXPECT_EQ(c1.fault(), Decoder::kBadBound);
  // Nine is within the cap of 100, but nine elements of 40 bytes need 360 and none are left.
  // Refusing at the count keeps a caller from making room for elements that cannot come.
  Decoder c2(big, sizeof big);
  EXPECT_FALSE(c2.GetCount("arr", 100, 40, &n));
  EXPECT_EQ(c2.error(), "arr: short input");
}

TEST(Frame, HeaderFaults) {
  FrameHeader h;
  h.operation = 7;
  h.call_id = 9;
  h.length = 12;
  uint8_t raw[kFrameHeaderSize];
  EncodeFrameHeader(h, raw);
  FrameHeader out;
  std::string why;
  ASSERT_EQ(DecodeFrameHeader(raw, &out, &why), RPC_S_OK);
  EXPECT_EQ(out.operation, 7u);
  EXPECT_EQ(out.call_id, 9u);
  EXPECT_EQ(out.length, 12u);
  struct Case {
    size_t offset;
    uint8_t value;
    const char* field;
  };
  // Each case spoils one byte of a valid header, so only the named field can be the reason for the
  // refusal.
  for (const Case& c : {Case{0, 'X', "magic"}, Case{4, 2, "version"}, Case{6, 9, "kind"}, Case{19, 0x7F, "length"}}) {
    uint8_t bad[kFrameHeaderSize];
    std::memcpy(bad, raw, sizeof bad);
    bad[c.offset] = c.value;
    EXPECT_EQ(DecodeFrameHeader(bad, &out, &why), RPC_S_PROTOCOL_ERROR);
    // rfind with position 0 matches only at the start: the message has to begin with the field's
    // name.
    EXPECT_EQ(why.rfind(c.field, 0), 0u) << why;
  }
  RPC_STATUS code;
  // A fault's code and text must survive the round trip; why is overwritten with the decoded text.
  ASSERT_TRUE(DecodeFault(EncodeFault(RPC_S_SERVER_TOO_BUSY, "limit"), &code, &why));
  EXPECT_EQ(code, RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(why, "limit");
}

TEST(StringBinding, ComposeAndParse) {
  RPC_WSTR s = nullptr;
  // Compose allocates the string, and RpcStringFreeW below releases it and sets the pointer to
  // null.
  ASSERT_EQ(RpcStringBindingComposeW(nullptr, u"ncacn_np", u"NODEA", u"\\pipe\\vyrmgr_rpc_namedpipe", nullptr, &s), 0);
  EXPECT_EQ(std::u16string(s), u"ncacn_np:NODEA[\\pipe\\vyrmgr_rpc_namedpipe]");
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingW(s, &b), 0);
  EXPECT_EQ(RpcBindingSetAuthInfoW(b, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT, nullptr, 0), 0);
  EXPECT_EQ(RpcBindingSetAuthInfoW(b, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, 9, nullptr, 0), RPC_S_UNKNOWN_AUTHN_SERVICE);
  EXPECT_EQ(ClientBindingFromHandle(b).node(), u"NODEA");
  // Freeing clears the caller's handle, so the second call sees a null handle and reports an
  // invalid binding instead of releasing the object twice.
  EXPECT_EQ(RpcBindingFree(&b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(RpcBindingFree(&b), RPC_S_INVALID_BINDING);
  RpcStringFreeW(&s);
  EXPECT_EQ(s, nullptr);

  struct Case {
    const char16_t* text;
    RPC_STATUS want;
  };
  // The code tells which part was refused: protocol, endpoint, node name or overall shape. Leading
  // backslashes before the node are accepted. An endpoint needs the pipe prefix and may hold
  // neither a parent step nor a slash, and a node may not start with a dash or run to 20
  // characters.
  const Case cases[] = {
      {u"ncacn_np:\\\\NODEA[\\pipe\\x]", RPC_S_OK},
      {u"ncacn_ip_tcp:NODEA[135]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {u"ncacn_np:NODEA[\\pipe\\..\\x]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {u"ncacn_np:NODEA[\\pipe\\a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {u"ncacn_np:NODEA[x]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {u"ncacn_np:../etc[\\pipe\\x]", RPC_S_INVALID_NET_ADDR},
      {u"ncacn_np:-oProxyCommand[\\pipe\\x]", RPC_S_INVALID_NET_ADDR},
      {u"ncacn_np:A_NAME_LONGER_THAN15[\\pipe\\x]", RPC_S_INVALID_NET_ADDR},
      {u"NODEA", RPC_S_INVALID_STRING_BINDING},
  };
  for (const Case& c : cases) {
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(c.text, &h), c.want) << ToUtf8(c.text);
    // Only the accepted case yields a handle to release.
    if (h) RpcBindingFree(&h);
  }
}

TEST(Endpoint, NamesStayInTheirDirectory) {
  // The prefix matches in any case and the name is lowered, so spellings that differ only in case
  // lead to the same file.
  EXPECT_EQ(EndpointFileName(u"\\PIPE\\Vyrmgr_Rpc_NamedPipe"), "vyrmgr_rpc_namedpipe");
  EXPECT_EQ(EndpointFileName(u"\\pipe\\"), "");
  EXPECT_EQ(EndpointFileName(u"\\pipe\\.hidden"), "");
  EXPECT_EQ(EndpointFileName(u"\\pipe\\a\\b"), "");
  EXPECT_TRUE(ValidNodeName(u"NODE-1.a_b"));
  EXPECT_FALSE(ValidNodeName(u".."));
  EXPECT_FALSE(ValidNodeName(u"a/b"));
  EXPECT_FALSE(ValidNodeName(u""));
  // ssh's argument vector: options first, "--" before the host, so a host can never become an option.
  std::vector<std::string> argv = SshArgv("nodeb", "vyrmgr_rpc_namedpipe");
  auto dashdash = std::find(argv.begin(), argv.end(), "--");
  // Stops the test if the marker is missing, since the next line reads the element after it.
  ASSERT_NE(dashdash, argv.end());
  EXPECT_EQ(*(dashdash + 1), "nodeb");
  EXPECT_EQ(argv.back(), "vyrmgr_rpc_namedpipe");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "BatchMode=yes"), argv.end());
  // A node of the table: its address and user go to ssh as options, before "--"; the host word stays
  // the node's name, which the bridge on the other side is given.
  argv = SshArgv("nodeb", "clussvc", "10.201.7.2", "zhkadm");
  dashdash = std::find(argv.begin(), argv.end(), "--");
  auto hostname = std::find(argv.begin(), argv.end(), "HostName=10.201.7.2");
  auto user = std::find(argv.begin(), argv.end(), "User=zhkadm");
  // find returns the end when an option is absent, and the end is not before the marker, so these
  // comparisons prove presence as well as order.
  EXPECT_LT(hostname, dashdash);
  EXPECT_LT(user, dashdash);
  EXPECT_EQ(*(hostname - 1), "-o");
  EXPECT_EQ(*(dashdash + 1), "nodeb");
}

// The table of remote nodes: only well-formed entries count, whatever else a line holds.
TEST(NodeTable, ParsesOnlyWellFormedEntries) {
  // Three entries survive. Comments and blank lines are skipped, runs of spaces count as one
  // separator, the user may be left out, and names keep their case.
  std::vector<RemoteNode> nodes = ParseNodeTable(
      "# comment\n"
      "\n"
      "NODEB 10.201.7.2\n"
      "  nodec   fd00::3   zhk_adm  \n"
      "NODED host-d.example.net root\n"
      "NODEE -oProxyCommand=x\n"          // an address read as an option
      "NODEF 10.0.0.6 -lroot\n"            // a user read as an option
      "NODEG 10.0.0.7 root extra\n"        // a fourth word
      "../x 10.0.0.8\n"                    // not a node name
      "NODEH %h.example\n"                 // a token ssh would expand
      "NODEI\n"                             // no address
      "A_NAME_LONGER_THAN15 10.0.0.9\n");
  // A hard stop, because the lines below index the vector.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, u"NODEB");
  EXPECT_EQ(nodes[0].address, "10.201.7.2");
  EXPECT_EQ(nodes[0].user, "");
  EXPECT_EQ(nodes[1].name, u"nodec");
  EXPECT_EQ(nodes[1].address, "fd00::3");
  EXPECT_EQ(nodes[1].user, "zhk_adm");
  EXPECT_EQ(nodes[2].address, "host-d.example.net");
  EXPECT_EQ(nodes[2].user, "root");
}

// Gives each test its own directory tree with a root for NODEA and a directory of local nodes.
class NodeTableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/zhk-nodetable-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/nodea";
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::create_directories(dir_ + "/nodes/nodelocal");
    // Directories are created with a mode that depends on the umask. Under umask 002 run would be
    // 0775, and a table in a directory its group may write is ignored.
    chmod((root_ + "/run").c_str(), 0755);
    // LocateNode takes no root argument; it finds the tree through these variables.
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    setenv("ZHK_NODE_NAME", "NODEA", 1);
    setenv("ZHK_NODE_DIR", (dir_ + "/nodes").c_str(), 1);
  }
  void TearDown() override {
    // Cleared so that later tests in the same process do not look into a directory that is gone.
    for (const char* v : {"ZHK_NODE_ROOT", "ZHK_NODE_NAME", "ZHK_NODE_DIR"}) unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, root_;
};

TEST_F(NodeTableFiles, LocateNodeReadsTheAddressOfANodeOfAnotherMachine) {
  std::string why;
  ASSERT_TRUE(WriteNodeTable(root_, {{u"NODEB", "10.201.7.2", "zhkadm"}, {u"NODELOCAL", "10.201.7.9", ""}}, &why))
      << why;
  struct stat st {};
  ASSERT_EQ(stat(NodeTablePath(root_).c_str(), &st), 0);
  // Only the owner may write: a table with group or other write permission would be ignored by
  // ReadNodeTable.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  NodeLocation where;
  // The lookup ignores case: nodeb finds the entry NODEB, and the name comes back in lower case.
  ASSERT_EQ(LocateNode(u"nodeb", &where), RPC_S_OK);
  EXPECT_FALSE(where.local);
  EXPECT_EQ(where.name, "nodeb");
  EXPECT_EQ(where.address, "10.201.7.2");
  EXPECT_EQ(where.user, "zhkadm");
  // A node of this machine's node directory stays local, whatever the table says.
  ASSERT_EQ(LocateNode(u"NODELOCAL", &where), RPC_S_OK);
  EXPECT_TRUE(where.local);
  // where still held the address of the previous lookup, so this also shows that LocateNode clears
  // it.
  EXPECT_EQ(where.address, "");
  // A name the table does not hold: ssh's configuration resolves it.
  ASSERT_EQ(LocateNode(u"NODEZ", &where), RPC_S_OK);
  EXPECT_FALSE(where.local);
  EXPECT_EQ(where.address, "");
  EXPECT_EQ(LocateNode(u"-oProxyCommand", &where), RPC_S_INVALID_NET_ADDR);

  // An entry that is not valid is never written; the table stays as it was.
  EXPECT_FALSE(WriteNodeTable(root_, {{u"NODEB", "-oProxyCommand=x", ""}}, &why));
  EXPECT_EQ(ReadNodeTable(root_).size(), 2u);
}

TEST_F(NodeTableFiles, ATableOthersMayWriteIsNotRead) {
  std::string why;
  ASSERT_TRUE(WriteNodeTable(root_, {{u"NODEB", "10.201.7.2", ""}}, &why)) << why;
  ASSERT_EQ(ReadNodeTable(root_).size(), 1u);
  const std::string table = NodeTablePath(root_);
  // The directory matters as much as the file: whoever may write to run could replace the table,
  // even one with mode 0644.
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {{table, 0664}, {table, 0646}, {root_ + "/run", 0775}, {root_ + "/run", 0777}};
  for (const Case& c : cases) {
    // The old mode is restored at the end of each round, so every case has exactly one wrong
    // permission.
    struct stat before {};
    ASSERT_EQ(stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    NodeLocation where;
    EXPECT_TRUE(ReadNodeTable(root_).empty()) << c.path << " " << std::oct << c.mode;
    // An ignored table is not an error for the lookup; the node is treated like one without an
    // entry.
    ASSERT_EQ(LocateNode(u"NODEB", &where), RPC_S_OK);
    EXPECT_EQ(where.address, "") << c.path;
    chmod(c.path.c_str(), before.st_mode & 07777);
  }
  // A symbolic link in the table's place is not followed.
  ASSERT_EQ(rename(table.c_str(), (dir_ + "/elsewhere").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), table.c_str()), 0);
  EXPECT_TRUE(ReadNodeTable(root_).empty());
}

}  // namespace
}  // namespace zhk::rpc
