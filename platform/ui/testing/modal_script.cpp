/*
 * Checks the modals that open against an ordered list of steps and schedules what is done in each.
 * The constructor installs an observer that passes every reported modal to Observe, which compares
 * it with the step at next_. Actions, limits and forced endings do not run in the observer: they
 * go through InsideLoop as timers on the modal's own widget. next_ divides the steps met from
 * those still pending, and the destructor fails the test for the latter.
 */
#include "ui/testing/modal_script.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QTimer>
#include <QWidget>

#include "base/strings.h"
#include "ui/testing/driver.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"

namespace zhk::ui::testing {
namespace {

std::string Describe(const ModalInfo& info) {
  std::string s = info.message_box ? "message box" : "dialog " + std::to_string(info.template_id);
  s += " \"" + zhk::ToUtf8(info.caption) + "\"";
  if (!info.text.empty()) s += ": \"" + zhk::ToUtf8(info.text) + "\"";
  return s;
}

// A field left unset matches anything, so a step with no fields set takes whatever modal comes
// next. A step with a template id refuses message boxes.
bool Matches(const ModalStep& step, const ModalInfo& info) {
  if (step.template_id && (info.message_box || *step.template_id != info.template_id)) return false;
  if (step.caption && *step.caption != info.caption) return false;
  if (step.text && *step.text != info.text) return false;
  return true;
}

// Runs `f` once the modal's loop runs, unless the modal is gone by then. A step acts as the user
// would, and the user's input waits while the program waits for a call (the windows only paint then):
// so does the step, until the call has returned.
void InsideLoop(HWND hwnd, int delay_ms, std::function<void()> f) {
  auto w = FindWindow(hwnd);
  if (!w) return;
  // The widget is the timer's context object, so Qt drops the callback if the widget is destroyed
  // first. IsWindow covers a handle that died while the widget remained.
  QTimer::singleShot(delay_ms, w->widget.data(), [hwnd, f = std::move(f)] {
    if (!IsWindow(hwnd)) return;
    if (CallWaiting()) {
      // Tries again every 10 ms; a limit that passes during a waiting call therefore also takes
      // effect after it.
      InsideLoop(hwnd, 10, f);
      return;
    }
    f();
  });
}

}  // namespace

ModalScript::ModalScript() {
  // The observer holds `this`, which is why the script cannot be copied and the destructor removes
  // the observer before anything else.
  SetModalObserver([this](const ModalInfo& info) { Observe(info); });
}

ModalScript::~ModalScript() {
  SetModalObserver(nullptr);
  for (std::size_t i = next_; i < steps_.size(); ++i) {
    const ModalStep& s = steps_[i];
    ADD_FAILURE() << "expected modal never opened: "
                  << (s.template_id ? "dialog " + std::to_string(*s.template_id) : std::string("message box"))
                  << (s.caption ? " \"" + zhk::ToUtf8(*s.caption) + "\"" : std::string())
                  << (s.text ? ": \"" + zhk::ToUtf8(*s.text) + "\"" : std::string());
  }
}

ModalScript& ModalScript::Expect(ModalStep step) {
  steps_.push_back(std::move(step));
  return *this;
}

ModalScript& ModalScript::ExpectMessageBox(std::u16string caption, std::u16string text, int id) {
  return Expect(ModalStep{std::nullopt, std::move(caption), std::move(text), Press(id)});
}

ModalScript& ModalScript::ExpectDialog(int template_id, std::function<void(HWND)> action) {
  return Expect(ModalStep{template_id, std::nullopt, std::nullopt, std::move(action)});
}

ModalScript& ModalScript::Tolerate(int template_id) {
  tolerated_.push_back(template_id);
  return *this;
}

std::function<void(HWND)> ModalScript::Press(int id) {
  return [id](HWND modal) {
    HWND button = GetDlgItem(modal, id);
    if (button == nullptr) {
      ADD_FAILURE() << "the modal has no control " << id;
      // The modal is ended here because the click that should have ended it cannot happen, and the
      // program would stay in its loop.
      EndDialog(modal, IDCANCEL);
      return;
    }
    Click(button);
  };
}

void ModalScript::Observe(const ModalInfo& info) {
  HWND hwnd = info.hwnd;
  bool next_matches = next_ < steps_.size() && Matches(steps_[next_], info);
  // The next step is tried first, so a template that is both expected and tolerated still uses up
  // its step.
  if (!next_matches && !info.message_box &&
      std::find(tolerated_.begin(), tolerated_.end(), info.template_id) != tolerated_.end()) {
    return;
  }
  seen_.push_back(info);
  if (!next_matches) {
    ADD_FAILURE() << "unexpected modal " << Describe(info)
                  << (next_ < steps_.size() ? " (a different step was next)" : " (no step was left)");
    // next_ stays where it is, so the step that was due can still be met by a later modal.
    InsideLoop(hwnd, 0, [hwnd] { EndDialog(hwnd, IDCANCEL); });
    return;
  }
  // Advanced before the action runs, so a modal opened from inside the action is matched against
  // the following step.
  ModalStep& step = steps_[next_++];
  std::string what = Describe(info);
  InsideLoop(hwnd, int(step.limit.count()), [hwnd, what] {
    ADD_FAILURE() << "modal " << what << " outlived its step's limit";
    EndDialog(hwnd, IDCANCEL);
  });
  if (step.action) {
    // Copied out of the vector, because steps added later may move the element `step` refers to.
    auto action = step.action;
    InsideLoop(hwnd, 0, [hwnd, action] { action(hwnd); });
  }
}

}  // namespace zhk::ui::testing
