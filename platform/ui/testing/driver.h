// The test driver of the user-interface stand-in: an offscreen application with the fixed look, real
// input events sent to windows (so typed keys pass through subclass procedures and control filters),
// waiting with the queue running, and screenshots.
//
// Tests run headless: StartTestApplication selects Qt's "offscreen" platform unless QT_QPA_PLATFORM
// names another one (a real display under xvfb). Screenshots go to the folder named by
// ZHK_UI_TEST_OUTPUT, or "ui-screenshots" in the working directory (the build folder under CTest).
#pragma once

#include <QPoint>
#include <QString>

#include <chrono>
#include <functional>
#include <string>

#include "ui/win/winuser.h"

class QImage;

namespace zhk::ui::testing {

// Starts the application once per process (later calls do nothing).
void StartTestApplication();

// Lets Qt and the queue run for `duration` (posted messages are dispatched as a Qt loop does).
void Pump(std::chrono::milliseconds duration = std::chrono::milliseconds(0));
// Pumps until `done` answers true; false when `limit` passed first.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Real input: the events go to the window's widget through Qt, as a user's would.
void TypeText(HWND hwnd, const QString& text);
void PressKey(HWND hwnd, int qt_key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
void Click(HWND hwnd, QPoint at = QPoint(-1, -1));
void DoubleClick(HWND hwnd, QPoint at = QPoint(-1, -1));
// The right button: the window's context menu request follows.
void RightClick(HWND hwnd, QPoint at = QPoint(-1, -1));

// The window's text as WM_GETTEXT answers it.
std::u16string Text(HWND hwnd);

// Grabs the window (with its children) into a PNG named `name`.png in the output folder and answers
// the image; the path written goes to *path when given.
QImage Grab(HWND hwnd, const std::string& name, std::string* path = nullptr);
std::string OutputFolder();

}  // namespace zhk::ui::testing
