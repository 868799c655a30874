// The registry store's contract as tests that run over any Store implementation.
//
// A test binary instantiates StoreContract with the kinds of store it can make:
//   INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract, ::testing::Values(SqliteStoreKind()));
// Each test gets a fresh, empty store from its kind's maker.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "registry/store.h"

namespace zhk::registry::contract {

// Makes one fresh store for one test and opens connections to it.
class StoreMaker {
 public:
  virtual ~StoreMaker() = default;
  // Makes the fresh, empty store. "" when it is ready; otherwise why the kind cannot run here (the
  // test is skipped with that reason).
  virtual std::string Prepare() = 0;
  // A new connection to the store, as another process would open it; also called in forked children.
  // `options` apply where the kind has them.
  virtual std::unique_ptr<Store> Open(const StoreOptions& options = {}) = 0;
  // Checks the store's backing data after a writer was killed mid-stream (adds test failures).
  virtual void ExpectIntact() {}
  // The fewest backing steps (Store::FailStepForTest) the multi-part writes of the failure walk take.
  virtual int FewestSteps() const { return 3; }
};

struct StoreKind {
  std::string name;  // a test-name suffix: letters and digits
  std::function<std::unique_ptr<StoreMaker>()> make;
};

inline void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// Names each instantiation's tests by their kind. Defined with the contract's tests, so that a
// program naming it links them in.
std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info);

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<Store> OpenStore(const StoreOptions& options = {});
  KeyId Create(std::u16string_view path, KeyId parent = 0);
  std::vector<std::u16string> Subkeys(KeyId key);
  std::vector<std::u16string> ValueNames(KeyId key);

  std::unique_ptr<StoreMaker> maker_;
  std::unique_ptr<Store> store_;
  KeyId hklm_ = 0;
};

}  // namespace zhk::registry::contract
