// The node's hosts file as the registered-client test reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server/hosts.h"
#include "server/tests/server_env.h"

namespace keloserver_test {
namespace {

constexpr ULONG Ip(ULONG a, ULONG b, ULONG c, ULONG d) { return a | b << 8 | c << 16 | d << 24; }

TEST(HostsFile, NamesAddressesAsTheFileSays) {
  // Nearly every line tries one rule: comments, tabs, CRLF, leading blanks, malformed addresses,
  // missing names, and a last line without a newline.
  const std::string text =
      "# comment 10.0.0.1 NODEA\n"
      "127.0.0.1 localhost\n"
      "10.0.0.2\tnodeb   nodeb-alias  # NODEC is only a comment here\r\n"
      "10.0.0.3 nodec.lab.example\n"
      "10.0.0.4 SIXTEEN-CHAR-NOD\n"
      "   10.0.0.5    spaced\n"
      "10.0.0.2 second\n"
      "10.0.0.6 nodeb\n"
      "10.0.0.256 bad1\n"
      "10.0.0 bad2\n"
      "10.0.0.7.8 bad3\n"
      "010.0.0.9 zeros\n"
      "::1 v6\n"
      "10.0.0.10\n"
      "10.0.0.11 .dotfirst\n"
      "10.0.0.12 lastline";
  struct Case {
    const char* name;
    ULONG address;
    bool named;
  };
  const Case cases[] = {
      {"NODEB", Ip(10, 0, 0, 2), true},       {"nodeb", Ip(10, 0, 0, 6), true},
      {"NODEB-ALIAS", Ip(10, 0, 0, 2), true}, {"NODEB", Ip(10, 0, 0, 3), false},
      {"NODEC", Ip(10, 0, 0, 3), true},       {"NODEC", Ip(10, 0, 0, 2), false},
      {"NODEC.LAB", Ip(10, 0, 0, 3), false},  {"SIXTEEN-CHAR-NOD", Ip(10, 0, 0, 4), true},
      {"SIXTEEN-CHAR-NO", Ip(10, 0, 0, 4), false}, {"SPACED", Ip(10, 0, 0, 5), true},
      {"SECOND", Ip(10, 0, 0, 2), true},      {"NODEA", Ip(10, 0, 0, 1), false},
      {"BAD1", Ip(10, 0, 0, 0), false},       {"BAD2", Ip(10, 0, 0, 0), false},
      {"BAD3", Ip(10, 0, 0, 7), false},       {"ZEROS", Ip(10, 0, 0, 9), true},
      {"V6", 0, false},                       {"", Ip(10, 0, 0, 10), false},
      {"", Ip(10, 0, 0, 11), false},          {"LASTLINE", Ip(10, 0, 0, 12), true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(keloserver::HostsNameHasAddress(text, k.name, k.address), k.named)
        << k.name << " " << std::hex << k.address;
  }
  // A name's addresses in the file's order, each once (a client takes its server only from them).
  EXPECT_EQ(keloserver::HostsNameAddresses(text + "\n10.0.0.2 NodeB", "NODEB"),
            (std::vector<ULONG>{Ip(10, 0, 0, 2), Ip(10, 0, 0, 6)}));
  EXPECT_EQ(keloserver::HostsNameAddresses(text, "NODEC"), std::vector<ULONG>{Ip(10, 0, 0, 3)});
  // NODEA stands only in a comment, so it has no address.
  EXPECT_TRUE(keloserver::HostsNameAddresses(text, "NODEA").empty());
  EXPECT_TRUE(keloserver::HostsNameAddresses(text, "").empty());
}

class NodeHosts : public ServerTest {};

TEST_F(NodeHosts, TheFileOfTheSystemFolderIsRead) {
  EXPECT_FALSE(keloserver::NodeNameHasAddress("NODEB", Ip(10, 0, 0, 2))) << "no file";
  WriteHosts("10.0.0.2 NODEB\n");
  EXPECT_TRUE(keloserver::NodeNameHasAddress("nodeb", Ip(10, 0, 0, 2)));
  // A name of 16 characters has no terminator in the request.
  WriteHosts("10.0.0.2 SIXTEEN-CHAR-NOD\n");
  // Exactly 16 characters and no terminating zero: the lookup must stop at the array's end.
  const char sixteen[16] = {'S', 'I', 'X', 'T', 'E', 'E', 'N', '-', 'C', 'H', 'A', 'R', '-', 'N', 'O', 'D'};
  EXPECT_TRUE(keloserver::NodeNameHasAddress(sixteen, Ip(10, 0, 0, 2)));
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The same name matched just above. File reads need PASSIVE_LEVEL, so at DISPATCH_LEVEL the
  // answer is no.
  EXPECT_FALSE(keloserver::NodeNameHasAddress("SIXTEEN-CHAR-NOD", Ip(10, 0, 0, 2)));
  KeLowerIrql(old);
  // Past the limit the rest is not read, and the line cut there is dropped: here the limit falls
  // after "10.0.0.3 NODE".
  std::string text = "10.0.0.2 NODEB\n" + std::string(keloserver::kHostsFileLimit - 29, '#') + "\n10.0.0.3 NODEC\n";
  ASSERT_EQ(text.substr(keloserver::kHostsFileLimit - 13, 13), "10.0.0.3 NODE");
  WriteHosts(text);
  EXPECT_TRUE(keloserver::NodeNameHasAddress("NODEB", Ip(10, 0, 0, 2)));
  EXPECT_FALSE(keloserver::NodeNameHasAddress("NODEC", Ip(10, 0, 0, 3)));
  // The cut line must not count as a shorter name either.
  EXPECT_FALSE(keloserver::NodeNameHasAddress("NODE", Ip(10, 0, 0, 3)));
}

}  // namespace
}  // namespace keloserver_test
