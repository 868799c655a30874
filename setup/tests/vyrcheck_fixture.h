// VyrCheck's in-process tests: a management-object double registered as the object's class in the
// test node's registry and loaded, and the installer's product key whose uninstallers are the fixture
// program (it logs the switch it was started with).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/strings.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "setup/tests/setup_test_env.h"
#include "ui/testing/driver.h"

namespace zhk::setup::testing {

inline std::string RealPath(const char* path) {
  char resolved[4096];
  return realpath(path, resolved) ? resolved : path;
}

class VyrCheckFixture : public SetupTest {
 public:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }

 protected:
  // Registers and loads the double `module`, then writes the product key.
  void LoadDouble(const char* module) {
    zhk::registry::KeyId classes, k;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes), 0u);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(store_->CreateKey(classes, name, &k), 0u);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(zhk::com::RegisterServerModule(RealPath(module)), S_OK);
    double_ = dlopen(RealPath(module).c_str(), RTLD_NOW);
    ASSERT_TRUE(double_);
    auto product = Key(u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000");
    const std::string program = std::string(SETUP_FIXTURE_PROGRAM) + " --log " + log_ + " --name ";
    store_->SetValue(product, u"Uninstall", zhk::registry::Value::Sz(zhk::FromUtf8(program + "uninstall /REGSERVER")));
    store_->SetValue(product, u"UninstallSilent",
                     zhk::registry::Value::Sz(zhk::FromUtf8(program + "silent /REGSERVER")));
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    CoUninitialize();
    if (double_) dlclose(double_);
    SetupTest::TearDown();
  }

  void* double_ = nullptr;
};

}  // namespace zhk::setup::testing
