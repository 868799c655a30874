// A double of the cluster administrator for the extension object: a data object answering the four
// host interfaces, and the two callbacks, each recording what it receives and counting references.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ui/cluadmin/cluadmex.h"

namespace cluadmex_test {

// One object behind all four interfaces. The test sets the public fields to choose the answers and
// owns the object, because the count never frees it; refs back at 1 means every reference taken
// was released.
class HostData final : public IGetClusterUIInfo,
                       public IGetClusterDataInfo,
                       public IGetClusterObjectInfo,
                       public IGetClusterResourceInfo {
 public:
  LONG count = 1;
  CLUADMEX_OBJECT_TYPE type = CLUADMEX_OT_RESOURCE;
  std::u16string name = u"FX1";
  std::u16string type_name = u"ZHK Fixture Type";
  HRESOURCE resource = reinterpret_cast<HRESOURCE>(0x5151);
  HCLUSTER cluster = reinterpret_cast<HCLUSTER>(0x4242);
  HICON icon = nullptr;
  std::atomic<LONG> refs{1};

  // Each of the four bases brings its own IUnknown, so a direct conversion would be ambiguous.
  // Going through IGetClusterUIInfo gives the same pointer QueryInterface returns for
  // IID_IUnknown, which keeps COM identity.
  IUnknown* Unknown() { return static_cast<IGetClusterUIInfo*>(this); }
  HRESULT QueryInterface(REFIID riid, void** o) override {
    if (riid == IID_IUnknown || riid == IID_IGetClusterUIInfo) *o = static_cast<IGetClusterUIInfo*>(this);
    else if (riid == IID_IGetClusterDataInfo) *o = static_cast<IGetClusterDataInfo*>(this);
    else if (riid == IID_IGetClusterObjectInfo) *o = static_cast<IGetClusterObjectInfo*>(this);
    else if (riid == IID_IGetClusterResourceInfo) *o = static_cast<IGetClusterResourceInfo*>(this);
    else return *o = nullptr, E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  // Counts down without deleting, so the object may live on the stack and refs can still be read
  // after the last release.
  ULONG Release() override { return ULONG(--refs); }
  LCID GetLocale() override { return 0x0409; }
  HFONT GetFont() override { return nullptr; }
  HICON GetIcon() override { return icon; }
  HRESULT GetClusterName(WCHAR* b, LONG* n) override { return Text(u"ZCLUS", b, n); }
  HCLUSTER GetClusterHandle() override { return cluster; }
  LONG GetObjectCount() override { return count; }
  HRESULT GetObjectName(LONG i, WCHAR* b, LONG* n) override { return i < count ? Text(name, b, n) : E_INVALIDARG; }
  CLUADMEX_OBJECT_TYPE GetObjectType(LONG i) override { return i < count ? type : CLUADMEX_OT_NONE; }
  HRESOURCE GetResourceHandle(LONG i) override { return i < count && type == CLUADMEX_OT_RESOURCE ? resource : nullptr; }
  HRESULT GetResourceTypeName(LONG i, WCHAR* b, LONG* n) override {
    return i < count ? Text(type_name, b, n) : E_INVALIDARG;
  }

 private:
  // On entry *n is the room in characters, terminator included; on return it is the length without
  // it. For "FX1", a null buffer answers 3 with S_OK, room 3 fails with ERROR_MORE_DATA and still
  // reports 3, and room 4 copies the text.
  static HRESULT Text(const std::u16string& s, WCHAR* b, LONG* n) {
    if (!n) return E_POINTER;
    // Saved first, because the next line overwrites the caller's room with the length.
    LONG room = *n;
    *n = LONG(s.size());
    if (!b) return S_OK;
    if (room < LONG(s.size()) + 1) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    std::copy(s.begin(), s.end(), b);
    b[s.size()] = 0;
    return S_OK;
  }
};

// Stands in for both host callbacks and, like HostData, is owned by the test and not freed by
// Release. Page handles are only recorded, never destroyed here.
class Callbacks final : public IWCPropertySheetCallback, public IWCWizardCallback {
 public:
  std::vector<HPROPSHEETPAGE> pages;
  std::vector<std::pair<HPROPSHEETPAGE, BOOL>> enable_next;
  HRESULT refuse = S_OK;  // what AddPropertySheetPage and AddWizardPage answer
  std::atomic<LONG> refs{1};

  HRESULT QueryInterface(REFIID riid, void** o) override {
    if (riid == IID_IUnknown || riid == IID_IWCPropertySheetCallback) *o = static_cast<IWCPropertySheetCallback*>(this);
    else if (riid == IID_IWCWizardCallback) *o = static_cast<IWCWizardCallback*>(this);
    else return *o = nullptr, E_NOINTERFACE;
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override { return ULONG(--refs); }
  HRESULT AddPropertySheetPage(HPROPSHEETPAGE page) override { return Add(page); }
  HRESULT AddWizardPage(HPROPSHEETPAGE page) override { return Add(page); }
  // Recorded in call order whatever refuse holds.
  HRESULT EnableNext(HPROPSHEETPAGE page, BOOL enable) override {
    enable_next.push_back({page, enable});
    return S_OK;
  }
  // Neither this nor Wizard counts a reference, unlike QueryInterface.
  IWCPropertySheetCallback* Sheet() { return this; }
  IWCWizardCallback* Wizard() { return this; }

 private:
  // Sheet and wizard pages share one list. A refused page is not recorded; a success code in
  // refuse, such as S_FALSE, still records the page and answers S_OK.
  HRESULT Add(HPROPSHEETPAGE page) {
    if (FAILED(refuse)) return refuse;
    pages.push_back(page);
    return S_OK;
  }
};

}  // namespace cluadmex_test
