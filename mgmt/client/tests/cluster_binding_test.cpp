// The cluster API binding: without the library, with a library lacking its last function, with the
// cluster API library itself, from several threads at once, and with a stand-in table.
#include "client/cluster_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/winerror.h"
#include "win32/errors.h"

namespace zhk::clusbind {
namespace {

// Calls a wrapper with every argument zero; answers its result as an integer.
template <class R, class... A>
intptr_t CallWithZeros(R (*f)(A...)) {
  return intptr_t(f(A{}...));
}

struct WrapperCase {
  const char* name;
  intptr_t (*call)();
  intptr_t fallback;
};

const std::vector<WrapperCase>& EveryWrapper() {
#define ZHK_CASE(name, fallback) {#name, [] { return CallWithZeros(&name); }, intptr_t(fallback)},
  static const std::vector<WrapperCase> cases = {ZHK_CLUSTER_API_FUNCTIONS(ZHK_CASE)};
#undef ZHK_CASE
  return cases;
}

// Every wrapper answers its failure value with last error 1157.
void ExpectEveryFallback() {
  ASSERT_EQ(EveryWrapper().size(), kClusterApiFunctionCount);
  for (const WrapperCase& c : EveryWrapper()) {
    SetLastError(0);
    EXPECT_EQ(c.call(), c.fallback) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND) << c.name;
  }
}

class ClusterBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-clusbind-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::create_directory(dir_ + "/modules");
    std::filesystem::create_directory(dir_ + "/node");
    setenv("ZHK_MODULE_DIR", (dir_ + "/modules").c_str(), 1);
    setenv("ZHK_NODE_ROOT", (dir_ + "/node").c_str(), 1);
    UnloadClusterApi();
  }
  void TearDown() override {
    UnloadClusterApi();
    SetClusterApi(nullptr);
    unsetenv("ZHK_MODULE_DIR");
    unsetenv("ZHK_NODE_ROOT");
    std::filesystem::remove_all(dir_);
  }
  void InstallLibrary() {
    std::filesystem::create_symlink(ZHK_CLUSAPI_MODULE, dir_ + "/modules/libclusapi.so");
  }
  std::string dir_;
};

TEST_F(ClusterBindingTest, WithoutTheLibraryEveryWrapperFallsBackAndTheNextCallBindsOnceItIsThere) {
  ExpectEveryFallback();
  EXPECT_EQ(ClusterApiLibrary(), nullptr);
  EXPECT_EQ(ClusterRegCreateValueIfAbsent(nullptr, u"x", REG_BINARY, nullptr, 0), ERROR_BADKEY);

  InstallLibrary();
  SetLastError(0);
  // No cluster service answers on this node: the library's own failure, not the binding's.
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_NE(GetLastError(), ERROR_DLL_NOT_FOUND);
  EXPECT_NE(ClusterApiLibrary(), nullptr);
  EXPECT_TRUE(LoadClusterApi());
  // The library's answer for a handle of no object, where the binding's fallback would be 1010.
  EXPECT_EQ(ClusterRegCloseKey(nullptr), LONG(ERROR_INVALID_HANDLE));
}

TEST_F(ClusterBindingTest, ALibraryLackingTheLastFunctionGivesFallbacksAndStaysLoaded) {
  setenv("ZHK_MODULE_DIR", ZHK_INCOMPLETE_MODULE_DIR, 1);
  ExpectEveryFallback();
  HMODULE library = ClusterApiLibrary();
  EXPECT_NE(library, nullptr);
  EXPECT_FALSE(LoadClusterApi());
  EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND);
  EXPECT_EQ(ClusterApiLibrary(), library);
}

TEST_F(ClusterBindingTest, FirstCallsFromSeveralThreadsBindOnce) {
  InstallLibrary();
  std::atomic<bool> go{false};
  std::atomic<int> bound{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      HCLUSTER c = clusbind::OpenCluster(nullptr);
      if (c) clusbind::CloseCluster(c);
      if (LoadClusterApi()) ++bound;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bound, 8);
  EXPECT_NE(ClusterApiLibrary(), nullptr);
}

BOOL RaisingClose(HCHANGE) { throw std::runtime_error("port gone"); }

TEST_F(ClusterBindingTest, AStandInTableIsCalledAndAClosingPortThatRaisesAnswersFalse) {
  ClusterApi api;
  api.CloseClusterNotifyPort = RaisingClose;
  api.GetClusterNodeState = [](HNODE) -> CLUSTER_NODE_STATE { return 0; };
  SetClusterApi(&api);
  SetLastError(0);
  EXPECT_FALSE(CloseClusterNotifyPort(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetClusterNodeState(nullptr), 0);
  // Entries the table leaves empty answer their failure values.
  EXPECT_EQ(GetClusterResourceState(nullptr, nullptr, nullptr, nullptr, nullptr), ClusterResourceFailed);
  EXPECT_EQ(ClusterRegCreateValueIfAbsent(nullptr, u"x", REG_BINARY, nullptr, 0), ERROR_PROC_NOT_FOUND);
}

}  // namespace
}  // namespace zhk::clusbind
