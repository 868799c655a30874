// What the console tests share: the offscreen application, a node registry with the classes root, COM,
// and the management object's stand-in registered there.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "com/objbase.h"
#include "registry/store.h"
#include "client/testing/durivivozu_double.h"
#include "ui/testing/driver.h"
#include "win32/registry.h"

namespace zhk::snapshot::testing {

// Gives each test a registry and COM of its own: SetUp opens a store in a temporary folder, makes
// it the node's store, starts COM and registers the double's module. It then opens that same
// module directly and takes from it the state pointer and the reset, script and log functions by
// which a test steers and watches the double. A derived fixture runs this SetUp first and this
// TearDown last, since its own steps may need the registry.
inline std::string DoublePath() {
  char resolved[PATH_MAX];
  return realpath(ZHK_DURIVIVOZU_DOUBLE, resolved) ? resolved : ZHK_DURIVIVOZU_DOUBLE;
}

class ConsoleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; removing the folder first drops
    // what an aborted run of the same name left.
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_snapshot_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DWORD error = 0;
    zhk::registry::StoreOptions options;
    options.durable = false;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId classes;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      zhk::registry::KeyId k;
      ASSERT_EQ(store_->CreateKey(classes, name, &k), ERROR_SUCCESS);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(zhk::com::RegisterServerModule(DoublePath()), S_OK);
    // The stand-in's own handle on the module COM loads, for its settings and counters.
    module_ = dlopen(DoublePath().c_str(), RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto state = reinterpret_cast<DurivivozuDoubleFunction>(dlsym(module_, "DurivivozuDouble"));
    ASSERT_NE(state, nullptr);
    double_ = state();
    reset_ = reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(module_, "DurivivozuDoubleReset"));
    script_ = reinterpret_cast<DurivivozuDoubleScriptFunction>(dlsym(module_, "DurivivozuDoubleScript"));
    log_ = reinterpret_cast<DurivivozuDoubleLogFunction>(dlsym(module_, "DurivivozuDoubleLog"));
    ASSERT_TRUE(reset_ && script_ && log_);
    // A module still loaded from an earlier test keeps its settings and counters, so they are
    // cleared here.
    reset_();
  }
  void TearDown() override {
    // Messages still queued are handled while COM, the module and the store exist.
    zhk::ui::testing::Pump();
    CoUninitialize();
    // googletest calls TearDown even when an assertion ended SetUp early, so the handle may still
    // be null.
    if (module_ != nullptr) dlclose(module_);
    // The node lets go of the store before the store is destroyed.
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  void* module_ = nullptr;
  DurivivozuDoubleState* double_ = nullptr;
  DurivivozuDoubleResetFunction reset_ = nullptr;
  DurivivozuDoubleScriptFunction script_ = nullptr;
  DurivivozuDoubleLogFunction log_ = nullptr;
};

// The install folder in the product's key, where the console looks for its help file.
inline void SetInstallPath(const std::string& folder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value counts the terminating null: a folder of 5 characters is written as
  // 6 bytes.
  RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD(folder.size() + 1));
  RegCloseKey(key);
}

}  // namespace zhk::snapshot::testing
