// What the console's tests share: the offscreen application, a node registry with the classes root,
// COM, the management object's stand-in (mgmt/client/testing) and a snap-in module registered there.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/testing/disk_services_double.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "win32/registry.h"
#include "ui/testing/driver.h"

namespace zhk::netdisk::testing {

inline std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

// A node (registry, COM) with the stand-in registered; `snapin` (a module path) too when given.
class NodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_netdisk_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "no_modules");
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
    // The cluster tools are there unless a test says otherwise.
    SetClusterTools(true);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(zhk::com::RegisterServerModule(RealPath(ZHK_DURIVIVOZU_DOUBLE)), S_OK);
    // The stand-in's own handle on the module COM loads, for its model and log.
    double_module_ = dlopen(RealPath(ZHK_DURIVIVOZU_DOUBLE).c_str(), RTLD_NOW);
    ASSERT_NE(double_module_, nullptr) << dlerror();
    auto model = reinterpret_cast<DurivivozuDoubleModelFunction>(dlsym(double_module_, "DurivivozuDoubleModel"));
    ASSERT_NE(model, nullptr);
    model_ = model();
    model_->Reset();
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    CoUninitialize();
    for (void* m : {snapin_module_, double_module_}) {
      if (m != nullptr) dlclose(m);
    }
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Registers the snap-in module at `path` and keeps it loaded for the test (its statics start anew in
  // each test, as in a new process).
  void RegisterSnapin(const char* path) {
    ASSERT_EQ(zhk::com::RegisterServerModule(RealPath(path)), S_OK);
    snapin_module_ = dlopen(RealPath(path).c_str(), RTLD_NOW);
    ASSERT_NE(snapin_module_, nullptr) << dlerror();
  }

  // The installation folder holds the help file (the "Path" value of the product key names the help
  // files' folder); HTML Help comes from the module folder.
  void InstallHelp() {
    setenv("ZHK_MODULE_DIR", std::filesystem::path(RealPath(ZHK_HHCTRL_MODULE)).parent_path().c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string folder = ZHK_HELP_DIR;
    RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD(folder.size() + 1));
    RegCloseKey(key);
  }

  // (public: the tables' set-ups change it)
 public:
  void SetClusterTools(bool installed) {
    std::string dir = installed ? std::filesystem::path(RealPath(ZHK_CLUSAPI_MODULE)).parent_path().string()
                                : (dir_ / "no_modules").string();
    setenv("ZHK_MODULE_DIR", dir.c_str(), 1);
  }

 protected:
  // The stand-in's log since the last call, one call per line.
  std::string Calls() {
    std::string out;
    for (std::size_t i = seen_; i < model_->log.size(); ++i) out += model_->log[i] + "\n";
    seen_ = model_->log.size();
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  void* double_module_ = nullptr;
  void* snapin_module_ = nullptr;
  zhk::vyrmgrc_double::Model* model_ = nullptr;
  std::size_t seen_ = 0;
};

}  // namespace zhk::netdisk::testing
