// What a console host and its snap-ins share about property pages: the callback through which a
// snap-in hands its pages to the host's sheet, the page callback of the snap-in's module, and the
// notification handle through which an open page tells the console that its object changed.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "com/interfaces.h"
#include "ui/sheets/prsht.h"

inline constexpr IID IID_IPropertySheetCallback = {
    0x85DE64DD, 0xEF21, 0x11CF, {0xA2, 0x85, 0x00, 0xC0, 0x4F, 0xD8, 0xDB, 0xE6}};

// Slots 3-4.
struct IPropertySheetCallback : IUnknown {
  static constexpr const IID& kIid = IID_IPropertySheetCallback;
  // The sheet takes the page over: S_OK, or E_INVALIDARG for a handle that is not a live page.
  virtual HRESULT AddPage(HPROPSHEETPAGE page) = 0;
  // Takes a page added before out again and destroys it: S_OK, or E_INVALIDARG for one never added.
  virtual HRESULT RemovePage(HPROPSHEETPAGE page) = 0;

 protected:
  ~IPropertySheetCallback() = default;
};
using LPPROPERTYSHEETCALLBACK = IPropertySheetCallback*;

// Lets a page's procedure run in its module's state; our modules keep no such state: S_OK for a
// record, E_POINTER for none.
HRESULT MMCPropPageCallback(void* page);
// Posts the change to the console that made `handle` (the console's own thread handles it after what
// it does now): S_OK, or E_INVALIDARG for a handle that is not one (freed or never made).
HRESULT MMCPropertyChangeNotify(LONG_PTR handle, LPARAM param);
// S_OK, or E_INVALIDARG for a handle that is not one.
HRESULT MMCFreeNotifyHandle(LONG_PTR handle);

namespace zhk::ui {

// The console's side of a notification handle: MMCPropertyChangeNotify(handle, param) posts `message`
// with `wparam` and `param` to `target`, from any thread. Never 0.
LONG_PTR CreatePropertyNotifyHandle(HWND target, UINT message, WPARAM wparam);

// The pages a host collects from its snap-ins, then shows in one sheet. Reference-counted; the host
// holds the first reference. Pages still held when the last reference goes are destroyed.
class PropertySheetPages final : public IPropertySheetCallback {
 public:
  PropertySheetPages() = default;
  PropertySheetPages(const PropertySheetPages&) = delete;
  PropertySheetPages& operator=(const PropertySheetPages&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT AddPage(HPROPSHEETPAGE page) override;
  HRESULT RemovePage(HPROPSHEETPAGE page) override;

  std::size_t Count() const;
  // Runs the sheet of `header` (flags, caption, parent, start page) over the pages collected, which it
  // takes over; PropertySheetW's answer (-1 when no page was added).
  INT_PTR Run(PROPSHEETHEADERW header);

 private:
  ~PropertySheetPages();
  mutable std::mutex mu_;
  ULONG refs_ = 1;
  std::vector<HPROPSHEETPAGE> pages_;
};

}  // namespace zhk::ui
