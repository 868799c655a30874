// Members that check their clients (--client-cert-auth): only a client that shows a certificate of
// their CA is admitted, and a node whose certificate folder cannot be used, or is refused, is told
// why, naming the file or the member; it never falls back to showing nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "cluster/db/etcd/etcd_client.h"
#include "cluster/db/open_database.h"
#include "cluster/tests/etcd/etcd_harness.h"

namespace zhk::cluster {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One member that checks its clients for the suite, and a second CA that it does not know.
class ClientCertificateTest : public ::testing::Test {
 protected:
  // The member is shared by the tests of the suite, so what one test writes stays there for the
  // next; each keeps to its own names, the first to the key /t/tls/a and the second to the
  // clusters ZTLS and ZBAD.
  static void SetUpTestSuite() { members_.Start(1, true); }
  static void TearDownTestSuite() { members_.Stop(); }
  void SetUp() override {
    // The assignment inside the condition is meant: a null pointer skips the test with the reason,
    // and the lines below may then use cluster_ freely.
    if (!(cluster_ = members_.get())) GTEST_SKIP() << "no etcd members that check their clients: " << members_.why();
    url_ = cluster_->ClientUrls()[0];
    std::string why;
    // The second CA is made by the first test that gets here and found on disk by later ones.
    if (!std::filesystem::exists(OtherCa() + "/ca.crt")) ASSERT_TRUE(etcd::testing::MakeTestCa(OtherCa(), &why)) << why;
  }

  // A client folder as the members admit it, copied to `name` and changed by `change`.
  std::string Folder(const std::string& name, const std::function<void(const std::string&)>& change = {}) {
    // Using a name again writes over the three files, so the folder starts from the admitted set
    // before `change` runs.
    const std::string dir = cluster_->folder() + "/" + name;
    std::filesystem::create_directories(dir);
    for (const char* file : {kEtcdCaFile, kEtcdCertFile, kEtcdKeyFile})
      std::filesystem::copy_file(cluster_->ClientTlsFolder() + "/" + file, dir + "/" + file,
                                 std::filesystem::copy_options::overwrite_existing);
    // It runs after the copy, so a case differs from an admitted folder only by what it changes.
    // An empty function is skipped, since calling it would throw.
    if (change) change(dir);
    return dir;
  }
  // A client certificate in `dir` signed by the CA of `ca` (the members' when empty), `days` valid.
  void Sign(const std::string& dir, const std::string& ca, int days) {
    std::string why;
    // Certificate and key are replaced together, while the folder's CA file stays as it was. A
    // failed ASSERT leaves only this function: the failure is recorded, but the caller goes on.
    ASSERT_TRUE(etcd::testing::MakeTestCertificate(ca.empty() ? cluster_->CaFolder() : ca, dir + "/" + kEtcdCertFile,
                                                   dir + "/" + kEtcdKeyFile, {}, days, &why))
        << why;
  }
  // Needs cluster_, so it may be called only once SetUp has set it.
  std::string OtherCa() const { return cluster_->folder() + "/other"; }

  static etcd::testing::SuiteMembers members_;
  // Borrowed from members_, and not to be deleted here.
  etcd::testing::EtcdCluster* cluster_ = nullptr;
  std::string url_;
};
etcd::testing::SuiteMembers ClientCertificateTest::members_;

TEST_F(ClientCertificateTest, OnlyAClientWithACertificateOfTheMembersCaIsAdmitted) {
  etcd::Client admitted({url_}, 10000, cluster_->ClientTls());
  ASSERT_EQ(admitted.Put("/t/tls/a", "one"), 0u) << admitted.Refusal();
  etcd::RangeResult r;
  ASSERT_EQ(admitted.Range("/t/tls/a", "", &r), 0u);
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].value, "one");
  EXPECT_TRUE(etcd::Client::Healthy(url_, 10000, cluster_->ClientTls()));

  const std::string dir = cluster_->ClientTlsFolder();
  const std::string ca = dir + "/" + kEtcdCaFile;
  const std::string other = Folder("other-client", [&](const std::string& d) { Sign(d, OtherCa(), 30); });
  // Signed by the members' own CA but valid for -1 days, so its age is the only reason to refuse
  // it.
  const std::string expired = Folder("expired-client", [&](const std::string& d) { Sign(d, "", -1); });
  struct Case {
    const char* what;
    etcd::Tls tls;
    // The first two cases fail because the client does not trust the member; the other three trust
    // it and are turned away by the member.
    std::string said;
  } cases[] = {
      {"the system's CAs, no certificate", {}, "its certificate is not trusted"},
      {"another CA checks the member", {OtherCa() + "/ca.crt", "", ""}, "its certificate is not trusted"},
      {"no certificate", {ca, "", ""}, "it refused this client"},
      {"a certificate of another CA", {ca, other + "/client.crt", other + "/client.key"}, "it refused this client"},
      {"an expired certificate", {ca, expired + "/client.crt", expired + "/client.key"}, "it refused this client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    etcd::Client refused({url_}, 10000, c.tls);
    // The value differs from the "one" stored above, so a write that slipped through would show in
    // the last check.
    EXPECT_EQ(refused.Put("/t/tls/a", "two"), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Has(refused.Refusal(), "etcd member " + url_ + ": " + c.said)) << refused.Refusal();
    // Refused at once: the watch does not run its time.
    EXPECT_EQ(refused.Watch("/t/tls/a", "", 0, 30000, [](const etcd::WatchEvent&) { return true; }),
              DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(etcd::Client::Healthy(url_, 10000, c.tls));
  }
  // Read with the admitted client, as the refused ones could not tell whether their Put had
  // changed the key.
  ASSERT_EQ(admitted.Range("/t/tls/a", "", &r), 0u);
  EXPECT_EQ(r.kvs.at(0).value, "one");
}

TEST_F(ClientCertificateTest, ANodesFolderThatCannotBeUsedIsToldAndNothingIsWritten) {
  DatabaseLocation good;
  std::string why;
  ASSERT_TRUE(ParseEtcdEndpoints(url_, &good, &why)) << why;
  good.tls_folder = Folder("node");
  ASSERT_EQ(EtcdTlsProblem(good), "");
  // ZTLS must exist before the cases run: they try to open it, and a missing cluster would give
  // them another error than the refusal they expect.
  ASSERT_EQ(CreateClusterDatabase(good, u"ZTLS", {u"NODEA"}, &why), 0u) << why;
  DWORD error = 0;
  auto db = OpenClusterDatabase(good, u"ZTLS", &error, &why);
  ASSERT_TRUE(db) << error << " " << why;
  std::u16string name;
  ASSERT_EQ(db->ClusterName(&name), 0u);
  EXPECT_EQ(name, u"ZTLS");

  // The file name is captured by value because the returned function outlives this call.
  auto remove = [](const char* file) { return [file](const std::string& d) { std::filesystem::remove(d + "/" + file); }; };
  auto write = [](const char* file, const char* text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the folder is used.
    return [=](const std::string& d) { std::ofstream(d + "/" + file, std::ios::trunc) << text; };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string said;  // after the folder's path, or the whole of what is said when it begins with '!'
    bool http = false;
  } cases[] = {
      {"no-key", remove(kEtcdKeyFile), "!the etcd client key {}/client.key cannot be read: No such file or directory"},
      {"no-ca", remove(kEtcdCaFile), "!the etcd CA file {}/ca.crt cannot be read: No such file or directory"},
      {"key-readable", [](const std::string& d) { chmod((d + "/" + kEtcdKeyFile).c_str(), 0644); },
       "!the etcd client key {}/client.key may be read by others (mode 0644): chmod 600 {}/client.key"},
      {"folder-writable", [](const std::string& d) { chmod(d.c_str(), 0777); }, "{}"},
      {"over-http", {}, "!a client certificate is shown to etcd over https:// only, not http://", true},
      {"bad-certificate", write(kEtcdCertFile, "not a certificate\n"),
       "this client's certificate or key cannot be used"},
      {"bad-ca", write(kEtcdCaFile, "not a certificate\n"), "the CA file cannot be used"},
      {"other-ca", [&](const std::string& d) { std::filesystem::copy_file(OtherCa() + "/ca.crt", d + "/ca.crt",
                                                                          std::filesystem::copy_options::overwrite_existing); },
       "its certificate is not trusted"},
      {"other-client", [&](const std::string& d) { Sign(d, OtherCa(), 30); }, "it refused this client"},
      {"expired-client", [&](const std::string& d) { Sign(d, "", -1); }, "it refused this client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, so that one case's folder or http endpoint does not carry over to the next.
    DatabaseLocation where = good;
    where.tls_folder = Folder(std::string("node-") + c.name, c.change);
    if (c.http) where.endpoints = {"http://127.0.0.1:2379"};
    std::string said = c.said;
    // "it refused this client" becomes "etcd member <url>: it refused this client". A text with
    // '!' only loses that mark, and a bare "{}" ends up as the folder's path alone.
    if (said[0] != '!' && said != "{}") said = "etcd member " + url_ + ": " + said;
    if (said[0] == '!') said.erase(0, 1);
    // Repeats until no "{}" is left, as the key-readable text names the folder twice.
    for (size_t at; (at = said.find("{}")) != said.npos;) said.replace(at, 2, where.tls_folder);
    std::string create_why, open_why;
    EXPECT_EQ(CreateClusterDatabase(where, u"ZBAD", {u"NODEA"}, &create_why), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Has(create_why, said)) << create_why;
    // Cleared so that the code left by the case before cannot satisfy the check below.
    error = 0;
    EXPECT_FALSE(OpenClusterDatabase(where, u"ZTLS", &error, &open_why));
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Has(open_why, said)) << open_why;
  }
  // None of them formed a cluster.
  EXPECT_FALSE(OpenClusterDatabase(good, u"ZBAD", &error, &why));
  // Asked with the good folder, the members do answer, so "not found" here means that ZBAD is
  // absent and not that access was denied.
  EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND)) << why;
}

}  // namespace
}  // namespace zhk::cluster
