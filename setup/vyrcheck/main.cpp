// VyrCheck: the uninstall check program (vyrcheck.h).
#include <cstdio>
#include <string>

#include "base/usage.h"
#include "ui/win/app.h"

#include "setup/vyrcheck/vyrcheck.h"

namespace {

// Carries the tail from main to the dialog and the dialog's exit code back; the check itself runs
// in the dialog's message handler.
class CVyrCheckApp : public CWinApp {
 public:
  CVyrCheckApp() : CWinApp("VyrCheck") {}
  void SetTail(std::string tail) { tail_ = std::move(tail); }
  BOOL InitInstance() override {
    zhk::vyrcheck::RegisterResources();
    dialog_ = std::make_unique<zhk::vyrcheck::CVyrCheckDlg>(tail_);
    // When creation fails dialog_ stays set, so ExitCode() gives its initial kExitCancelled.
    if (!dialog_->Create(zhk::vyrcheck::IDD_VYRCHECK)) return FALSE;
    m_pMainWnd = dialog_.get();
    return TRUE;
  }
  int ExitInstance() override { return dialog_ ? dialog_->ExitCode() : zhk::vyrcheck::kExitCancelled; }

 private:
  std::string tail_;
  std::unique_ptr<zhk::vyrcheck::CVyrCheckDlg> dialog_;
};

CVyrCheckApp theApp;

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("VyrCheck");
  // Before the application object, which needs a display.
  if (zhk::AnswerHelp(argc, argv, zhk::vyrcheck::kUsage)) return 0;
  std::string tail;
  // Joins the arguments with single spaces: /S and /NO given together become the one tail "/S
  // /NO".
  for (int i = 1; i < argc; ++i) tail += (i > 1 ? " " : "") + std::string(argv[i]);
  bool silent = false, uninstall = true;
  // Parsed here to refuse a wrong tail and to learn of /S before a display is needed;
  // CheckAndUninstall parses the same tail again.
  if (!zhk::vyrcheck::ParseTail(tail, &silent, &uninstall)) return zhk::vyrcheck::kExitUsage;
  // A silent check asks nothing and shows nothing: it runs without windows, display or not.
  if (silent) return zhk::vyrcheck::CheckAndUninstall(tail, nullptr);
  if (!zhk::ui::DisplayAvailable()) {
    std::fprintf(stderr,
                 "VyrCheck: there is no display to ask the questions on; VyrCheck /S checks without "
                 "questions\n");
    return zhk::vyrcheck::kExitCancelled;
  }
  // Must precede AfxWinMain, because InitInstance copies the tail into the dialog.
  theApp.SetTail(tail);
  return AfxWinMain(argc, argv);
}
