#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "rpc/client.h"
#include "rpc/coding.h"
#include "rpc/endpoint.h"
#include "rpc/frame.h"

namespace zhk::rpc {
namespace {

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
    bool ok = d.GetU8("a", &a) && d.GetU16("b", &b) && d.GetU32("c", &c) && d.GetU64("q", &q) &&
              d.GetString("s", 16, &s) && d.GetCount("list", 4, 4, &count) && d.GetU32("list", &x) &&
              d.GetU32("list", &x) && d.Finish();
    *error = d.error();
    return ok;
  };
  std::string error;
  ASSERT_TRUE(decode(v.data(), v.size(), &error)) << error;
  for (size_t n = 0; n < v.size(); ++n) {
    std::vector<uint8_t> cut(v.begin(), v.begin() + n);  // exact-size copy: ASan sees any over-read
    EXPECT_FALSE(decode(cut.data(), cut.size(), &error)) << n;
    EXPECT_NE(error.find("short input"), std::string::npos) << error;
  }
  std::vector<uint8_t> longer = v;
  longer.push_back(0);
  EXPECT_FALSE(decode(longer.data(), longer.size(), &error));
  EXPECT_EQ(error, "frame: trailing bytes");
}

TEST(Coding, CapsPresenceAndNulAreChecked) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* expect;
    uint32_t fault;
  };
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
  Decoder c1(big, sizeof big);
  uint32_t n;
  EXPECT_FALSE(c1.GetCount("arr", 8, 1, &n));
  EXPECT_EQ(c1.fault(), Decoder::kBadBound);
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
  for (const Case& c : {Case{0, 'X', "magic"}, Case{4, 2, "version"}, Case{6, 9, "kind"}, Case{19, 0x7F, "length"}}) {
    uint8_t bad[kFrameHeaderSize];
    std::memcpy(bad, raw, sizeof bad);
    bad[c.offset] = c.value;
    EXPECT_EQ(DecodeFrameHeader(bad, &out, &why), RPC_S_PROTOCOL_ERROR);
    EXPECT_EQ(why.rfind(c.field, 0), 0u) << why;
  }
  RPC_STATUS code;
  ASSERT_TRUE(DecodeFault(EncodeFault(RPC_S_SERVER_TOO_BUSY, "limit"), &code, &why));
  EXPECT_EQ(code, RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(why, "limit");
}

TEST(StringBinding, ComposeAndParse) {
  RPC_WSTR s = nullptr;
  ASSERT_EQ(RpcStringBindingComposeW(nullptr, u"ncacn_np", u"NODEA", u"\\pipe\\vyrmgr_rpc_namedpipe", nullptr, &s), 0);
  EXPECT_EQ(std::u16string(s), u"ncacn_np:NODEA[\\pipe\\vyrmgr_rpc_namedpipe]");
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingW(s, &b), 0);
  EXPECT_EQ(RpcBindingSetAuthInfoW(b, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT, nullptr, 0), 0);
  EXPECT_EQ(RpcBindingSetAuthInfoW(b, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, 9, nullptr, 0), RPC_S_UNKNOWN_AUTHN_SERVICE);
  EXPECT_EQ(ClientBindingFromHandle(b).node(), u"NODEA");
  EXPECT_EQ(RpcBindingFree(&b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(RpcBindingFree(&b), RPC_S_INVALID_BINDING);
  RpcStringFreeW(&s);
  EXPECT_EQ(s, nullptr);

  struct Case {
    const char16_t* text;
    RPC_STATUS want;
  };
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
    if (h) RpcBindingFree(&h);
  }
}

TEST(Endpoint, NamesStayInTheirDirectory) {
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
  ASSERT_NE(dashdash, argv.end());
  EXPECT_EQ(*(dashdash + 1), "nodeb");
  EXPECT_EQ(argv.back(), "vyrmgr_rpc_namedpipe");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "BatchMode=yes"), argv.end());
}

}  // namespace
}  // namespace zhk::rpc
