// The control container: dialogs host ActiveX controls by class id.
//
// RegisterControlClass(clsid) makes the class id's text ("{...}") a window class, so a dialog template
// names a control by its class id as the platform's templates do: the site window creates the control
// through the COM stand-in (CoCreateInstance, in-process) when it is made and releases it when it is
// destroyed; a control that cannot be created fails the window (and so the dialog); an object that is
// no framework control is only held by the site. The host calls the control through IDispatch by DISPID (ui/ole/olectl.h) and hears its
// events through its sink map.
//
// The control (the framework's COleControl, answering IControlObject) gets a site (IControlSite) once
// the site window exists and takes that window as its own: the window keeps the template's id and
// place, and the control tells the dialog itself what it has to say. The site gives the window and the
// ambient properties UserMode, BackColor and ForeColor (the system's button colours) and Font (the
// dialog's font). At the window's last message the control is told the site is gone.
//
// Built apart from zhk_ui (library zhk_ui_activex) because it links the COM library.
#pragma once

#include "com/objbase.h"
#include "com/server.h"
#include "ui/ole/olectl.h"

namespace zhk::ui::ole {

// Makes "{clsid}" a window class that hosts the control (GUI thread; later calls do nothing).
void RegisterControlClass(REFCLSID clsid);
// The same for a control class the program itself holds: its sites make the control with `create`
// instead of through the registry.
void RegisterControlClass(REFCLSID clsid, zhk::com::CreateFunction create);
// The control of a site window (no reference added), or nullptr.
IUnknown* ControlOf(HWND site);
// A site window answers this message with its control (an IUnknown*, no reference added; 0 for none).
// The library is linked into several modules of one process and each copy knows the sites it made:
// ControlOf asks the window for a site it did not make, and a host that does not link the container
// (the console program's script runner) finds a dialog's control the same way.
constexpr UINT kSiteControlMessage = WM_USER + 0x7C51;
// Connects `sink` to the control's connection point for `events`: S_OK with the cookie, or the
// failure of the control's IConnectionPointContainer.
HRESULT ConnectEvents(HWND site, REFIID events, IUnknown* sink, DWORD* cookie);
HRESULT DisconnectEvents(HWND site, REFIID events, DWORD cookie);

// Whether sites made from now on tell their controls that the program runs (TRUE, the default) or is
// being designed (FALSE): their ambient UserMode.
void SetAmbientUserMode(bool user_mode);
// Shows the property frame with the property pages of the site's control, owned by `owner`; S_OK
// after the user closed it (or when the control has no pages), the control's or the frame's failure.
HRESULT ShowPropertyFrame(HWND site, HWND owner);

}  // namespace zhk::ui::ole
