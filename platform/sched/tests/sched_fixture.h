// Shared pieces of the Schedule service's tests: a time zone for the test, local and UTC times, a
// registry store in a temporary directory.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "registry/store.h"
#include "sched/slots.h"

namespace zhk::sched::testing {

// Sets the process's time zone for the test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

inline bool HaveZone(const char* zone) { return std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone); }

// ms of "YYYY-MM-DD HH:MM" in UTC.
inline int64_t Utc(const char* text) {
  tm t{};
  int y, mo, d, h, mi;
  if (std::sscanf(text, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) != 5) return -1;
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return int64_t(timegm(&t)) * 1000;
}

inline int64_t Local(const char* text) {
  int64_t ms = -1;
  ParseLocal(text, &ms);
  return ms;
}

class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/zhk-sched-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    Reopen();
  }
  ~TempStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    store_.reset();
    store_ = registry::Store::Open(dir_ + "/registry.db", {});
  }
  registry::Store* get() { return store_.get(); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<registry::Store> store_;
};

}  // namespace zhk::sched::testing
