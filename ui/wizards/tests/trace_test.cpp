// The control's wrappers and their trace: a scripted sequence against a golden file, tracing off,
// an unwritable trace file, and a call the control refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "wizards/jupanocx.h"
#include "wizards/tests/fixture.h"

namespace zhk::wizards {
namespace {

using zhk::jobsched::CtlValue;

class Trace : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    MakeHost();
    trace_ = (dir_ / "kvttrace.txt").string();
    WriteProfileString("Maintenance", "TraceFile", trace_);
  }
  // SetPriority 3, RequestScheduleList, a string result, a failing boolean, and a wait's text.
  void Sequence() {
    CJupanocx& c = app_->GetControl();
    c.SetPriority(3);
    EXPECT_TRUE(c.RequestScheduleList("SRV"));
    EXPECT_EQ(std::string(c.GetLastError()), "Error 2001: Not logged on to that scheduler server");
    EXPECT_FALSE(c.NewSchedule("SRV", "Nightly"));
    TraceText("Waiting for Event");
  }
  void Script() {
    control_->answer[152] = std::string("Error 2001: Not logged on to that scheduler server");
    control_->answer[169] = false;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string trace_;
};

TEST_F(Trace, ScriptedSequenceMatchesTheGoldenFile) {
  Script();
  WriteProfileInt("Maintenance", "Enable OCX Trace", 1);
  Sequence();
  EXPECT_EQ(Read(trace_), Read(std::string(ZHK_WIZARDS_GOLDEN) + "/trace.txt"));
  // The control saw each call with its arguments and types.
  ASSERT_EQ(control_->calls.size(), 4u);
  EXPECT_EQ(control_->calls[0].name, "Priority");
  EXPECT_EQ(std::get<int16_t>(control_->calls[0].args[0]), 3);
  EXPECT_EQ(std::get<std::string>(control_->calls[3].args[1]), "Nightly");
  // Later calls append.
  app_->GetControl().SetPriority(4);
  EXPECT_EQ(Read(trace_).substr(Read(std::string(ZHK_WIZARDS_GOLDEN) + "/trace.txt").size()),
            "\r\nMethod: SetPriority\r\n\tArg: propVal\t4\r\n\tArg: ReturnValue\tvoid");
}

TEST_F(Trace, TracingOffOrUnwritableChangesNoResult) {
  Script();
  WriteProfileInt("Maintenance", "Enable OCX Trace", 0);
  Sequence();
  EXPECT_FALSE(std::filesystem::exists(trace_));
  // On, but the file is a folder: nothing written, the same results.
  std::filesystem::create_directories(trace_);
  WriteProfileInt("Maintenance", "Enable OCX Trace", 1);
  Sequence();
  EXPECT_TRUE(std::filesystem::is_directory(trace_));
  // A drive path turns tracing off.
  WriteProfileString("Maintenance", "TraceFile", "c:\\kvttrace.txt");
  EXPECT_EQ(TraceFilePath(), "");
  Sequence();
  EXPECT_EQ(control_->calls.size(), 12u);
}

TEST_F(Trace, ARefusedCallRaisesTheDispatchException) {
  control_->answer[152] = int32_t(5);  // the control answers another type
  try {
    app_->GetControl().GetLastError();
    ADD_FAILURE() << "no exception";
  } catch (const COleDispatchException& e) {
    EXPECT_EQ(e.m_scError, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(e.m_dispid, 152);
  }
}

}  // namespace
}  // namespace zhk::wizards
