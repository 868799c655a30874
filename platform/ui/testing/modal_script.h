// The scripted modal driver: the ordered list of modal dialogs and message boxes a test expects, and
// what to do in each.
//
// While a script lives it observes every modal that opens. The next step must match it (a dialog by
// template id, a message box by caption and text); its action then runs inside the modal's own loop
// (it may type, click, and end the modal). A modal that matches no step fails the test with its caption
// and text and is ended with IDCANCEL; a modal still open when its step's limit has passed fails the
// test and is ended with IDCANCEL, so that no test hangs. When the script goes away, steps that never
// came fail the test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialogs/dialogs.h"

namespace zhk::ui::testing {

struct ModalStep {
  std::optional<int> template_id;        // a dialog of this template
  std::optional<std::u16string> caption;  // a message box (or dialog) with this caption
  std::optional<std::u16string> text;     // a message box with this text
  std::function<void(HWND)> action;       // runs inside the modal's loop
  // Only a guard against a modal nobody ends: a step's own work (screenshots, nested dialogs) takes
  // many seconds in a sanitizer build on a loaded machine.
  std::chrono::milliseconds limit{60000};
};

class ModalScript {
 public:
  ModalScript();
  ~ModalScript();
  ModalScript(const ModalScript&) = delete;
  ModalScript& operator=(const ModalScript&) = delete;

  ModalScript& Expect(ModalStep step);
  // A message box with this caption and text, answered by pressing the button `id` (a real click).
  ModalScript& ExpectMessageBox(std::u16string caption, std::u16string text, int id);
  // A dialog of the template; `action` runs inside it.
  ModalScript& ExpectDialog(int template_id, std::function<void(HWND)> action);
  // A dialog of the template that may open between steps and closes itself (a progress or "waiting"
  // dialog shown only when an answer is slow): left alone, and not counted among the modals seen.
  ModalScript& Tolerate(int template_id);

  // The modals seen so far, in order.
  const std::vector<ModalInfo>& Seen() const { return seen_; }
  // Steps not reached yet.
  std::size_t Pending() const { return steps_.size() - next_; }

  // An action that clicks the control `id` of the modal.
  static std::function<void(HWND)> Press(int id);

 private:
  void Observe(const ModalInfo& info);

  std::vector<ModalStep> steps_;
  std::size_t next_ = 0;
  std::vector<int> tolerated_;
  std::vector<ModalInfo> seen_;
};

}  // namespace zhk::ui::testing
