// What the wizard program's tests share: the offscreen application, a test node's registry with the
// classes root, the scheduler control's recording double and the management object's double
// registered there, the installation's options with an agent program that records its starts, the
// process clock set to a manual one, and an application object whose launchers only record.
#pragma once

// First: the scheduler's headers use names that Qt's headers define as macros.
#include "wizards/tests/jupanocx_double.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "client/testing/durivivozu_double.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "wizards/profile.h"
#include "wizards/resources.h"
#include "wizards/tarvin_dlg.h"
#include "wizards/zhkwiz.h"
#include "ui/activex/container.h"
#include "base/strings.h"

namespace zhk::wizards::testing {

// The dispatch id of a control method or property by its name.
inline int32_t Dispid(const std::string& name) {
  for (const auto& e : zhk::jobsched::ControlTable()) {
    if (name == e.name) return e.dispid;
  }
  ADD_FAILURE() << "no dispatch id named " << name;
  return -1;
}

inline std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

// The application with recording launchers.
class TestApp : public CZHKWizApp {
 public:
  void RunCreateSnapshotWizard() override { Ran(0); }
  void RunDeleteSnapshotWizard() override { Ran(1); }
  void RunWorkdaySnapshotWizard() override { Ran(2); }
  void RunSnapshotWatchdogWizard() override { Ran(3); }
  void RunSnapshotForBackupWizard() override { Ran(4); }
  void RunRestoreFromSnapshotWizard() override { Ran(5); }
  int launched = -1;
  int launches = 0;

 private:
  void Ran(int i) {
    launched = i;
    ++launches;
  }
};

class WizardFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_wizards_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    DWORD error = 0;
    registry::StoreOptions options;
    options.durable = false;
    store_ = registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    registry::SetNodeStore(store_.get());
    registry::KeyId classes, k;
    ASSERT_EQ(store_->RootKey(registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(store_->CreateKey(classes, name, &k), ERROR_SUCCESS);
    ASSERT_EQ(store_->CreateKey(registry::kRegistryKey,
                                u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", &k),
              ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(k, u"ComputerName", registry::Value::Sz(u"WIZNODE")), ERROR_SUCCESS);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    for (const char* module : {ZHK_JUPANOCX_DOUBLE, ZHK_DURIVIVOZU_DOUBLE}) {
      ASSERT_EQ(com::RegisterServerModule(RealPath(module)), S_OK) << com::LastLoadError();
    }
    control_module_ = dlopen(RealPath(ZHK_JUPANOCX_DOUBLE).c_str(), RTLD_NOW);
    storage_module_ = dlopen(RealPath(ZHK_DURIVIVOZU_DOUBLE).c_str(), RTLD_NOW);
    ASSERT_TRUE(control_module_ && storage_module_) << dlerror();
    control_ = reinterpret_cast<JupanocxDoubleFunction>(dlsym(control_module_, "JupanocxDouble"))();
    fire_ = reinterpret_cast<JupanocxDoubleFireFunction>(dlsym(control_module_, "JupanocxDoubleFire"));
    storage_ = reinterpret_cast<DurivivozuDoubleFunction>(dlsym(storage_module_, "DurivivozuDouble"))();
    storage_log_ = reinterpret_cast<DurivivozuDoubleLogFunction>(dlsym(storage_module_, "DurivivozuDoubleLog"));
    reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(storage_module_, "DurivivozuDoubleReset"))();
    *control_ = JupanocxDoubleState{};
    // The installation: KVTDirectory with an agent program that writes its arguments' count.
    agent_dir_ = (dir_ / "kvt").string();
    std::filesystem::create_directories(agent_dir_);
    chmod(agent_dir_.c_str(), 0755);
    agent_log_ = (dir_ / "agent-starts").string();
    WriteAgent(0755);
    SetOptions(agent_dir_);
    clock_ = std::make_unique<ManualClock>();
    SetClock(clock_.get());
    app_ = std::make_unique<TestApp>();
  }

  void TearDown() override {
    StopClock();
    app_.reset();
    zhk::ui::testing::Pump();
    SetClock(nullptr);
    CoUninitialize();
    if (control_module_) dlclose(control_module_);
    if (storage_module_) dlclose(storage_module_);
    registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void WriteAgent(mode_t mode) {
    std::string path = agent_dir_ + "/vigant32";
    std::ofstream(path) << "#!/bin/sh\necho \"started $#\" >> " << agent_log_ << "\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // HKLM "Software\Korvane\Quenlow\Options" with "KVTDirectory" (absent with remove).
  void SetOptions(const std::string& directory, bool remove = false) {
    constexpr char16_t kKey[] = u"MACHINE\\Software\\Korvane\\Quenlow\\Options";
    if (remove) {
      store_->DeleteKey(registry::kRegistryKey, kKey, true);
      return;
    }
    registry::KeyId k;
    ASSERT_EQ(store_->CreateKey(registry::kRegistryKey, kKey, &k), ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(k, u"KVTDirectory", registry::Value::Sz(FromUtf8(directory))), ERROR_SUCCESS);
  }
  std::string AgentStarts() {
    std::ifstream in(agent_log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The application's host dialog and control, made as start-up makes them (for the wait tests).
  void MakeHost() {
    SetProfileRoot("Brannock\\Pargate\\Tallowmere", "ZHKWizard");
    RegisterResources();
    zhk::ui::ole::RegisterControlClass(zhk::jobsched::CLSID_Jupanocx);
    app_->m_pTarvinDlg = new CTarvinDlg;
    ASSERT_TRUE(app_->m_pTarvinDlg->Create());
  }
  void Fire(int32_t id, std::vector<zhk::jobsched::CtlValue> args = {}) {
    fire_(zhk::jobsched::EventArgs{id, std::move(args)});
    zhk::ui::testing::Pump(std::chrono::milliseconds(20));
    zhk::ui::testing::Pump();
  }
  // Answers of the control's double for the calls of one dispatch id, in order; the answer once they
  // are used up; the event that answers the next call.
  void Queue(const char* name, std::vector<zhk::jobsched::CtlValue> answers) {
    auto& q = control_->queued[Dispid(name)];
    for (auto& a : answers) q.push_back(a);
  }
  void Answer(const char* name, zhk::jobsched::CtlValue answer) { control_->answer[Dispid(name)] = answer; }
  void AnswerWith(const char* name, zhk::jobsched::EventArgs event) {
    control_->events_after[Dispid(name)].push_back({event});
  }
  // The recorded calls' names, one per line.
  std::string Calls() {
    std::string out;
    for (const auto& c : control_->calls) out += c.name + "\n";
    return out;
  }

  // Moves the process clock 100 ms every 2 ms of real time, until stopped.
  void RunClock() {
    running_ = true;
    mover_ = std::thread([this] {
      while (running_) {
        clock_->Advance(10000000 / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void StopClock() {
    running_ = false;
    if (mover_.joinable()) mover_.join();
  }

  std::filesystem::path dir_;
  std::unique_ptr<registry::Store> store_;
  void* control_module_ = nullptr;
  void* storage_module_ = nullptr;
  JupanocxDoubleState* control_ = nullptr;
  JupanocxDoubleFireFunction fire_ = nullptr;
  DurivivozuDoubleState* storage_ = nullptr;
  DurivivozuDoubleLogFunction storage_log_ = nullptr;
  std::string agent_dir_, agent_log_;
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<TestApp> app_;
  std::atomic<bool> running_{false};
  std::thread mover_;
};

}  // namespace zhk::wizards::testing
