// ActiveX controls in dialogs: a fixture control created by class id through the COM stand-in, called
// by DISPID, heard through its events, saved and loaded, and registered with its control keys.
#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "com/comptr.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "ui/activex/container.h"
#include "ui/dialogs/dialogs.h"
#include "ui/ole/olefont.h"
#include "ui/testing/driver.h"
#include "ui/mfc/afxwin.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/modal_script.h"
#include "ui/tests/modules/clock_control.h"
#include "ui/tests/modules/test_control.h"

namespace {

using zhk::com::ComPtr;
using zhk::ui::testing::Pump;

// Falls back to the path as given when it cannot be resolved. The registration test compares the
// registered server path with this one as text, so symbolic links must be gone from it.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}
const std::string kControlModule = RealPath(ZHK_UI_TEST_CONTROL);
const std::string kClockModule = RealPath(ZHK_UI_TEST_CLOCK);
constexpr int kClockDialog = 945;
constexpr int kClock = 1202;

constexpr int kHostDialog = 940;
constexpr int kCalendar = 1201;

// A stream over memory, as a host keeps a control's saved state.
class MemoryStream final : public IStream {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    // ISequentialStream and IUnknown are bases of IStream, so one pointer answers all three ids.
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the test's stack
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    // A read past the remaining bytes is cut short and still returns S_OK; the caller learns of it
    // from `read`. Asked for 10 with 4 left, it copies 4.
    ULONG n = ULONG(std::min<std::size_t>(size, data_.size() - pos_));
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    if (read != nullptr) *read = n;
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    // Writes overwrite in place and grow the buffer just as far as needed: 4 bytes at position 2
    // of a 5-byte stream make it 6 bytes long.
    if (pos_ + size > data_.size()) data_.resize(pos_ + size);
    std::memcpy(data_.data() + pos_, buffer, size);
    pos_ += size;
    if (written != nullptr) *written = size;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    // Seeks from the current position or the end are refused, as are negative offsets.
    if (origin != STREAM_SEEK_SET || move.QuadPart < 0) return E_NOTIMPL;
    pos_ = std::size_t(move.QuadPart);
    if (position != nullptr) position->QuadPart = pos_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
  // Reading and writing share one position, so a stream just written must be rewound before it is
  // loaded from.
  void Rewind() { pos_ = 0; }
  std::size_t Size() const { return data_.size(); }

 private:
  ULONG refs_ = 1;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A node store in a temporary directory with the containers of a classes root, and the COM library.
class ActiveXTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    // The suite's class strings are static because the templates take bare pointers to their
    // characters, which must stay valid after this function returns.
    zhk::ui::ole::RegisterControlClass(CLSID_TestCalendar);
    static std::u16string class_name = zhk::GuidToString(CLSID_TestCalendar);
    static std::u16string missing = zhk::GuidToString(LIBID_TestCalendar);  // no class of that id
    // The library's id is made known as a window class although no control answers to it. The
    // "Broken" template can thus be registered, and creating its dialog fails at the control.
    zhk::ui::ole::RegisterControlClass(LIBID_TestCalendar);
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kHostDialog, u"Schedule", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION, 0, 0, 200, 100,
                                {{kCalendar, class_name.c_str(), nullptr, WS_TABSTOP | WS_VISIBLE, 10, 10, 120, 60}}});
    zhk::ui::ole::RegisterControlClass(CLSID_TestClock);
    static std::u16string clock_class = zhk::GuidToString(CLSID_TestClock);
    // The font differs from the other templates on purpose of the check below: the clock must
    // report 10 ambient points, which it could not get from an 8-point dialog.
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kClockDialog, u"Schedule", u"Verdana", 10, WS_POPUP | WS_CAPTION, 0, 0, 200, 100,
                                {{kClock, clock_class.c_str(), u"Clock", WS_TABSTOP | WS_VISIBLE, 10, 10, 80, 14}}});
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kHostDialog + 1, u"Broken", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION, 0, 0, 200, 100,
                                {{kCalendar, missing.c_str(), nullptr, WS_VISIBLE, 10, 10, 120, 60}}});
  }
  void SetUp() override {
    // The process id keeps test processes running side by side apart. A directory left by an
    // earlier process with the same id is removed before use.
    dir_ = std::filesystem::temp_directory_path() / ("zhk_ui_activex_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DWORD error = 0;
    zhk::registry::StoreOptions options;
    options.durable = false;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    // The registry gets a bare pointer while store_ keeps ownership, so TearDown has to take it
    // back before the store is destroyed.
    zhk::registry::SetNodeStore(store_.get());
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &root_), ERROR_SUCCESS);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      zhk::registry::KeyId k;
      ASSERT_EQ(store_->CreateKey(root_, name, &k), ERROR_SUCCESS);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    // The order matters: COM is shut down while the store is still in place, then the global
    // pointer is cleared, then the store is closed, and its directory goes last.
    CoUninitialize();
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The default value of a key below the classes root; "<none>" when the key is missing.
  std::u16string Default(const std::u16string& path) {
    zhk::registry::KeyId key;
    if (store_->OpenKey(root_, path, &key) != ERROR_SUCCESS) return u"<none>";
    zhk::registry::Value value;
    std::u16string text;
    if (store_->GetValue(key, u"", &value) != ERROR_SUCCESS || !value.AsString(&text)) return u"";
    return text;
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  zhk::registry::KeyId root_{};
};

// Makes registration fail at chosen store steps to check the error codes and the clean-up, then
// registers for real and compares the keys written.
TEST_F(ActiveXTest, RegistrationWritesTheControlKeysAndFailsWithItsSelfRegistrationResults) {
  std::u16string key = u"CLSID\\" + zhk::GuidToString(CLSID_TestCalendar);
  std::u16string path = zhk::FromUtf8(kControlModule);
  // Registration with its n-th store step failing (0: none); a failure leaves nothing behind.
  auto attempt = [&](int n) {
    store_->FailStepForTest(n);
    HRESULT hr = zhk::com::RegisterServerModule(kControlModule);
    // Switched off before the clean-up below, so that the injected failure cannot hit
    // unregistration or the lookup.
    store_->FailStepForTest(0);
    if (hr == S_OK) {
      // A registration that succeeds is undone, so each attempt starts from the same store and the
      // step numbers stay comparable.
      EXPECT_EQ(zhk::com::UnregisterServerModule(kControlModule), S_OK);
    } else {
      EXPECT_EQ(Default(key), u"<none>") << n;
    }
    return hr;
  };
  // The classes' keys are written first and the type library's last: find the last step.
  int low = 1, high = 1;
  while (attempt(high) != S_OK) high *= 2;
  // Doubling stopped at a step number beyond the last one; halving now finds the smallest such
  // number. With 11 steps, high stops at 16, then the middles 8, 12, 10 and 11 narrow low to 12,
  // and low - 1 is the last step that can fail.
  while (low < high) {
    int mid = (low + high) / 2;
    if (attempt(mid) != S_OK) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  EXPECT_EQ(attempt(1), SELFREG_E_CLASS);
  EXPECT_EQ(attempt(low - 1), SELFREG_E_TYPELIB);
  // This attempt also unregisters again, hence the separate registration on the next line for the
  // key checks.
  ASSERT_EQ(attempt(0), S_OK);
  ASSERT_EQ(zhk::com::RegisterServerModule(kControlModule), S_OK);
  EXPECT_EQ(Default(key), u"Test calendar control");
  EXPECT_EQ(Default(key + u"\\InprocServer32"), path);
  EXPECT_EQ(Default(key + u"\\Control"), u"");
  EXPECT_EQ(Default(key + u"\\ToolboxBitmap32"), path + u", 5");
  EXPECT_EQ(Default(key + u"\\MiscStatus"), u"0");
  // The subkey is named after the drawing aspect, 1 being DVASPECT_CONTENT; the plain MiscStatus
  // key above holds the value for other aspects.
  EXPECT_EQ(Default(key + u"\\MiscStatus\\1"), zhk::FromUtf8(std::to_string(kTestCalendarMiscStatus)));
  EXPECT_EQ(Default(key + u"\\TypeLib"), zhk::GuidToString(LIBID_TestCalendar));
  EXPECT_EQ(Default(key + u"\\Version"), u"1.2");
  EXPECT_EQ(Default(u"TypeLib\\" + zhk::GuidToString(LIBID_TestCalendar) + u"\\1.2"), u"Test calendar library");
  EXPECT_EQ(zhk::com::UnregisterServerModule(kControlModule), S_OK);
  EXPECT_EQ(Default(key + u"\\Control"), u"<none>");
}

TEST_F(ActiveXTest, ADialogHostsTheControlByClassIdAndHearsItsEventsOnlyWhileDispatching) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kControlModule), S_OK);
  EXPECT_EQ(CreateDialogParamW(nullptr, kHostDialog + 1, nullptr, nullptr, 0), nullptr) << "no such control";

  HWND dialog = CreateDialogParamW(nullptr, kHostDialog, nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  HWND site = GetDlgItem(dialog, kCalendar);
  // Asserted before the query, which needs a control to ask.
  ASSERT_NE(zhk::ui::ole::ControlOf(site), nullptr);
  ComPtr<IDispatch> calendar;
  ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(site), calendar.Put()), S_OK);

  // A method with an out DATE.
  DATE stamp = 0;
  VARIANT out;
  VariantInit(&out);
  // By reference: the variant carries the address of `stamp` and the control writes its answer
  // there, so the variant itself owns nothing to clear.
  out.vt = VT_BYREF | VT_DATE;
  out.pdate = &stamp;
  EXPECT_EQ(zhk::ui::ole::Invoke(calendar.get(), kDispGetStamp, DISPATCH_METHOD, {out}), S_OK);
  SYSTEMTIME st{};
  ASSERT_TRUE(VariantTimeToSystemTime(stamp, &st));
  // Noon on 1 January 2000 is 36526.5 as a DATE: whole days since 30 December 1899, with the time
  // of day as the fraction.
  EXPECT_EQ(std::vector<int>({st.wYear, st.wMonth, st.wDay, st.wHour}), std::vector<int>({2000, 1, 1, 12}));

  // Property put and get.
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"Nightly snapshots");
  EXPECT_EQ(zhk::ui::ole::Invoke(calendar.get(), kDispCaption, DISPATCH_PROPERTYPUT, {text}), S_OK);
  // Freed right after the put, so the get below shows that the control keeps a copy of its own.
  VariantClear(&text);
  VARIANT got;
  VariantInit(&got);
  EXPECT_EQ(zhk::ui::ole::Invoke(calendar.get(), kDispCaption, DISPATCH_PROPERTYGET, {}, &got), S_OK);
  ASSERT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(got.bstrVal, SysStringLen(got.bstrVal)), u"Nightly snapshots");
  VariantClear(&got);
  EXPECT_EQ(zhk::ui::ole::Invoke(calendar.get(), 99, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);

  // Events reach the sink map when the thread dispatches messages, not inside the call.
  std::vector<std::pair<LONG, std::u16string>> heard;
  // Made on the heap with a reference held by the test, which is given up by Release once the
  // events are disconnected.
  auto* sinks = new zhk::ui::ole::SinkMap;
  // DISPPARAMS holds arguments last to first, so rgvarg[1] is the event's first argument, the
  // number, and rgvarg[0] its second, the caption.
  sinks->On(kEventRang, [&heard](DISPPARAMS* p) {
    ASSERT_EQ(p->cArgs, 2u);
    heard.emplace_back(p->rgvarg[1].lVal, std::u16string(p->rgvarg[0].bstrVal, SysStringLen(p->rgvarg[0].bstrVal)));
  });
  DWORD cookie = 0;
  ASSERT_EQ(zhk::ui::ole::ConnectEvents(site, DIID_TestCalendarEvents, sinks, &cookie), S_OK);
  VARIANT n;
  VariantInit(&n);
  // Sent as a 16-bit integer, while the event handler reads the same 7 back through the 32-bit
  // lVal.
  n.vt = VT_I2;
  n.iVal = 7;
  EXPECT_EQ(zhk::ui::ole::Invoke(calendar.get(), kDispRing, DISPATCH_METHOD, {n}), S_OK);
  EXPECT_TRUE(heard.empty());
  Pump();
  EXPECT_EQ(heard, (std::vector<std::pair<LONG, std::u16string>>{{7, u"Nightly snapshots"}}));
  EXPECT_EQ(zhk::ui::ole::DisconnectEvents(site, DIID_TestCalendarEvents, cookie), S_OK);
  // Ringing still succeeds with nobody connected; the count after the next Pump shows that nothing
  // was delivered.
  EXPECT_EQ(zhk::ui::ole::Invoke(calendar.get(), kDispRing, DISPATCH_METHOD, {n}), S_OK);
  Pump();
  EXPECT_EQ(heard.size(), 1u) << "no sink any more";
  sinks->Release();

  // Saved and loaded into a second control.
  ComPtr<IPersistStreamInit> persist;
  ASSERT_EQ(calendar.As(&persist), S_OK);
  // IsDirty answers S_OK for changed and S_FALSE for unchanged, so a SUCCEEDED test would not tell
  // them apart. The caption put above made it dirty, and Save with TRUE clears the mark.
  EXPECT_EQ(persist->IsDirty(), S_OK);
  MemoryStream stream;
  EXPECT_EQ(persist->Save(&stream, TRUE), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  ComPtr<IPersistStreamInit> copy;
  // This control is created directly, with no dialog or site, so its state can come from the
  // stream alone.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalendar, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStreamInit, copy.PutVoid()),
            S_OK);
  stream.Rewind();
  EXPECT_EQ(copy->Load(&stream), S_OK);
  ComPtr<IDispatch> copy_dispatch;
  ASSERT_EQ(copy.As(&copy_dispatch), S_OK);
  EXPECT_EQ(zhk::ui::ole::Invoke(copy_dispatch.get(), kDispCaption, DISPATCH_PROPERTYGET, {}, &got), S_OK);
  EXPECT_EQ(std::u16string(got.bstrVal, SysStringLen(got.bstrVal)), u"Nightly snapshots");
  VariantClear(&got);

  // The test's references go before the window does. Afterwards `site` is a stale handle, and
  // ControlOf must answer null for it.
  calendar.Reset();
  persist.Reset();
  copy.Reset();
  copy_dispatch.Reset();
  DestroyWindow(dialog);
  EXPECT_EQ(zhk::ui::ole::ControlOf(site), nullptr);
  Pump();
}

// What the clock's host dialog hears.
std::vector<std::pair<int, int>> g_commands;
// A dialog procedure gets no context of the test's, so the commands go into a global that the test
// clears first. Each is kept as control id, then notification code, the low and high words of
// wparam.
INT_PTR ClockHostProc(HWND, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_COMMAND) g_commands.emplace_back(LOWORD(wparam), HIWORD(wparam));
  return message == WM_INITDIALOG;
}

// Only the type is set. The caller must fill the matching member before use, and for a VT_BYREF
// type that member is a pointer to a variable that outlives the call.
VARIANT Variant(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

std::u16string FaceOf(HFONT font) {
  LOGFONTW lf{};
  if (font == nullptr || GetObjectW(font, sizeof lf, &lf) == 0) return u"<none>";
  return lf.lfFaceName;
}

// A control written in the framework's shape (an 8-bit module): its window is the site's, it takes the
// ambient font and user mode, runs its dispatch map, persists its font, and shows its page in the
// property frame.
TEST_F(ActiveXTest, AFrameworkControlTakesTheSiteAndPersistsItsProperties) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kClockModule), S_OK);
  g_commands.clear();
  HWND dialog = CreateDialogParamW(nullptr, kClockDialog, nullptr, ClockHostProc, 0);
  ASSERT_NE(dialog, nullptr);
  HWND site = GetDlgItem(dialog, kClock);
  ComPtr<IDispatch> clock;
  ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(site), clock.Put()), S_OK);
  // The permanent map is asked because it creates no temporary wrapper: a non-null answer means
  // that a CWnd is really attached to the handle.
  ASSERT_NE(CWnd::FromHandlePermanent(site), nullptr) << "the control's window is the site's";
  HWND field = GetDlgItem(site, kClockField);
  ASSERT_NE(field, nullptr) << "made by the control's OnCreate";
  // The field starts in MS Sans Serif although the template names Verdana; the ambient font is
  // checked apart, by its size, below.
  EXPECT_EQ(FaceOf(reinterpret_cast<HFONT>(SendMessageW(field, WM_GETFONT, 0, 0))), u"MS Sans Serif");

  LONG points = 0;
  VARIANT out = Variant(VT_BYREF | VT_I4);
  out.plVal = &points;
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), kClockAmbientPoints, DISPATCH_METHOD, {out}), S_OK);
  EXPECT_EQ(points, 10) << "the dialog's font";

  // Methods by DISPID and by name; the host hears the change; the event arrives while dispatching.
  std::vector<DATE> heard;
  auto* sinks = new zhk::ui::ole::SinkMap;
  sinks->On(kClockTimeSet, [&heard](DISPPARAMS* p) { heard.push_back(p->rgvarg[0].date); });
  DWORD cookie = 0;
  ASSERT_EQ(zhk::ui::ole::ConnectEvents(site, DIID_TestClockEvents, sinks, &cookie), S_OK);
  VARIANT time = Variant(VT_DATE);
  // A DATE's fraction is the time of day: 0.75 of 24 hours is 18:00, the text expected in the
  // field.
  time.date = 0.75;
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), kClockSetTime, DISPATCH_METHOD, {time}), S_OK);
  EXPECT_EQ(zhk::ui::testing::Text(field), u"18:00");
  // The change notification has reached the dialog before Invoke returns, under the control's id
  // and not the inner field's. The event to the sink has not; it waits for Pump.
  EXPECT_EQ(g_commands, (std::vector<std::pair<int, int>>{{kClock, EN_CHANGE}}));
  EXPECT_TRUE(heard.empty());
  Pump();
  EXPECT_EQ(heard, std::vector<DATE>{0.75});
  EXPECT_EQ(zhk::ui::ole::DisconnectEvents(site, DIID_TestClockEvents, cookie), S_OK);
  sinks->Release();
  DATE read = 0;
  out = Variant(VT_BYREF | VT_DATE);
  out.pdate = &read;
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), kClockGetTime, DISPATCH_METHOD, {out}), S_OK);
  EXPECT_EQ(read, 0.75);
  // Lower case on purpose of the lookup: names are matched without regard to case. The string is a
  // variable because GetIDsOfNames takes pointers to writable characters.
  std::u16string name = u"settime";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(clock->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, kClockSetTime);
  // Wrong calls: an unknown member, a missing argument, an out argument that is not by reference.
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), 77, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), kClockSetTime, DISPATCH_METHOD, {}), DISP_E_BADPARAMCOUNT);
  // `time` is a plain VT_DATE, so there is no address to write the answer to.
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), kClockGetTime, DISPATCH_METHOD, {time}), DISP_E_TYPEMISMATCH);

  // The stock Enabled property reaches the window and its children.
  VARIANT off = Variant(VT_BOOL);
  // The control stays disabled from here on. The loaded copy must come up disabled too, and the
  // property page must open with its box unchecked.
  off.boolVal = VARIANT_FALSE;
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), DISPID_ENABLED, DISPATCH_PROPERTYPUT, {off}), S_OK);
  EXPECT_FALSE(IsWindowEnabled(site));
  EXPECT_FALSE(IsWindowEnabled(field));
  VARIANT got;
  VariantInit(&got);
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &got), S_OK);
  EXPECT_EQ(got.vt, VT_BOOL);
  EXPECT_EQ(got.boolVal, VARIANT_FALSE);

  // A font property: the field takes the new font; the control is modified.
  std::u16string verdana = u"Verdana";
  FONTDESC desc{sizeof(FONTDESC), verdana.data(), {}, 700, 0, FALSE, FALSE, FALSE};
  // The size is a CURRENCY, an integer scaled by 10000, so 120000 asks for 12 points.
  desc.cySize.int64 = 120000;
  ComPtr<IDispatch> font;
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IDispatch, font.PutVoid()), S_OK);
  VARIANT font_value = Variant(VT_DISPATCH);
  // The pointer is borrowed from `font`, with no reference added. The variant must not be cleared,
  // as VariantClear would release a reference it does not own.
  font_value.pdispVal = font.get();
  EXPECT_EQ(zhk::ui::ole::Invoke(clock.get(), kClockFont, DISPATCH_PROPERTYPUT, {font_value}), S_OK);
  EXPECT_EQ(FaceOf(reinterpret_cast<HFONT>(SendMessageW(field, WM_GETFONT, 0, 0))), u"Verdana");
  ComPtr<IPersistStreamInit> persist;
  ASSERT_EQ(clock.As(&persist), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_OK);

  // Saved and loaded into a second control; a stream of something else fails and changes nothing.
  MemoryStream stream;
  EXPECT_EQ(persist->Save(&stream, TRUE), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  ComPtr<IPersistStreamInit> copy;
  ASSERT_EQ(CoCreateInstance(CLSID_TestClock, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStreamInit, copy.PutVoid()), S_OK);
  ASSERT_EQ(copy->InitNew(), S_OK);
  stream.Rewind();
  EXPECT_EQ(copy->Load(&stream), S_OK);
  ComPtr<IDispatch> copy_dispatch;
  ASSERT_EQ(copy.As(&copy_dispatch), S_OK);
  // Reads the font property, then asks that font object for its name and size. The scaled size is
  // divided back, so 120000 gives "Verdana 12". The face and the font own resources and are
  // cleared once the text is built; the size is a plain number.
  auto font_of = [](IDispatch* control) {
    VARIANT f;
    VariantInit(&f);
    EXPECT_EQ(zhk::ui::ole::Invoke(control, kClockFont, DISPATCH_PROPERTYGET, {}, &f), S_OK);
    VARIANT face, size;
    VariantInit(&face);
    VariantInit(&size);
    zhk::ui::ole::Invoke(f.pdispVal, DISPID_FONT_NAME, DISPATCH_PROPERTYGET, {}, &face);
    zhk::ui::ole::Invoke(f.pdispVal, DISPID_FONT_SIZE, DISPATCH_PROPERTYGET, {}, &size);
    std::u16string text = std::u16string(face.bstrVal, SysStringLen(face.bstrVal)) + u" " +
                          zhk::FromUtf8(std::to_string(size.cyVal.int64 / 10000));
    VariantClear(&face);
    VariantClear(&f);
    return text;
  };
  EXPECT_EQ(font_of(copy_dispatch.get()), u"Verdana 12");
  EXPECT_EQ(zhk::ui::ole::Invoke(copy_dispatch.get(), DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &got), S_OK);
  EXPECT_EQ(got.boolVal, VARIANT_FALSE);
  // The last case passes its length of 12, since its text holds zero bytes at which a plain string
  // constructor would stop.
  for (std::string junk : {std::string("ZXCP"), std::string("not a property set at all"),
                           std::string("ZXCP\1\0\0\0\xff\xff\xff\xff", 12)}) {
    MemoryStream bad;
    ULONG written = 0;
    bad.Write(junk.data(), ULONG(junk.size()), &written);
    bad.Rewind();
    EXPECT_EQ(copy->Load(&bad), E_FAIL) << junk;
    // Checked after each failed load: the copy must still have the font it took from the good
    // stream.
    EXPECT_EQ(font_of(copy_dispatch.get()), u"Verdana 12");
  }

  // The property frame shows the control's page; Apply hands the page's value to the control.
  zhk::ui::testing::ModalScript script;
  // The step is matched by caption alone. Its action runs while ShowPropertyFrame below is still
  // waiting in the frame's loop, so the script must be set up before that call.
  script.Expect({std::nullopt, u"Clock Properties", std::nullopt, [](HWND frame) {
    auto holder = reinterpret_cast<HWND>(SendMessageW(frame, PSM_GETCURRENTPAGEHWND, 0, 0));
    HWND page = GetDlgItem(holder, 0);  // the page's own window, the holder's one child
    HWND check = GetDlgItem(page, kClockPageEnabled);
    // A failed assertion leaves just this action. The frame then stays open until the step's limit
    // ends it, and the test goes on.
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(IsDlgButtonChecked(page, kClockPageEnabled), BST_UNCHECKED) << "loaded from the control";
    zhk::ui::testing::Click(check);
    zhk::ui::testing::Click(GetDlgItem(frame, IDOK));
  }});
  EXPECT_EQ(zhk::ui::ole::ShowPropertyFrame(site, dialog), S_OK);
  // The box was checked and OK clicked, so the page's value has undone the earlier disabling of
  // both the control's window and its field.
  EXPECT_TRUE(IsWindowEnabled(site));
  EXPECT_TRUE(IsWindowEnabled(field));

  clock.Reset();
  persist.Reset();
  DestroyWindow(dialog);
  EXPECT_EQ(zhk::ui::ole::ControlOf(site), nullptr);
  // The copy never had a window in the dialog, so it can outlive the dialog and be released
  // afterwards.
  copy.Reset();
  copy_dispatch.Reset();
  Pump();

  // While the program is designed, the control makes no field and draws its design look.
  zhk::ui::ole::SetAmbientUserMode(false);
  dialog = CreateDialogParamW(nullptr, kClockDialog, nullptr, ClockHostProc, 0);
  // The mode is shared by the whole process. It is set back before the assertion, so a failed
  // creation cannot leave later tests in design mode.
  zhk::ui::ole::SetAmbientUserMode(true);
  ASSERT_NE(dialog, nullptr);
  site = GetDlgItem(dialog, kClock);
  EXPECT_EQ(GetDlgItem(site, kClockField), nullptr);
  ShowWindow(dialog, SW_SHOW);
  QImage shot = zhk::ui::testing::Grab(site, "clock_design_time");
  // Samples one pixel, 3 from the right edge at half height, where the design look is expected to
  // paint mid grey.
  EXPECT_EQ(shot.pixelColor(shot.width() - 3, shot.height() / 2), QColor(128, 128, 128));
  DestroyWindow(dialog);
  Pump();
}

// The font object a host gives its controls: IFontDisp's properties by DISPID.
TEST(OleFontTest, TheFontObjectAnswersAndTakesItsProperties) {
  std::u16string face = u"MS Sans Serif";
  // Normal weight with the underline set, so the bold and underline checks below expect opposite
  // answers.
  FONTDESC desc{sizeof(FONTDESC), face.data(), {}, 400, 0, FALSE, TRUE, FALSE};
  desc.cySize.int64 = 80000;  // 8 points
  ComPtr<IFontDisp> font;
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IFontDisp, font.PutVoid()), S_OK);
  EXPECT_EQ(OleCreateFontIndirect(nullptr, IID_IFontDisp, font.PutVoid()), E_POINTER);
  // The failed call above was handed this same pointer's slot, so the font is made anew before it
  // is used.
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IFontDisp, font.PutVoid()), S_OK);
  // The caller owns the variant returned: a name must be cleared after use, while sizes and flags
  // hold nothing to free.
  auto get = [&](DISPID id) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(zhk::ui::ole::Invoke(font.get(), id, DISPATCH_PROPERTYGET, {}, &v), S_OK) << id;
    return v;
  };
  VARIANT name = get(DISPID_FONT_NAME);
  EXPECT_EQ(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)), u"MS Sans Serif");
  VariantClear(&name);
  VARIANT size = get(DISPID_FONT_SIZE);
  EXPECT_EQ(size.vt, VT_CY);
  EXPECT_EQ(size.cyVal.int64, 80000);
  EXPECT_EQ(get(DISPID_FONT_BOLD).boolVal, VARIANT_FALSE);
  EXPECT_EQ(get(DISPID_FONT_UNDER).boolVal, VARIANT_TRUE);

  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  EXPECT_EQ(zhk::ui::ole::Invoke(font.get(), DISPID_FONT_BOLD, DISPATCH_PROPERTYPUT, {on}), S_OK);
  // Bold and weight are two views of one setting: turning bold on raises the weight from 400 to
  // 700.
  EXPECT_EQ(get(DISPID_FONT_WEIGHT).iVal, 700);
  VARIANT points;
  VariantInit(&points);
  // A whole number is accepted for the size and converted to the scaled form, 14 points reading
  // back as 140000.
  points.vt = VT_I4;
  points.lVal = 14;
  EXPECT_EQ(zhk::ui::ole::Invoke(font.get(), DISPID_FONT_SIZE, DISPATCH_PROPERTYPUT, {points}), S_OK);
  EXPECT_EQ(get(DISPID_FONT_SIZE).cyVal.int64, 140000);
  VARIANT face_text;
  VariantInit(&face_text);
  face_text.vt = VT_BSTR;
  face_text.bstrVal = SysAllocString(u"Verdana");
  EXPECT_EQ(zhk::ui::ole::Invoke(font.get(), DISPID_FONT_NAME, DISPATCH_PROPERTYPUT, {face_text}), S_OK);
  // Freed before the name is read back, so the font must answer from its own copy.
  VariantClear(&face_text);
  name = get(DISPID_FONT_NAME);
  EXPECT_EQ(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)), u"Verdana");
  VariantClear(&name);
  EXPECT_EQ(zhk::ui::ole::Invoke(font.get(), 42, DISPATCH_PROPERTYGET, {}, &name), DISP_E_MEMBERNOTFOUND);
}

}  // namespace
