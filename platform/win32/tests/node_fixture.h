// A node store in a temporary directory, installed as this process's NodeStore() for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "registry/store.h"

namespace zhk::win32::testing {

class NodeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-win32-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and dir_ can only be taken
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    DWORD error = 0;
    registry::StoreOptions options;
    options.durable = false;
    store_ = registry::Store::Open(dir_ + "/registry.db", options, &error);
    ASSERT_NE(store_, nullptr) << error;
    registry::SetNodeStore(store_.get());
  }
  void TearDown() override {
    // SetNodeStore was given a plain pointer while store_ keeps ownership. It is withdrawn before
    // the store is destroyed, and the files go last, once the store is closed.
    registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<registry::Store> store_;
};

}  // namespace zhk::win32::testing
