// The process's window table and the window object behind an HWND (internal to zhk_ui and its
// controls).
//
// A window owns its widget unless the widget is a child widget of a Qt parent that owns it (controls
// and dialog children): then Qt deletes it with its parent. Handle values are never reused while the
// process lives, so a stale HWND answers "not a window" instead of reaching another window. The table
// is read by PostMessageW on any thread, so it keeps its own lock; everything else in a Window is
// touched on the GUI thread only.
#pragma once

#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/dialogs/dialogs.h"
#include "ui/win/winuser.h"

namespace zhk::ui {

struct Window {
  HWND hwnd = nullptr;
  QPointer<QWidget> widget;
  std::u16string class_name;
  WNDPROC class_proc = nullptr;  // the class's own behaviour
  WNDPROC proc = nullptr;        // the current procedure (a subclass procedure, or class_proc)
  HWND parent = nullptr;
  LONG_PTR id = 0;
  LONG_PTR user_data = 0;
  DWORD style = 0;
  DWORD ex_style = 0;
  std::u16string text;  // the text of windows whose class keeps none in its widget
  QRegion update;       // pending update region, client coordinates
  bool destroying = false;
  bool creating = true;  // until CreateWindowExW has set the window up: controls notify no one
  std::map<LONG_PTR, LONG_PTR> extra;  // values by index >= 0 (dialog and class extra bytes)
  HINSTANCE instance = nullptr;        // the module that created it (its resources)
  bool sends_paint = false;            // gets WM_PAINT (a program's class, a dialog)
  bool in_paint = false;               // inside its widget's paint event
  QImage canvas;                       // what GDI drew on it (transparent elsewhere); null until drawn
  void* font = nullptr;                // WM_SETFONT's font (HFONT)
};

// The window of a handle, or nullptr. The reference keeps the object (not the window) alive while a
// message to it is handled, even when the handler destroys the window.
std::shared_ptr<Window> FindWindow(HWND hwnd);
// Any thread: whether the handle is a window now.
bool IsLiveWindow(HWND hwnd);
// The window whose widget is `widget` or, failing that, its nearest ancestor with a window.
std::shared_ptr<Window> WindowOfWidget(const QWidget* widget);
// Gives `widget` a handle in the table; the window's procedures are set by the caller.
std::shared_ptr<Window> AttachWindow(QWidget* widget, std::u16string class_name, WNDPROC class_proc, HWND parent,
                     DWORD style, LONG_PTR id);
// Takes the window out of the table (the widget is left alone).
void DetachWindow(HWND hwnd);
// The direct child windows of `hwnd`, in creation order.
std::vector<HWND> ChildWindows(HWND hwnd);

// A window class: its procedure and the widget it makes for a new window. `make` gets the parent's
// widget (nullptr for a top-level window) and the window's style; nullptr means a plain widget whose
// painting, sizing and input go to the procedure.
struct WindowClass {
  std::u16string name;
  WNDPROC proc = nullptr;
  QWidget* (*make)(QWidget* parent, DWORD style) = nullptr;
};
// Registers a class built into the stand-in (the controls). Later registrations of a name replace
// earlier ones.
void RegisterBuiltinClass(const WindowClass& cls);

// Turns the Qt events of the window's widget into messages to its current procedure: focus, keys,
// mouse buttons, closing by the user. A control's class procedure lets its widget handle the
// original event through ReplayEvent.
void InstallInputFilter(Window& window);
// Inside the class procedure of a control: lets the widget handle the Qt event that the message being
// handled stands for, when it still stands for it (the message has not been changed or made up by a
// subclass procedure). Answers false when there is no such event.
bool ReplayEvent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// Lets `widget` handle `event` without the input filter turning it into messages again.
bool DeliverUnfiltered(QWidget* widget, QEvent* event);

// The dialog manager (dialog.cpp): Enter and Escape for the dialog that holds `control`; false when
// `control` is in no dialog or keeps the key (DLGC_WANTALLKEYS).
bool HandleDialogKey(HWND control, UINT vk);
void RegisterDialogClass();

// Painting (gdi): the widget's own paint event, then WM_PAINT for a window that gets it, then the
// canvas over both. Answers true when it handled the event.
bool PaintWindow(HWND hwnd, QWidget* widget, QEvent* event);

// Timers and queued messages of a window that goes away (messages.cpp).
void ForgetWindowTimers(HWND hwnd);
// Starts the GUI thread's queue and hands the thread message calls made on it to it (app.cpp, once).
void StartQueue();
void StartWindowQueue();

// Dialogs from a template (hidden until shown), and the modal loop: announces the dialog to the modal
// observer, runs it until EndDialog, destroys it and answers EndDialog's value.
HWND CreateDialogFromTemplate(HINSTANCE module, const DialogTemplate& tmpl, HWND parent, DLGPROC proc,
                              LPARAM param);
INT_PTR RunModal(HWND hwnd, const ModalInfo& info);

}  // namespace zhk::ui
