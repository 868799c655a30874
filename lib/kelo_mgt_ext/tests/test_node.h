// A node registry in a temporary directory, installed as this process's node store for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/winerror.h"
#include "kelo_mgt_ext/ipconfig.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "registry/store.h"

namespace zhk::kelo::testing {

// Each instance owns its own directory and database, so keys written by one test are not seen by
// the next. The installed store is process-wide, so two live instances would replace each other's.
class TestNode {
 public:
  TestNode() {
    // mkdtemp overwrites the XXXXXX in place, so the path has to sit in a writable string and is
    // copied to dir_ only afterwards.
    std::string dir_template = (std::filesystem::temp_directory_path() / "kelo_mgt_ext.XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir_template;
    DWORD error = 0;
    store_ = registry::Store::Open((dir_ / "registry.db").string(), {.durable = false}, &error);
    if (!store_) throw std::runtime_error("store: " + std::to_string(error));
    registry::SetNodeStore(store_.get());
  }
  ~TestNode() {
    // Teardown order matters: the process-wide pointer is cleared before the store it points to is
    // destroyed, and the database is closed before its directory is deleted.
    registry::SetNodeStore(nullptr);
    store_.reset();
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  registry::Store& store() { return *store_; }

  // Opens or creates a key below HKEY_LOCAL_MACHINE.
  registry::KeyId Key(std::u16string_view path) {
    registry::KeyId hklm, key;
    EXPECT_EQ(store_->RootKey(registry::Root::LocalMachine, &hklm), ERROR_SUCCESS);
    EXPECT_EQ(store_->CreateKey(hklm, path, &key), ERROR_SUCCESS);
    return key;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<registry::Store> store_;
};

// A dotted address in network byte order.
inline DWORD Ip(const char* text) {
  DWORD a = 0;
  const std::string s(text);
  // The text is widened character by character, which suits the ASCII of dotted addresses. A parse
  // failure marks the test failed but lets it run on.
  EXPECT_TRUE(ParseDottedAddress(std::u16string(s.begin(), s.end()), &a)) << text;
  return a;
}

inline KELOSUBNETINFORMATION Subnet(const char* address, const char* mask, const char* broadcast) {
  // The leading 16 fills dwSize, which operator== compares too, so a record under test must carry
  // the same size to match.
  return KELOSUBNETINFORMATION{16, Ip(address), Ip(mask), Ip(broadcast)};
}

inline std::string Dotted(DWORD a) {
  // Shifting works on host order, where the first octet is the highest byte: 0xC0A80001 gives
  // 192.168.0.1.
  const std::uint32_t h = HostOrder(a);
  return std::to_string(h >> 24) + "." + std::to_string(h >> 16 & 255) + "." + std::to_string(h >> 8 & 255) +
         "." + std::to_string(h & 255);
}

}  // namespace zhk::kelo::testing

// Found by argument-dependent lookup, so they live beside the record's own (global) namespace.
inline bool operator==(const KELOSUBNETINFORMATION& a, const KELOSUBNETINFORMATION& b) {
  return a.dwSize == b.dwSize && a.dwIPAddress == b.dwIPAddress && a.dwSubnetMask == b.dwSubnetMask &&
         a.dwBroadcastAddress == b.dwBroadcastAddress;
}

// GoogleTest calls this when a comparison fails, so the message shows dotted addresses instead of
// raw bytes.
inline void PrintTo(const KELOSUBNETINFORMATION& s, std::ostream* os) {
  using zhk::kelo::testing::Dotted;
  *os << "{" << s.dwSize << ", " << Dotted(s.dwIPAddress) << ", " << Dotted(s.dwSubnetMask) << ", "
      << Dotted(s.dwBroadcastAddress) << "}";
}
