// The controls as their hosts see them: the layout of the fields, the look on screen, calls by DISPID
// from a dialog that hosts a control by class id, the host notification, persistence and registration.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <QImage>
#include <algorithm>
#include <cstring>
#include <map>

#include "com/objbase.h"
#include "datetime/pages.h"
#include "datetime/tests/fixture.h"
#include "ui/activex/container.h"
#include "ui/controls/commctrl.h"
#include "ui/gdi/wingdi.h"
#include "ui/ole/olefont.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"
#include "ui/win/app.h"

namespace zhk::datetime::testing {
namespace {

using zhk::com::ComPtr;
using zhk::ui::testing::Pump;
using zhk::ui::testing::Text;
using zhk::ui::testing::TypeText;

// Drives the date and time controls through window handles, dispatch calls, streams, screen pixels
// and a registry store, and compares the answers with positions, texts and keys worked out here.
// ControlTest supplies a dialog template with both controls and the registry roots they register
// under. Tests that place a control linked into this program write the pictures and call
// LoadLocaleSettings first; tests that create one by class id write them before the module is
// registered. HeardCommands gathers the host notifications and is cleared between steps, so that a
// count belongs to one step.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}
// Registration is expected to write exactly this string as the server path, so links in the build
// path are resolved before anything is compared with it.
const std::string kModule = RealPath(ZHK_DATETIME_MODULE);

// The dialog template and its two sites; a change heard by the dialog carries the number of the
// site it came from.
constexpr int kComHost = 710;
constexpr int kTimeId = 401;
constexpr int kDateId = 402;

// A control's state as a host keeps it: bytes in memory behind IStream.
class BytesStream final : public IStream {
 public:
  // Write appends at the end whatever the read position is.
  std::string bytes;
  // The read position. Writing does not move it, so a stream that was just saved to is read from
  // its start.
  std::size_t at = 0;
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream ? this : nullptr;
    // The reference count is not raised here, which fits the constant counts below.
    return *object != nullptr ? S_OK : E_NOINTERFACE;
  }
  // The counts are constant because the stream lives on the test's stack: a Release by the control
  // must not delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* out, ULONG size, ULONG* read) override {
    // Cut to what is left: with 10 bytes held and 8 read, a request for 4 gives 2. The position
    // therefore never passes the end and the subtraction cannot wrap.
    ULONG n = ULONG(std::min<std::size_t>(size, bytes.size() - at));
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    if (read != nullptr) *read = n;
    // A short read also answers S_OK, so the caller learns of it through the count alone.
    return S_OK;
  }
  HRESULT Write(const void* in, ULONG size, ULONG* written) override {
    bytes.append(static_cast<const char*>(in), size);
    if (written != nullptr) *written = size;
    return S_OK;
  }
  // Saving and loading are expected to go straight through the bytes, so positioning, copying and
  // locking are refused.
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // Write has already stored the bytes, so there is nothing left to flush.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

RECT ChildRect(HWND child, HWND parent) {
  RECT r;
  GetWindowRect(child, &r);
  // The window rectangle is in screen coordinates, which the null source window stands for. The
  // RECT is passed as two points, its top left and bottom right corners.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}
// A RECT has no comparison of its own; as a vector it can be compared, and a failure prints all
// four edges.
std::vector<LONG> V(RECT r) { return {r.left, r.top, r.right, r.bottom}; }

VARIANT DateArg(DATE d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = d;
  return v;
}
DATE Call(IDispatch* control, DISPID id) {
  // A starting value that stays in place if the control writes nothing, so that a silent call does
  // not look like a zero date.
  DATE value = -1;
  VARIANT out;
  VariantInit(&out);
  // The method answers through a by-reference argument, not through a return value, so the variant
  // points at the local above.
  out.vt = VT_BYREF | VT_DATE;
  out.pdate = &value;
  EXPECT_EQ(zhk::ui::ole::Invoke(control, id, DISPATCH_METHOD, {out}), S_OK);
  return value;
}
// Splits a date into whole parts, so that a comparison does not depend on the fraction by which a
// DATE holds the time: half past noon becomes 12, 30, 0.
std::vector<int> Fields(DATE d) {
  SYSTEMTIME st{};
  EXPECT_TRUE(VariantTimeToSystemTime(d, &st));
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// Holds what the tests share: the control window classes and the dialog template are made once for
// the suite, while the registry roots and COM are set up for each test and taken down in the
// opposite order.
class ControlTest : public RegistryFixture {
 protected:
  static void SetUpTestSuite() {
    RegistryFixture::SetUpTestSuite();
    zhk::ui::ole::RegisterControlClass(CLSID_ZHKTimeEdit);
    zhk::ui::ole::RegisterControlClass(CLSID_ZHKDateEdit);
    // Static, because the template below takes pointers into these strings and dialogs are created
    // from it long after this function has returned.
    static std::u16string time_class = zhk::GuidToString(CLSID_ZHKTimeEdit);
    static std::u16string date_class = zhk::GuidToString(CLSID_ZHKDateEdit);
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kComHost, u"Schedule", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 200,
                                80,
                                {{kTimeId, time_class.c_str(), nullptr, WS_TABSTOP | WS_VISIBLE, 10, 10, 90, 14},
                                 {kDateId, date_class.c_str(), nullptr, WS_TABSTOP | WS_VISIBLE, 10, 40, 90, 14}}});
  }
  void SetUp() override {
    RegistryFixture::SetUp();
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes_), ERROR_SUCCESS);
    // Made beforehand so that these three parents count as existing keys; otherwise they would
    // turn up among the keys that a registration adds.
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      zhk::registry::KeyId k;
      ASSERT_EQ(store_->CreateKey(classes_, name, &k), ERROR_SUCCESS);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    for (HWND d : dialogs_) {
      // A test may have destroyed its dialog itself, as those that unregister the module do.
      if (IsWindow(d)) DestroyWindow(d);
    }
    dialogs_.clear();
    // Messages left over from the destroyed windows are handled while COM is still running.
    Pump();
    CoUninitialize();
    RegistryFixture::TearDown();
  }
  // Every key below the classes root with its default value.
  std::map<std::u16string, std::u16string> Keys() {
    std::map<std::u16string, std::u16string> out;
    // A std::function and not a plain lambda, because the walk calls itself for the keys below.
    std::function<void(zhk::registry::KeyId, const std::u16string&)> walk = [&](zhk::registry::KeyId key,
                                                                                 const std::u16string& path) {
      std::u16string name;
      // Enumeration goes by index and ends at the first index that has no key.
      for (std::uint32_t i = 0; store_->EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) {
        zhk::registry::KeyId child;
        if (store_->OpenKey(key, name, &child) != ERROR_SUCCESS) continue;
        // Paths are joined with a backslash and have no leading one, so a top key appears as
        // "CLSID" and a child as "CLSID\\...".
        std::u16string child_path = path.empty() ? name : path + u"\\" + name;
        zhk::registry::Value v;
        std::u16string text;
        // A default value that is missing or is not a string is recorded as empty, so the map does
        // not tell it from an empty text.
        out[child_path] = store_->GetValue(child, u"", &v) == ERROR_SUCCESS && v.AsString(&text) ? text : u"";
        walk(child, child_path);
      }
    };
    walk(classes_, u"");
    return out;
  }
  // A field of the control hosted at `site` (the panel is the site's child with id 0).
  HWND Field(HWND site, UINT id) { return GetDlgItem(GetDlgItem(site, 0), int(id)); }

  zhk::registry::KeyId classes_{};
};

// The expected edges are worked out from the width here and not taken from LayOutDate or
// LayOutTime, so a slip in those functions cannot confirm itself.
TEST_F(ControlTest, FieldsSeparatorsAndSpinStandWhereTheWidthPutsThem) {
  struct Width {
    int w, h;
  } widths[] = {{117, 21}, {157, 24}, {233, 30}};
  for (const char16_t* picture : {u"M/d/yy", u"yyyy-MM-dd"}) {
    WriteRegional(picture, u"h:mm tt");
    // Loaded before the control is placed, so that its fields follow this picture.
    LoadLocaleSettings();
    bool year_first = picture[0] == u'y';
    HWND host = OpenHost();
    for (Width s : widths) {
      SCOPED_TRACE(std::to_string(s.w) + (year_first ? " year first" : " month first"));
      CZHKDateEditCtrl* date = nullptr;
      auto d = Place(host, RECT{0, 0, s.w, s.h}, 301, &date);
      HWND panel = date->Panel()->m_hWnd;
      // With width 117 and the year first, e is 10: the fields span 2 to 42, 52 to 72 and 82 to
      // 102, with the separators in the gaps.
      const int e = (s.w - 17) / 10, H = s.h;
      int first = year_first ? 4 * e : 2 * e;
      int third = year_first ? 2 * e : 4 * e;
      HWND f0 = GetDlgItem(panel, int(kFieldId[0])), f1 = GetDlgItem(panel, int(kFieldId[1])),
           f2 = GetDlgItem(panel, int(kFieldId[2]));
      // Ids go by position and not by kind: the first id belongs to the year under "yyyy-MM-dd"
      // and to the month under "M/d/yy".
      EXPECT_EQ(f0, year_first ? date->DatePanel()->Year().m_hWnd : date->DatePanel()->Month().m_hWnd);
      EXPECT_EQ(V(ChildRect(f0, panel)), (std::vector<LONG>{2, 2, 2 + first, H - 2}));
      EXPECT_EQ(V(ChildRect(GetDlgItem(panel, int(kSeparatorId[0])), panel)),
                (std::vector<LONG>{first + 2, 2, first + 2 + e, H - 2}));
      EXPECT_EQ(V(ChildRect(f1, panel)), (std::vector<LONG>{first + 2 + e, 2, first + 2 + 3 * e, H - 2}));
      EXPECT_EQ(V(ChildRect(GetDlgItem(panel, int(kSeparatorId[1])), panel)),
                (std::vector<LONG>{first + 2 + 3 * e, 2, first + 2 + 4 * e, H - 2}));
      EXPECT_EQ(V(ChildRect(f2, panel)), (std::vector<LONG>{first + 2 + 4 * e, 2, first + 2 + 4 * e + third, H - 2}));
      // The spin button is 11 pixels wide and ends 6 pixels before the right edge: 100 to 111 at
      // width 117.
      EXPECT_EQ(V(ChildRect(date->Panel()->Spin(), panel)), (std::vector<LONG>{s.w - 17, 0, s.w - 6, H}));
    }
  }
  for (const char16_t* picture : {u"h:mm tt", u"mm:HH"}) {
    WriteRegional(u"M/d/yy", picture);
    LoadLocaleSettings();
    bool minute_first = picture[0] == u'm';
    HWND host = OpenHost();
    for (Width s : widths) {
      SCOPED_TRACE(std::to_string(s.w) + (minute_first ? " minute first" : " hour first"));
      CZHKTimeEditCtrl* time = nullptr;
      auto t = Place(host, RECT{0, 0, s.w, s.h}, 302, &time);
      HWND panel = time->Panel()->m_hWnd;
      // The time panel divides by eight where the date panel divides by ten, and its fields end 4
      // pixels above the bottom instead of 2. Width 117 gives d = 12.
      const int d = (s.w - 17) / 8, H = s.h;
      // At width 117 the left field spans 2 to 26, the separator 26 to 38, the right field 38 to
      // 62 and AM/PM 62 to 86. Only the hour and minute change places with the picture.
      std::vector<LONG> left{2, 2, 2 + 2 * d, H - 4}, right{3 * d + 2, 2, 5 * d + 2, H - 4};
      EXPECT_EQ(V(ChildRect(time->TimePanel()->Hour().m_hWnd, panel)), minute_first ? right : left);
      EXPECT_EQ(V(ChildRect(time->TimePanel()->Minute().m_hWnd, panel)), minute_first ? left : right);
      EXPECT_EQ(V(ChildRect(GetDlgItem(panel, int(kSeparatorId[0])), panel)), (std::vector<LONG>{2 * d + 2, 2, 3 * d + 2, H - 4}));
      EXPECT_EQ(V(ChildRect(time->TimePanel()->AmPm().m_hWnd, panel)), (std::vector<LONG>{5 * d + 2, 2, 7 * d + 2, H - 4}));
      // The field keeps its rectangle on the 24-hour clock and is just hidden, which is why its
      // position is checked for both pictures.
      EXPECT_EQ(IsWindowVisible(time->TimePanel()->AmPm().m_hWnd), !minute_first) << "no AM/PM on the 24-hour clock";
      EXPECT_EQ(V(ChildRect(time->Panel()->Spin(), panel)), (std::vector<LONG>{s.w - 17, 0, s.w - 6, H}));
    }
  }
}

// Four controls in different states are placed on one host, grabbed as one image, and probed pixel
// by pixel at points measured from each panel's own corner.
TEST_F(ControlTest, ScreenshotsShowTheWhiteFieldAreaInItsSunkenBorder) {
  HWND host = OpenHost();
  struct Shown {
    const char* name;
    bool time, h24, enabled, large_font;
    RECT where;
  } shown[] = {
      {"time 12-hour", true, false, true, false, {10, 10, 167, 34}},
      {"time 24-hour disabled", true, true, false, false, {10, 44, 167, 68}},
      {"date", false, false, true, false, {180, 10, 337, 34}},
      {"date disabled, larger digit font", false, false, false, true, {180, 44, 377, 76}},
  };
  // Holds a reference to each control until the image has been examined.
  std::vector<ComPtr<IDispatch>> keep;
  std::vector<CDateTimeControl*> controls;
  for (const Shown& s : shown) {
    WriteRegional(u"M/d/yy", s.h24 ? u"HH:mm" : u"h:mm tt");
    // Loaded anew for each control, because the first two time controls need different clocks
    // within one host.
    LoadLocaleSettings();
    CDateTimeControl* c = nullptr;
    if (s.time) {
      CZHKTimeEditCtrl* t = nullptr;
      // The size before the insertion numbers the sites 500, 501 and so on, which keeps their ids
      // distinct.
      keep.push_back(Place(host, s.where, 500 + int(keep.size()), &t));
      c = t;
      // An afternoon hour, so that the 12-hour and the 24-hour control have different hours to
      // show.
      c->SetValue(COleDateTime(1899, 12, 30, 14, 5, 0).m_dt);
    } else {
      CZHKDateEditCtrl* d = nullptr;
      keep.push_back(Place(host, s.where, 500 + int(keep.size()), &d));
      c = d;
      c->SetValue(COleDateTime(2004, 2, 29, 0, 0, 0).m_dt);
    }
    if (s.large_font) {
      DigitFontDesc f;
      f.face = u"Verdana";
      f.size = 120000;
      f.weight = 700;
      c->SetDigitFontDesc(f);
    }
    c->SetEnabled(s.enabled);
    controls.push_back(c);
  }
  // Gives the controls time to paint; a grab made at once could catch them before their first
  // painting.
  Pump(std::chrono::milliseconds(50));
  std::string path;
  QImage image = zhk::ui::testing::Grab(host, "datetime_controls", &path);
  ASSERT_FALSE(image.isNull());
  RECT host_client;
  GetClientRect(host, &host_client);
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    SCOPED_TRACE(shown[i].name);
    HWND panel = controls[i]->Panel()->m_hWnd;
    RECT r = ChildRect(panel, host);
    // The grab holds the host's frame too: find the client area's origin in it.
    POINT origin{0, 0};
    ClientToScreen(host, &origin);
    RECT frame;
    GetWindowRect(host, &frame);
    int ox = origin.x - frame.left, oy = origin.y - frame.top;
    // An image exactly as wide as the client area has no frame in it, so the offset must be
    // dropped.
    if (image.width() == host_client.right) ox = oy = 0;
    // Coordinates are relative to the panel. The mask removes the alpha byte, which the system
    // colours below do not carry.
    auto px = [&](int x, int y) { return QColor(image.pixel(ox + r.left + x, oy + r.top + y)).rgb() & 0xFFFFFF; };
    auto sys = [](int index) {
      COLORREF c = GetSysColor(index);
      // A COLORREF holds red in its lowest byte and a QRgb holds it in the third, so the parts are
      // put back in the other order: RGB(1, 2, 3) is 0x030201 and becomes 0x010203.
      return QRgb((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c));
    };
    const int w = r.right - r.left, h = r.bottom - r.top;
    // The sunken border is two pixels deep: shadow outside and black inside along the top and
    // left, highlight outside and button face inside along the bottom.
    EXPECT_EQ(px(0, 0), sys(COLOR_BTNSHADOW));
    EXPECT_EQ(px(1, 1), 0x000000u);
    EXPECT_EQ(px(w / 2, 0), sys(COLOR_BTNSHADOW));
    EXPECT_EQ(px(0, h / 2), sys(COLOR_BTNSHADOW));
    EXPECT_EQ(px(w / 2, 1), 0x000000u);
    // The bottom edge; the right one lies under the spin button, which stands 17 pixels from the right.
    EXPECT_EQ(px(5, h - 1), sys(COLOR_BTNHIGHLIGHT));
    EXPECT_EQ(px(5, h - 2), sys(COLOR_BTNFACE));
    (void)w;
    // One pixel inside the first field, which starts at 2. The disabled controls are probed as
    // well, so their fields have to stay white.
    EXPECT_EQ(px(3, h / 2), 0xFFFFFFu) << "the white field area";
  }
  std::printf("screenshot: %s\n", path.c_str());
}

// Checks the design-time picture twice: drawn by a direct call into a bitmap, then painted by the
// window of a control placed in design mode.
TEST_F(ControlTest, DesignTimeDrawingHasTheButtonStripAndSeparators) {
  WriteRegional(u"M/d/yy", u"h:mm tt");
  LoadLocaleSettings();
  ComPtr<IDispatch> keep;
  ASSERT_EQ(CZHKDateEditCtrl::Create(nullptr, IID_IDispatch, keep.PutVoid()), S_OK);
  // The object comes from the class linked into this program, so its dispatch pointer can be cast
  // down to the C++ class.
  auto* date = static_cast<CDateTimeControl*>(keep.get());
  const int W = 157, H = 24, e = (W - 17) / 10;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made compatible with the screen and not with the memory context: a new memory context holds a
  // monochrome bitmap, and the colours would be lost.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, W, H);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  date->DrawDesignTime(dc, RECT{0, 0, W, H});
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 0)) << "frame";
  EXPECT_EQ(GetPixel(dc, 5, H / 2), RGB(255, 255, 255));
  // At width 157 the 13-pixel strip covers 144 to 156. The probes use its middle column, 150, and
  // further down column 143, the first one outside it.
  EXPECT_EQ(GetPixel(dc, W - 7, 3), GetSysColor(COLOR_BTNFACE)) << "upper half of the button strip";
  EXPECT_EQ(GetPixel(dc, W - 7, H - 3), GetSysColor(COLOR_BTNFACE)) << "lower half";
  EXPECT_EQ(GetPixel(dc, W - 7, H / 2), RGB(0, 0, 0)) << "between the halves";
  EXPECT_EQ(GetPixel(dc, W - 14, H / 2), RGB(255, 255, 255)) << "the strip is 13 pixels wide";
  // Tells whether anything but white lies in the eight columns from x0. The top and bottom two
  // rows are left out so that the frame does not count as ink.
  auto inked = [&](int x0) {
    for (int x = x0; x < x0 + 8; ++x) {
      for (int y = 2; y < H - 2; ++y) {
        if (GetPixel(dc, x, y) != RGB(255, 255, 255)) return true;
      }
    }
    return false;
  };
  // With e = 14 the separators begin at 30 and 72, and the blank probe between them covers 46 to
  // 53.
  EXPECT_TRUE(inked(2 * e + 2)) << "first separator";
  EXPECT_TRUE(inked(5 * e + 2)) << "second separator";
  EXPECT_FALSE(inked(3 * e + 4)) << "nothing between them";
  // A bitmap cannot be deleted properly while it is selected into a context, so the old one goes
  // back first.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);

  // Hosted while the program is designed: no panel, the control's window paints the same picture.
  HWND host = OpenHost();
  // Design mode is on only while this control is placed; left on, it could reach controls created
  // later in the process.
  zhk::ui::ole::SetAmbientUserMode(false);
  CZHKDateEditCtrl* designed = nullptr;
  auto hosted = Place(host, RECT{10, 10, 10 + W, 10 + H}, 303, &designed);
  zhk::ui::ole::SetAmbientUserMode(true);
  ASSERT_NE(designed, nullptr);
  EXPECT_EQ(designed->Panel(), nullptr);
  Pump(std::chrono::milliseconds(20));
  // The control's own window is grabbed, not the host, so the pixel positions match those of the
  // direct drawing above.
  QImage image = zhk::ui::testing::Grab(GetDlgItem(host, 303), "datetime_design_time");
  ASSERT_EQ(image.width(), W);
  EXPECT_EQ(QColor(image.pixel(0, 0)), QColor(0, 0, 0)) << "frame";
  EXPECT_EQ(QColor(image.pixel(5, H / 2)), QColor(255, 255, 255));
  COLORREF face = GetSysColor(COLOR_BTNFACE);
  EXPECT_EQ(QColor(image.pixel(W - 7, 3)), QColor(GetRValue(face), GetGValue(face), GetBValue(face))) << "button strip";
}

TEST_F(ControlTest, ADialogHostingTheControlsByClassIdSetsAndGetsThroughDispatch) {
  // Written before the module is registered, because the module reads its regional texts once,
  // when it starts. Loading them in this program would not reach the module.
  WriteRegional(u"M/d/yy", u"h:mm tt");
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK);
  HWND dialog = CreateDialogParamW(nullptr, kComHost, nullptr, HostProc, 0);
  ASSERT_NE(dialog, nullptr);
  dialogs_.push_back(dialog);
  ShowWindow(dialog, SW_SHOW);
  Pump();
  ComPtr<IDispatch> time, date;
  ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(GetDlgItem(dialog, kTimeId)), time.Put()), S_OK);
  ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(GetDlgItem(dialog, kDateId)), date.Put()), S_OK);
  HWND time_site = GetDlgItem(dialog, kTimeId), date_site = GetDlgItem(dialog, kDateId);
  HWND hour = Field(time_site, kFieldId[0]), minute = Field(time_site, kFieldId[1]), ampm = Field(time_site, kAmPmId);
  // Two steps up: the field's parent is the panel, and the panel's parent is the control's window.
  HWND time_window = GetParent(GetParent(hour));
  EXPECT_EQ(time_window, time_site) << "the control's window is its site";
  // Counts the changes heard since the last call and empties the list. It also fails on a
  // notification from another control or of another kind, so a count cannot hide a stray one.
  auto changes = [&](int id) {
    int n = 0;
    for (const Heard& h : HeardCommands()) {
      EXPECT_EQ(h.id, id);
      EXPECT_EQ(h.code, EN_CHANGE);
      if (h.code == EN_CHANGE) ++n;
    }
    HeardCommands().clear();
    return n;
  };
  // Drops whatever the creation of the controls sent.
  HeardCommands().clear();

  struct TimeCase {
    int hour, minute;
    const char16_t *hour_text, *minute_text, *ampm_text;
  } cases[] = {{0, 5, u"12", u"05", u"AM"}, {12, 30, u"12", u"30", u"PM"}, {0, 30, u"12", u"30", u"AM"},
               {23, 59, u"11", u"59", u"PM"}};
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    DATE set = COleDateTime(1899, 12, 30, c.hour, c.minute, 0).m_dt;
    ASSERT_EQ(zhk::ui::ole::Invoke(time.get(), DISPID_SETVALUE, DISPATCH_METHOD, {DateArg(set)}), S_OK);
    EXPECT_EQ(Text(hour), c.hour_text);
    EXPECT_EQ(Text(minute), c.minute_text);
    EXPECT_EQ(Text(ampm), c.ampm_text);
    EXPECT_EQ(changes(kTimeId), 3) << "one per field";
    // The way back has to undo the 12-hour display: 12:05 AM must come out as hour 0 and 11:59 PM
    // as hour 23.
    EXPECT_EQ(Fields(Call(time.get(), DISPID_GETVALUE)), (std::vector<int>{1899, 12, 30, c.hour, c.minute, 0}));
  }
  for (const Heard& h : HeardCommands()) EXPECT_EQ(h.from, time_window);

  // Typing: one notification per change, the AM/PM field's rewrite included.
  ASSERT_EQ(zhk::ui::ole::Invoke(time.get(), DISPID_SETVALUE, DISPATCH_METHOD,
                                 {DateArg(COleDateTime(1899, 12, 30, 12, 30, 0).m_dt)}),
            S_OK);
  HeardCommands().clear();
  SetFocus(ampm);
  // A digit typed into the AM/PM field is replaced by a whole word. That rewriting happens inside
  // the field's own check and must not send a second notification.
  TypeText(ampm, "1");
  EXPECT_EQ(Text(ampm), u"AM");
  EXPECT_EQ(changes(kTimeId), 1);
  EXPECT_EQ(Fields(Call(time.get(), DISPID_GETVALUE)), (std::vector<int>{1899, 12, 30, 0, 30, 0})) << "12:30 AM";
  SetFocus(minute);
  // The old 30 has to give way to the typed digits, which must end as 45 and not be appended to
  // it.
  TypeText(minute, "4");
  EXPECT_EQ(changes(kTimeId), 1);
  TypeText(minute, "5");
  EXPECT_EQ(changes(kTimeId), 1);
  EXPECT_EQ(Fields(Call(time.get(), DISPID_GETVALUE)), (std::vector<int>{1899, 12, 30, 0, 45, 0}));

  // The date: set, shown without padding, read back at midnight.
  ASSERT_EQ(zhk::ui::ole::Invoke(date.get(), DISPID_SETVALUE, DISPATCH_METHOD,
                                 {DateArg(COleDateTime(2004, 2, 29, 13, 14, 15).m_dt)}),
            S_OK);
  // One for each of the three fields, although they are set by a single call.
  EXPECT_EQ(changes(kDateId), 3);
  EXPECT_EQ(Text(Field(date_site, kFieldId[0])), u"2");
  EXPECT_EQ(Text(Field(date_site, kFieldId[1])), u"29");
  EXPECT_EQ(Text(Field(date_site, kFieldId[2])), u"2004");
  EXPECT_EQ(Fields(Call(date.get(), DISPID_GETVALUE)), (std::vector<int>{2004, 2, 29, 0, 0, 0}));

  // Enabled reaches the fields; the focus given to the control goes to its minute (date: month) field.
  VARIANT off;
  VariantInit(&off);
  off.vt = VT_BOOL;
  off.boolVal = VARIANT_FALSE;
  EXPECT_EQ(zhk::ui::ole::Invoke(time.get(), DISPID_ENABLED, DISPATCH_PROPERTYPUT, {off}), S_OK);
  EXPECT_FALSE(IsWindowEnabled(hour));
  EXPECT_FALSE(IsWindowEnabled(minute));
  VARIANT got;
  VariantInit(&got);
  EXPECT_EQ(zhk::ui::ole::Invoke(time.get(), DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &got), S_OK);
  EXPECT_EQ(got.boolVal, VARIANT_FALSE);
  // The focus is given to the control's window, which must pass it on. The date control is used
  // because the time control has just been disabled.
  SetFocus(GetDlgItem(dialog, kDateId));
  EXPECT_EQ(GetFocus(), Field(date_site, kFieldId[0]));
  // A number the control does not define has to be refused, not ignored.
  EXPECT_EQ(zhk::ui::ole::Invoke(time.get(), 99, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  // A text that cannot be converted to a date, so the call has to fail before it reaches the
  // fields.
  text.bstrVal = SysAllocString(u"noon");
  EXPECT_EQ(zhk::ui::ole::Invoke(time.get(), DISPID_SETVALUE, DISPATCH_METHOD, {text}), DISP_E_TYPEMISMATCH);
  VariantClear(&text);

  // The references into the module are dropped before its windows are destroyed and it is
  // unregistered.
  time.Reset();
  date.Reset();
  DestroyWindow(dialog);
  Pump();
  EXPECT_EQ(zhk::com::UnregisterServerModule(kModule), S_OK);
}

// One control is changed and saved, and a second, untouched one loads the bytes. Spoilt copies are
// tried first, while the second still has its defaults and a partial load would show.
TEST_F(ControlTest, DigitFontAndEnabledSurviveASaveAndLoad) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK);
  ComPtr<IDispatch> first;
  ASSERT_EQ(CoCreateInstance(CLSID_ZHKTimeEdit, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, first.PutVoid()), S_OK);
  ComPtr<IPersistStreamInit> persist;
  ASSERT_EQ(first.As(&persist), S_OK);
  // A new control must be initialised or loaded before use; this sets the defaults and has to
  // leave the control unmodified.
  ASSERT_EQ(persist->InitNew(), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  // Takes two dispatch calls: the control returns its font object, and that object returns the
  // property. A string result belongs to the caller, who has to clear it.
  auto font_of = [](IDispatch* control, DISPID property) {
    VARIANT font;
    VariantInit(&font);
    EXPECT_EQ(zhk::ui::ole::Invoke(control, DISPID_DIGITFONT, DISPATCH_PROPERTYGET, {}, &font), S_OK);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(zhk::ui::ole::Invoke(font.pdispVal, property, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    VariantClear(&font);
    return v;
  };
  VARIANT name = font_of(first.get(), DISPID_FONT_NAME);
  EXPECT_EQ(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)), u"MS Sans Serif") << "the default";
  VariantClear(&name);
  // A currency value counts ten-thousandths, so 80000 is 8 points.
  EXPECT_EQ(font_of(first.get(), DISPID_FONT_SIZE).cyVal.int64, 80000);
  EXPECT_EQ(font_of(first.get(), DISPID_FONT_WEIGHT).iVal, 400);

  std::u16string face = u"Verdana";
  // Weight 700 and italic both differ from the defaults, so that each can be recognised after
  // loading. The description takes a writable name pointer, hence a string variable and not a
  // literal.
  FONTDESC desc{sizeof(FONTDESC), face.data(), {}, 700, 0, TRUE, FALSE, FALSE};
  desc.cySize.int64 = 120000;
  ComPtr<IDispatch> font;
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IDispatch, font.PutVoid()), S_OK);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  // The variant borrows the pointer without adding a reference, so it must not be cleared
  // afterwards.
  arg.pdispVal = font.get();
  EXPECT_EQ(zhk::ui::ole::Invoke(first.get(), DISPID_DIGITFONT, DISPATCH_PROPERTYPUT, {arg}), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_OK) << "setting the font marks the control modified";
  VARIANT off;
  VariantInit(&off);
  off.vt = VT_BOOL;
  off.boolVal = VARIANT_FALSE;
  EXPECT_EQ(zhk::ui::ole::Invoke(first.get(), DISPID_ENABLED, DISPATCH_PROPERTYPUT, {off}), S_OK);
  BytesStream saved;
  // TRUE asks the control to clear its modified mark, which the next check confirms.
  ASSERT_EQ(persist->Save(&saved, TRUE), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);

  ComPtr<IPersistStreamInit> second;
  ASSERT_EQ(CoCreateInstance(CLSID_ZHKTimeEdit, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStreamInit,
                             second.PutVoid()),
            S_OK);
  ComPtr<IDispatch> second_dispatch;
  ASSERT_EQ(second.As(&second_dispatch), S_OK);
  // A cut or damaged state is refused and changes nothing.
  for (std::size_t cut : {std::size_t(0), std::size_t(5), saved.bytes.size() - 1}) {
    // A copy is cut, so the read position of the saved stream stays at its start for the full load
    // below.
    BytesStream part;
    part.bytes = saved.bytes.substr(0, cut);
    EXPECT_NE(second->Load(&part), S_OK) << cut;
  }
  BytesStream damaged;
  damaged.bytes = saved.bytes;
  damaged.bytes[8] = char(0x7F);  // more properties than the stream holds
  EXPECT_NE(second->Load(&damaged), S_OK);
  // Still the default name, so none of the refused loads left a font behind.
  name = font_of(second_dispatch.get(), DISPID_FONT_NAME);
  EXPECT_EQ(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)), u"MS Sans Serif");
  VariantClear(&name);

  ASSERT_EQ(second->Load(&saved), S_OK);
  name = font_of(second_dispatch.get(), DISPID_FONT_NAME);
  EXPECT_EQ(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)), u"Verdana");
  VariantClear(&name);
  EXPECT_EQ(font_of(second_dispatch.get(), DISPID_FONT_SIZE).cyVal.int64, 120000);
  EXPECT_EQ(font_of(second_dispatch.get(), DISPID_FONT_WEIGHT).iVal, 700);
  EXPECT_EQ(font_of(second_dispatch.get(), DISPID_FONT_ITALIC).boolVal, VARIANT_TRUE);
  VARIANT enabled;
  VariantInit(&enabled);
  EXPECT_EQ(zhk::ui::ole::Invoke(second_dispatch.get(), DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &enabled), S_OK);
  EXPECT_EQ(enabled.boolVal, VARIANT_FALSE);
  // All four pointers lead into the module and are released before it is unregistered.
  first.Reset();
  persist.Reset();
  second.Reset();
  second_dispatch.Reset();
  EXPECT_EQ(zhk::com::UnregisterServerModule(kModule), S_OK);
}

// Each control names its "General" page; the page, made by class id from the registered module, shows
// the control's name inside the property frame (its texts fitting), and OK leaves every property of the
// control as it was.
TEST_F(ControlTest, EachControlOpensItsGeneralPageAndOkChangesNothing) {
  WriteRegional(u"M/d/yy", u"h:mm tt");
  // Pages are created by class id, so their classes must be in the registry before the property
  // frame looks for them.
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK);
  HWND dialog = CreateDialogParamW(nullptr, kComHost, nullptr, HostProc, 0);
  ASSERT_NE(dialog, nullptr);
  dialogs_.push_back(dialog);
  ShowWindow(dialog, SW_SHOW);
  Pump();

  std::u16string face = u"Verdana";
  FONTDESC desc{sizeof(FONTDESC), face.data(), {}, 700, 0, FALSE, FALSE, FALSE};
  desc.cySize.int64 = 120000;
  ComPtr<IDispatch> font;
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IDispatch, font.PutVoid()), S_OK);

  struct PageCase {
    int site;
    CLSID page;
    const char16_t* name;
    DATE value;
  } cases[] = {{kDateId, CLSID_ZHKDateEditPropPage, u"Date Edit Control", COleDateTime(2004, 2, 29, 0, 0, 0).m_dt},
               {kTimeId, CLSID_ZHKTimeEditPropPage, u"Time Edit Control", COleDateTime(1899, 12, 30, 12, 30, 0).m_dt}};
  for (const PageCase& c : cases) {
    SCOPED_TRACE(zhk::ToUtf8(c.name));
    HWND site = GetDlgItem(dialog, c.site);
    ComPtr<IDispatch> control;
    ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(site), control.Put()), S_OK);

    ComPtr<ISpecifyPropertyPages> specify;
    ASSERT_EQ(control.As(&specify), S_OK);
    // Starts empty; GetPages allocates the array, and the caller frees it with the task allocator.
    CAUUID pages{0, nullptr};
    ASSERT_EQ(specify->GetPages(&pages), S_OK);
    ASSERT_EQ(pages.cElems, 1u);
    EXPECT_EQ(pages.pElems[0], c.page);
    CoTaskMemFree(pages.pElems);

    // The page as the registry makes it: captioned "General", the size of its dialog.
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(CoCreateInstance(c.page, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.PutVoid()), S_OK);
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.pszTitle), u"General");
    EXPECT_GT(info.size.cx, 250);
    EXPECT_GT(info.size.cy, 62);
    // The title was allocated for the caller in the same way as the page list.
    CoTaskMemFree(info.pszTitle);
    // This instance served the page information alone; the frame below is left to create its own.
    page.Reset();

    // Properties away from their defaults, so that a page writing anything back would show.
    VARIANT font_arg;
    VariantInit(&font_arg);
    font_arg.vt = VT_DISPATCH;
    font_arg.pdispVal = font.get();
    ASSERT_EQ(zhk::ui::ole::Invoke(control.get(), DISPID_DIGITFONT, DISPATCH_PROPERTYPUT, {font_arg}), S_OK);
    VARIANT off;
    VariantInit(&off);
    off.vt = VT_BOOL;
    off.boolVal = VARIANT_FALSE;
    ASSERT_EQ(zhk::ui::ole::Invoke(control.get(), DISPID_ENABLED, DISPATCH_PROPERTYPUT, {off}), S_OK);
    ASSERT_EQ(zhk::ui::ole::Invoke(control.get(), DISPID_SETVALUE, DISPATCH_METHOD, {DateArg(c.value)}), S_OK);
    // Setting the value has just sent changes. They are dropped so that anything heard later comes
    // from the property frame.
    HeardCommands().clear();

    zhk::ui::testing::ModalScript script;
    // Queued before the frame opens, because ShowPropertyFrame is modal and returns only once the
    // frame is closed. The step runs while it is open and ends by pressing OK.
    script.Expect({std::nullopt, u"Properties", std::nullopt, [&c](HWND frame) {
      // The frame returns the window that holds the current page; the page's own window is that
      // window's child with id 0.
      auto holder = reinterpret_cast<HWND>(SendMessageW(frame, PSM_GETCURRENTPAGEHWND, 0, 0));
      HWND own = GetDlgItem(holder, 0);  // the page's own window
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(Text(GetDlgItem(own, kPageNameText)), c.name);
      // The page's text fits, and so do those of every template of its module made as a dialog.
      using Problems = std::vector<std::string>;
      EXPECT_EQ(zhk::ui::testing::TextProblems(own), Problems{});
      EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(
                    reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(own, GWLP_HINSTANCE)), "datetime_template"),
                Problems{});
      zhk::ui::testing::Click(GetDlgItem(frame, IDOK));
    }});
    EXPECT_EQ(zhk::ui::ole::ShowPropertyFrame(site, dialog), S_OK);
    // Shows that the frame did open; without it, a frame that never appeared would pass as one
    // that changed nothing.
    EXPECT_EQ(script.Pending(), 0u);

    VARIANT got;
    VariantInit(&got);
    ASSERT_EQ(zhk::ui::ole::Invoke(control.get(), DISPID_DIGITFONT, DISPATCH_PROPERTYGET, {}, &got), S_OK);
    VARIANT name;
    VariantInit(&name);
    EXPECT_EQ(zhk::ui::ole::Invoke(got.pdispVal, DISPID_FONT_NAME, DISPATCH_PROPERTYGET, {}, &name), S_OK);
    EXPECT_EQ(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)), u"Verdana");
    VariantClear(&name);
    // Releases the font object before the variant is used again for the next property.
    VariantClear(&got);
    ASSERT_EQ(zhk::ui::ole::Invoke(control.get(), DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &got), S_OK);
    EXPECT_EQ(got.boolVal, VARIANT_FALSE);
    // Compared as an exact number: the time must come back as the same DATE that was set.
    EXPECT_EQ(Call(control.get(), DISPID_GETVALUE), c.value);
    EXPECT_TRUE(HeardCommands().empty()) << "the page touched no field";
  }

  font.Reset();
  DestroyWindow(dialog);
  Pump();
  EXPECT_EQ(zhk::com::UnregisterServerModule(kModule), S_OK);
}

// The pages keep their texts and templates under their module's handle: a host whose own resources
// use the same ids keeps them, and the pages show their own.
TEST_F(ControlTest, APagesResourcesAreItsModulesAndTheHostKeepsItsOwn) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK);
  for (CLSID clsid : {CLSID_ZHKDateEditPropPage, CLSID_ZHKTimeEditPropPage}) {
    UINT caption = clsid == CLSID_ZHKDateEditPropPage ? kDatePageCaption : kTimePageCaption;
    // The null module stands for the host program. Its text is registered under the very id the
    // page uses, before the page is created.
    zhk::ui::RegisterString(nullptr, caption, u"The host's");
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.PutVoid()), S_OK);
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.pszTitle), u"General");
    CoTaskMemFree(info.pszTitle);
    WCHAR text[32];
    // Read again after the page has loaded its own text, to show that the host's entry was not
    // overwritten.
    ASSERT_GT(LoadStringW(nullptr, caption, text, 32), 0);
    EXPECT_EQ(std::u16string(text), u"The host's");
  }
}

TEST_F(ControlTest, RegistrationWritesAndRemovesExactlyItsKeys) {
  // The state every later comparison goes back to, both after unregistering and after a failed
  // attempt.
  const auto before = Keys();
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK);
  auto after = Keys();
  std::map<std::u16string, std::u16string> added;
  for (const auto& [k, v] : after) {
    // Keeps the keys that were not there before, with their default values.
    if (before.count(k) == 0) added[k] = v;
  }
  const std::u16string path = zhk::FromUtf8(kModule);
  const std::u16string date = u"CLSID\\" + zhk::GuidToString(CLSID_ZHKDateEdit);
  const std::u16string time = u"CLSID\\" + zhk::GuidToString(CLSID_ZHKTimeEdit);
  const std::u16string date_page = u"CLSID\\" + zhk::GuidToString(CLSID_ZHKDateEditPropPage);
  const std::u16string time_page = u"CLSID\\" + zhk::GuidToString(CLSID_ZHKTimeEditPropPage);
  const std::u16string lib = zhk::GuidToString(LIBID_ZhkDateTimeCtrlsLib);
  // The help directory is the module's folder, without the file name.
  const std::u16string dir = zhk::FromUtf8(std::filesystem::path(kModule).parent_path().string());
  // The whole map is compared, so a missing key, an extra key and a wrong default value all fail.
  // A key without a default value is listed with an empty text.
  std::map<std::u16string, std::u16string> want = {
      {date, u"ZHKDateEdit Control"},
      {date + u"\\Control", u""},
      {date + u"\\InprocServer32", path},
      {date + u"\\MiscStatus", u"0"},
      {date + u"\\MiscStatus\\1", u"131473"},
      {date + u"\\ProgID", u"ZhkDateTimeCtrls.DateEditCtrl.1"},
      {date + u"\\ToolboxBitmap32", path + u", 1"},
      {date + u"\\TypeLib", lib},
      {date + u"\\Version", u"1.0"},
      {time, u"ZHKTimeEdit Control"},
      {time + u"\\Control", u""},
      {time + u"\\InprocServer32", path},
      {time + u"\\MiscStatus", u"0"},
      {time + u"\\MiscStatus\\1", u"131473"},
      {time + u"\\ProgID", u"ZhkDateTimeCtrls.TimeEditCtrl.1"},
      {time + u"\\ToolboxBitmap32", path + u", 2"},
      {time + u"\\TypeLib", lib},
      {time + u"\\Version", u"1.0"},
      {date_page, u"ZHKDateEdit Property Page"},
      {date_page + u"\\InprocServer32", path},
      {date_page + u"\\ProgID", u"ZhkDateTimeCtrls.DateEditPropPage.1"},
      {time_page, u"ZHKTimeEdit Property Page"},
      {time_page + u"\\InprocServer32", path},
      {time_page + u"\\ProgID", u"ZhkDateTimeCtrls.TimeEditPropPage.1"},
      {u"ZhkDateTimeCtrls.DateEditPropPage.1", u"ZHKDateEdit Property Page"},
      {u"ZhkDateTimeCtrls.DateEditPropPage.1\\CLSID", zhk::GuidToString(CLSID_ZHKDateEditPropPage)},
      {u"ZhkDateTimeCtrls.TimeEditPropPage.1", u"ZHKTimeEdit Property Page"},
      {u"ZhkDateTimeCtrls.TimeEditPropPage.1\\CLSID", zhk::GuidToString(CLSID_ZHKTimeEditPropPage)},
      {u"ZhkDateTimeCtrls.DateEditCtrl.1", u"ZHKDateEdit Control"},
      {u"ZhkDateTimeCtrls.DateEditCtrl.1\\CLSID", zhk::GuidToString(CLSID_ZHKDateEdit)},
      {u"ZhkDateTimeCtrls.TimeEditCtrl.1", u"ZHKTimeEdit Control"},
      {u"ZhkDateTimeCtrls.TimeEditCtrl.1\\CLSID", zhk::GuidToString(CLSID_ZHKTimeEdit)},
      {u"TypeLib\\" + lib, u""},
      {u"TypeLib\\" + lib + u"\\1.0", u"ZhkDateTimeCtrls OLE Control module"},
      {u"TypeLib\\" + lib + u"\\1.0\\0", u""},
      {u"TypeLib\\" + lib + u"\\1.0\\0\\win32", path},
      {u"TypeLib\\" + lib + u"\\1.0\\FLAGS", u"0"},
      {u"TypeLib\\" + lib + u"\\1.0\\HELPDIR", dir},
  };
  EXPECT_EQ(added, want);
  ASSERT_EQ(zhk::com::UnregisterServerModule(kModule), S_OK);
  EXPECT_EQ(Keys(), before);

  // The n-th registry step failing: the type library's steps come first and answer 0x80040200, the
  // classes' answer 0x80040201, and nothing of the module is left either way.
  std::vector<HRESULT> results;
  void* keep_loaded = dlopen(kModule.c_str(), RTLD_NOW);  // one load for all the attempts
  ASSERT_NE(keep_loaded, nullptr);
  // The failing step moves on by one each time: with k steps in a registration, attempts 1 to k
  // fail and attempt k + 1 succeeds and ends the loop. The bound stops a registration that never
  // succeeds.
  for (int n = 1; n < 200; ++n) {
    store_->FailStepForTest(n);
    HRESULT hr = zhk::com::RegisterServerModule(kModule);
    // Turned off before the store is used again, so that the failure cannot strike the clean-up or
    // the comparison.
    store_->FailStepForTest(0);
    if (hr == S_OK) {
      // The successful attempt did write its keys, so they are removed again.
      ASSERT_EQ(zhk::com::UnregisterServerModule(kModule), S_OK);
      break;
    }
    results.push_back(hr);
    // A registration that fails midway has to take back the steps it had already done.
    EXPECT_EQ(Keys(), before) << "step " << n;
  }
  dlclose(keep_loaded);
  // Both kinds of failure must have occurred, so fewer than two results would prove nothing.
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results.front(), HRESULT(0x80040200));
  EXPECT_EQ(results.back(), HRESULT(0x80040201));
  // The two codes must not alternate: 200, 200, 201 in the last digits passes, while 200, 201, 200
  // fails.
  EXPECT_TRUE(std::is_partitioned(results.begin(), results.end(), [](HRESULT hr) { return hr == HRESULT(0x80040200); }));
}

}  // namespace
}  // namespace zhk::datetime::testing
