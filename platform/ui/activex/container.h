// The control container: dialogs host ActiveX controls by class id.
//
// RegisterControlClass(clsid) makes the class id's text ("{...}") a window class, so a dialog template
// names a control by its class id as the platform's templates do: the site window creates the control
// through the COM stand-in (CoCreateInstance, in-process) when it is made and releases it when it is
// destroyed; a control that cannot be created fails the window (and so the dialog). A control that
// answers IOleObject is started new (IPersistStreamInit::InitNew) and in-place activated with the site
// as its parent window and the site's client area as its position; it follows the site's size, gets the
// site's focus, and is closed (OLECLOSE_NOSAVE) when the site goes. What its window sends its parent
// (WM_COMMAND, WM_NOTIFY) goes on to the dialog, so the dialog hears the control as its item. The host calls the
// control through IDispatch by DISPID (ui/ole/olectl.h) and hears its events through its sink map.
//
// Built apart from zhk_ui (library zhk_ui_activex) because it links the COM library.
#pragma once

#include "com/objbase.h"
#include "ui/ole/olectl.h"

namespace zhk::ui::ole {

// Makes "{clsid}" a window class that hosts the control (GUI thread; later calls do nothing).
void RegisterControlClass(REFCLSID clsid);
// The control of a site window (no reference added), or nullptr.
IUnknown* ControlOf(HWND site);
// Connects `sink` to the control's connection point for `events`: S_OK with the cookie, or the
// failure of the control's IConnectionPointContainer.
HRESULT ConnectEvents(HWND site, REFIID events, IUnknown* sink, DWORD* cookie);
HRESULT DisconnectEvents(HWND site, REFIID events, DWORD cookie);

}  // namespace zhk::ui::ole
