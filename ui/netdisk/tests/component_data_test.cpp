// The snap-in object driven directly over a recording console: the console stream, data objects, the
// scope nodes' pages, the hand-off of a served disk, the end of the connections, error texts, the
// question dialog and help.
#include <QImage>
#include <cstring>
#include <vector>

#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/kelomgr.h"
#include "netdisk/parts.h"
#include "netdisk/resources.h"
#include "netdisk/tests/fake_console.h"
#include "netdisk/tests/fixture.h"
#include "qlapi/qlapi.h"
#include "ui/help/htmlhelp.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/shell/shlobj.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"
#include "win32/registry.h"

namespace zhk::netdisk {

namespace testing {

// Writes down the kind that ExtractDataObject finds in the object, or -1 when it does not
// recognise it. Tests compare the log text exactly, so a change of wording or of the trailing
// newline breaks them.
HRESULT FakeConsole::UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) {
  CDataObject* d = ExtractDataObject(object);
  log += "UpdateAllViews kind=" + std::to_string(d != nullptr ? int(d->GetKind()) : -1) + " data=" +
         std::to_string(data) + " hint=" + std::to_string(hint) + "\n";
  return S_OK;
}

// Plays the console asking for a sheet's pages. It calls the primary's CreatePropertyPages with
// `sheet_object`, so a test must set that member before the command that opens the sheet. The
// pages are requested inside this call, so the stub parts have reported by the time the command
// returns.
HRESULT FakeConsole::AddPrimaryPages(LPUNKNOWN primary, BOOL, HWND, BOOL) {
  IExtendPropertySheet* sheet = nullptr;
  if (FAILED(primary->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&sheet)))) return E_FAIL;
  // The collection lives just for this call and no sheet is run: what counts is which part
  // CreatePropertyPages turns to.
  auto* pages = new zhk::ui::PropertySheetPages();
  HRESULT hr = sheet->CreatePropertyPages(pages, 0, sheet_object);
  pages->Release();
  sheet->Release();
  return hr;
}

}  // namespace testing

namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;

// The stub parts capture nothing, so they report through this global. Clear it before a question
// whose answer is compared, since the parts append to it.
std::string g_pages;

class ComponentDataTest : public testing::NodeFixture {
 protected:
  // The base fixture comes first because it provides `model_`. The four parts are replaced by
  // stubs that note their name and add no page, so a test can tell which one was chosen without
  // building a real page or wizard.
  void SetUp() override {
    NodeFixture::SetUp();
    RegisterConsoleResources();
    ConsoleParts parts;
    parts.security_page = [](CComponentData*, IPropertySheetCallback*, LONG_PTR) -> HRESULT {
      g_pages += "security page\n";
      return S_OK;
    };
    parts.subnets_page = [](CComponentData*, IPropertySheetCallback*, LONG_PTR) -> HRESULT {
      g_pages += "subnets page\n";
      return S_OK;
    };
    parts.new_disk_wizard = [](CComponentData*, IPropertySheetCallback*, LONG_PTR) -> HRESULT {
      g_pages += "new disk wizard\n";
      return S_OK;
    };
    parts.connection_wizard = [](CComponentData*, IPropertySheetCallback*, LONG_PTR) -> HRESULT {
      g_pages += "connection wizard\n";
      return S_OK;
    };
    InstallConsoleParts(parts);
    g_pages.clear();
    auto& a = model_->Add(u"NODEA");
    a.driver_mask = 3;
  }
  // Releases the object the test left in `data_`. A test that releases its object itself must also
  // clear `data_`, or it would be released twice here. Empty parts are installed so that the stubs
  // do not outlive the test.
  void TearDown() override {
    if (data_ != nullptr) data_->Release();
    data_ = nullptr;
    InstallConsoleParts(ConsoleParts{});
    NodeFixture::TearDown();
  }
  // Overwrites `data_` without releasing what it held: a test that makes several objects releases
  // and clears the earlier one first. The cast goes through IComponentData because that is the
  // pointer Create hands out as void; a direct cast to the class would be wrong if the interface
  // did not sit at its start.
  CComponentData* Make() {
    void* object = nullptr;
    EXPECT_EQ(CComponentData::Create(nullptr, IID_IComponentData, &object), S_OK);
    data_ = static_cast<CComponentData*>(static_cast<IComponentData*>(object));
    return data_;
  }
  // A stream holding `bytes`, at its start.
  static IStream* Stream(const std::vector<BYTE>& bytes) {
    // TRUE makes the stream own its memory, which goes with the last release; the caller releases
    // the stream.
    IStream* s = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG written = 0;
    if (!bytes.empty()) s->Write(bytes.data(), ULONG(bytes.size()), &written);
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end. Without going back, a reader would find nothing.
    s->Seek(zero, 0, nullptr);
    return s;
  }
  // Copies the content out while the stream still owns the block, so call it before releasing the
  // stream.
  static std::vector<BYTE> Bytes(IStream* s) {
    HGLOBAL block = nullptr;
    GetHGlobalFromStream(s, &block);
    STATSTG stat{};
    // The length comes from the stream because the memory block may be larger than what was
    // written. Flag 1 leaves out the name, so there is no string to free.
    s->Stat(&stat, 1);
    auto* p = static_cast<BYTE*>(GlobalLock(block));
    std::vector<BYTE> out(p, p + stat.cbSize.QuadPart);
    GlobalUnlock(block);
    return out;
  }
  CComponentData* data_ = nullptr;
};

// Little-endian 16-bit words.
std::vector<BYTE> Words(std::initializer_list<int> words) {
  // Low byte first, and bits above 16 are dropped: 150 becomes 96 00, and 'N' becomes 4E 00, which
  // is also its UTF-16 form, so names can be spelled as letters in the list.
  std::vector<BYTE> out;
  for (int w : words) {
    out.push_back(BYTE(w & 0xFF));
    out.push_back(BYTE((w >> 8) & 0xFF));
  }
  return out;
}

// The left operand is taken by value, so a shared piece such as `name` stays unchanged when
// several images are built from it.
std::vector<BYTE> operator+(std::vector<BYTE> a, const std::vector<BYTE>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The image is the version, the override flag, the name's length with its terminator, the name,
// then the width groups. NODEB gives 1, 1, 6, five letters and 0. The 3 that follows counts the
// groups: 0 with two widths (root), 4 with three (served folder), 3 with three (connected folder).
TEST_F(ComponentDataTest, SaveWritesTheConsoleStateFieldByField) {
  model_->Add(u"NODEB").driver_mask = 1;
  struct Case {
    const char16_t* computer;
    BOOL allow;
    std::vector<BYTE> image;
  } const cases[] = {
      {u"NODEB", TRUE,
       Words({1, 1, 6, 'N', 'O', 'D', 'E', 'B', 0}) + Words({3, 0, 150, 150, 4, 150, 150, 150, 3, 150, 150, 150})},
      {nullptr, FALSE, Words({1, 0, 0}) + Words({3, 0, 150, 150, 4, 150, 150, 150, 3, 150, 150, 150})},
  };
  for (const Case& c : cases) {
    CComponentData* data = Make();
    // A null name goes with FALSE and means this computer. It is saved as length 0 with no
    // characters, not even a terminator.
    ASSERT_EQ(data->ConnectToComputer(c.computer != nullptr, c.computer, c.allow), S_OK);
    data->SetColumnWidth(kServedFolder, 2, 150);
    IStream* s = Stream({});
    ASSERT_EQ(data->Save(s, TRUE), S_OK);
    EXPECT_EQ(Bytes(s), c.image);
    ULARGE_INTEGER size{};
    ASSERT_EQ(data->GetSizeMax(&size), S_OK);
    // The size must be exact, not just an upper bound: 9 + 12 words are 42 bytes for NODEB, and 3
    // + 12 words are 30 for the local computer.
    EXPECT_EQ(size.QuadPart, c.image.size());
    s->Release();
    // The next round's Make overwrites `data_`, and after the last round TearDown would release it
    // again, so it is released and cleared here.
    data_->Release();
    data_ = nullptr;
  }
}

// The group's leading number decides where its widths go, not its place in the stream. In the
// three-group image, 11 and 12 follow kind 0 and belong to the root, 13 to 15 follow kind 4, 16 to
// 18 follow kind 3; read back as served, connected, root this gives 13 to 18, then 11, 12. A count
// of seven groups succeeds although no group follows, so the widths keep their default of 150.
TEST_F(ComponentDataTest, LoadReadsVersionsGroupsAndRefusesWhatDoesNotFit) {
  // The 6 counts the terminator. The refused case gives 5 and five letters, so its last counted
  // unit is 'A' instead of zero.
  const std::vector<BYTE> name = Words({6, 'N', 'O', 'D', 'E', 'A', 0});
  struct Case {
    const char* what;
    std::vector<BYTE> image;
    HRESULT result;
    bool connects;
    std::vector<USHORT> widths;  // served 0-2, connected 0-2, root 0-1
  } const cases[] = {
      {"version 1, three groups", Words({1, 0}) + name + Words({3, 0, 11, 12, 4, 13, 14, 15, 3, 16, 17, 18}), S_OK,
       true, {13, 14, 15, 16, 17, 18, 11, 12}},
      {"version 2 reads as 1", Words({2, 0}) + name + Words({3, 0, 11, 12, 4, 13, 14, 15, 3, 16, 17, 18}), S_OK, true,
       {13, 14, 15, 16, 17, 18, 11, 12}},
      {"one group: the served folder's", Words({1, 0}) + name + Words({1, 4, 21, 22, 23}), S_OK, true,
       {21, 22, 23, 150, 150, 150, 150, 150}},
      {"seven groups: widths left", Words({1, 0}) + name + Words({7}), S_OK, true,
       {150, 150, 150, 150, 150, 150, 150, 150}},
      {"version 0", Words({0, 0}) + name + Words({3}), E_UNEXPECTED, false, {}},
      {"a name without its terminator", Words({1, 0, 5, 'N', 'O', 'D', 'E', 'A'}) + Words({3}), E_UNEXPECTED, false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and `seen_` go back together: Calls returns what was logged since the previous call,
    // and `seen_` keeps that place. Clearing just one would leave the place pointing beyond the
    // log or repeat old lines.
    model_->log.clear();
    seen_ = 0;
    CComponentData* data = Make();
    IStream* s = Stream(c.image);
    EXPECT_EQ(data->Load(s), c.result);
    s->Release();
    // A refused stream must fail before any connection is tried, so the absence of the call is
    // checked as well as its presence.
    EXPECT_EQ(Calls().find("MVyrConnect(NODEA") != std::string::npos, c.connects);
    // Refused images list no widths, and nothing is asked of them then.
    if (!c.widths.empty()) {
      std::vector<USHORT> widths;
      for (int i = 0; i < 3; ++i) widths.push_back(data->GetColumnWidth(kServedFolder, i));
      for (int i = 0; i < 3; ++i) widths.push_back(data->GetColumnWidth(kConnectedFolder, i));
      for (int i = 0; i < 2; ++i) widths.push_back(data->GetColumnWidth(kRootNode, i));
      EXPECT_EQ(widths, c.widths);
    }
    data_->Release();
    data_ = nullptr;
  }
  // A name over 259 characters is refused before it is read.
  std::vector<BYTE> long_name = Words({1, 0, 261});
  long_name.resize(long_name.size() + 261 * 2, 'A');
  CComponentData* data = Make();
  IStream* s = Stream(long_name + Words({3}));
  EXPECT_EQ(data->Load(s), E_UNEXPECTED);
  s->Release();
}

TEST_F(ComponentDataTest, EveryTruncationOfTheStreamFails) {
  const std::vector<BYTE> image =
      Words({1, 0, 6, 'N', 'O', 'D', 'E', 'A', 0}) + Words({3, 0, 11, 12, 4, 13, 14, 15, 3, 16, 17, 18});
  // The image is 21 words, so the cuts run from 0 to 41 bytes, and the odd ones split a word. Cut
  // 18 leaves the version, flag and name whole and lacks just the group count; it must fail too,
  // although the computer is already known by then.
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    SCOPED_TRACE(cut);
    CComponentData* data = Make();
    IStream* s = Stream(std::vector<BYTE>(image.begin(), image.begin() + std::ptrdiff_t(cut)));
    // Any failure code will do here: what matters is that a short stream is not taken for a
    // complete one.
    EXPECT_TRUE(FAILED(data->Load(s)));
    s->Release();
    data_->Release();
    data_ = nullptr;
  }
}

TEST_F(ComponentDataTest, TheComputerArgumentOfTheCommandLine) {
  struct Case {
    const char16_t* line;
    CommandLineComputer::Kind kind;
    const char16_t* name;
  } const cases[] = {
      {u"zhk-console file.zcn", CommandLineComputer::kNone, u""},
      {u"zhk-console file.zcn /Computer=NODEB", CommandLineComputer::kNamed, u"NODEB"},
      {u"zhk-console /computer=nodeb", CommandLineComputer::kNamed, u"nodeb"},
      {u"zhk-console /Computer=LocalMachine", CommandLineComputer::kLocal, u""},
      {u"zhk-console /COMPUTER=localmachine", CommandLineComputer::kLocal, u""},
      {u"zhk-console /Computer=", CommandLineComputer::kLocal, u""},
      {u"zhk-console /Computer=NODEB /Computer=NODEC", CommandLineComputer::kNamed, u"NODEC"},
      {u"zhk-console /Computer=NODEB /Computer=LocalMachine", CommandLineComputer::kLocal, u""},
      {u"/Computer=NODEB", CommandLineComputer::kNone, u""},  // the program's own name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.line));
    // The last argument wins as a whole. After NODEB, LocalMachine gives kLocal with an empty
    // name, so nothing of the earlier name may remain. The switch and LocalMachine match in either
    // case, while a computer's name keeps the case it was typed in.
    CommandLineComputer got = ParseComputerArgument(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.name, c.name);
  }
  std::u16string too_long = u"zhk-console /Computer=" + std::u16string(260, u'X');
  EXPECT_EQ(ParseComputerArgument(too_long.c_str()).kind, CommandLineComputer::kInvalid);
}

// The bytes an object writes for a format into a block of `room` bytes.
std::vector<BYTE> FormatBytes(IDataObject* object, const char16_t* format, SIZE_T room, HRESULT* hr) {
  // Registering the same format name again yields the same id, so this matches the id the object
  // registered for itself.
  FORMATETC etc{CLIPFORMAT(RegisterClipboardFormatW(format)), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  // With GetDataHere the caller supplies the block and the object fills it. The block is not
  // zeroed and comes back whole, so `room` must be the exact size expected: "Served Network Disks"
  // has 20 characters and needs (20 + 1) * 2 = 42 bytes.
  medium.hGlobal = GlobalAlloc(GMEM_SHARE, room);
  *hr = object->GetDataHere(&etc, &medium);
  std::vector<BYTE> out;
  // A refused format gives an empty vector; the caller reads the reason from `hr`.
  if (SUCCEEDED(*hr)) {
    auto* p = static_cast<BYTE*>(GlobalLock(medium.hGlobal));
    out.assign(p, p + GlobalSize(medium.hGlobal));
    GlobalUnlock(medium.hGlobal);
  }
  GlobalFree(medium.hGlobal);
  return out;
}

std::vector<BYTE> Of(const void* p, std::size_t n) {
  auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

// Another snap-in's data object, or a forged one that hands out a handle of its choice.
class OtherObject final : public IDataObject {
 public:
  // Without a value the object refuses GetDataHere, as a foreign snap-in would. With one it writes
  // that value whatever format is asked for.
  explicit OtherObject(std::optional<ULONG> handle) : handle_(handle) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are fixed because the objects live on the test's stack: a release must not delete
  // them.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM* medium) override {
    if (!handle_) return DV_E_CLIPFORMAT;
    // Copies four bytes without looking at the block's size, so the asking side has to supply at
    // least that much.
    std::memcpy(GlobalLock(medium->hGlobal), &*handle_, 4);
    GlobalUnlock(medium->hGlobal);
    return S_OK;
  }
  // Claims every format, so a caller that relied on this answer alone would take the object for
  // one of ours.
  HRESULT QueryGetData(FORMATETC*) override { return S_OK; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  std::optional<ULONG> handle_;
};

TEST_F(ComponentDataTest, DataObjectsAnswerEachFormatAndOnlyOurOwnAreRecognised) {
  CComponentData* data = Make();
  testing::FakeConsole console;
  ASSERT_EQ(data->Initialize(static_cast<IConsole*>(&console)), S_OK);
  ASSERT_EQ(data->ConnectToComputer(FALSE, nullptr, FALSE), S_OK);
  IDataObject* root = nullptr;
  ASSERT_EQ(data->QueryDataObject(0, CCT_SCOPE, &root), S_OK);
  // Expanding the root is what creates the nodes: the folders used below do not exist before it.
  // The 7 is the console's handle for the root item, under which the folders are inserted.
  ASSERT_EQ(data->Notify(root, MMCN_EXPAND, TRUE, 7), S_OK);
  // The list starts with the root node and the served folder comes second; the node types checked
  // below confirm both. Disks follow after them.
  CQlNode* served = *std::next(data->ServedNodes().begin());
  IDataObject* folder = nullptr;
  ASSERT_EQ(data->QueryDataObject(served->GetCookie(), CCT_SCOPE, &folder), S_OK);
  HRESULT hr;
  std::u16string name = u"Served Network Disks";
  EXPECT_EQ(FormatBytes(folder, CCF_DISPLAY_NAME, (name.size() + 1) * 2, &hr), Of(name.c_str(), (name.size() + 1) * 2));
  EXPECT_EQ(FormatBytes(folder, CCF_NODETYPE, 16, &hr), Of(&kNodeTypes[kServedFolder], 16));
  EXPECT_EQ(FormatBytes(folder, CCF_SNAPIN_CLASSID, 16, &hr), Of(&CLSID_KeloMgr, 16));
  // The private format carries this number. Recognition cannot rest on it alone, since the forged
  // object below hands out the same live value.
  ULONG handle = static_cast<CDataObject*>(folder)->Handle();
  EXPECT_EQ(FormatBytes(folder, u"MMC_SNAPIN_DISK_SERVICES", 4, &hr), Of(&handle, 4));
  EXPECT_TRUE(FormatBytes(folder, u"CCF_SOMETHING_ELSE", 4, &hr).empty());
  EXPECT_EQ(hr, DV_E_CLIPFORMAT);
  std::u16string title = u"Zuruded Oroz Eraroru on Local Machine";
  IDataObject* early = nullptr;  // the root's title before the root node exists is RootTitle; after, its name
  EXPECT_EQ(FormatBytes(root, CCF_DISPLAY_NAME, (title.size() + 1) * 2, &hr), Of(title.c_str(), (title.size() + 1) * 2));
  (void)early;

  // Multi-selection: the node types of the selected nodes, in order.
  auto* multi = CDataObject::Create();
  multi->SetCookie(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, kUnsetNode);
  // The order differs from the one the nodes were created in, with the root last, so the result
  // shows that the selection's own order is kept.
  multi->SetMultiSelection({served, data->ConnectedNodes().front(), data->ServedNodes().front()});
  FORMATETC etc{CLIPFORMAT(RegisterClipboardFormatW(CCF_OBJECT_TYPES_IN_MULTI_SELECT)), nullptr, DVASPECT_CONTENT, -1,
                TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  ASSERT_EQ(multi->GetData(&etc, &medium), S_OK);
  auto* types = static_cast<SMMCObjectTypes*>(GlobalLock(medium.hGlobal));
  // An assertion that stops the test, because the lines below index the array by this count.
  ASSERT_EQ(types->count, 3u);
  EXPECT_EQ(types->guid[0], kNodeTypes[kServedFolder]);
  EXPECT_EQ(types->guid[1], kNodeTypes[kConnectedFolder]);
  EXPECT_EQ(types->guid[2], kNodeTypes[kRootNode]);
  GlobalUnlock(medium.hGlobal);
  // GetData allocated the block, so the receiver frees it.
  GlobalFree(medium.hGlobal);
  // A single item's object is no multi-selection.
  medium.hGlobal = nullptr;
  EXPECT_EQ(folder->GetData(&etc, &medium), E_FAIL);
  // The same request with a wrong medium type gives DV_E_TYMED instead of E_FAIL: the medium is
  // checked before the question whether the object is a multi-selection.
  medium.tymed = TYMED_NULL;
  EXPECT_EQ(folder->GetData(&etc, &medium), DV_E_TYMED);

  // Ours is recognised; another snap-in's, a forged handle (naming another live object) and a stale
  // one are not.
  EXPECT_EQ(ExtractDataObject(folder), static_cast<CDataObject*>(folder));
  // The handle of `multi` must be read before its release on the next line. It then names an
  // object that no longer exists, while `forged` names `folder`, which is still alive.
  OtherObject other(std::nullopt), forged(handle), stale(multi->Handle());
  multi->Release();
  EXPECT_EQ(ExtractDataObject(&other), nullptr);
  EXPECT_EQ(ExtractDataObject(&forged), nullptr);
  EXPECT_EQ(ExtractDataObject(&stale), nullptr);
  // Menus and commands do nothing for them.
  EXPECT_EQ(data->Command(IDM_NEW_NETWORK_DISK, &other), E_UNEXPECTED);
  EXPECT_EQ(data->Command(IDM_NEW_NETWORK_DISK, &forged), E_UNEXPECTED);

  // A cookie that names no node has no data object.
  IDataObject* none = nullptr;
  EXPECT_EQ(data->QueryDataObject(MMC_COOKIE(handle) + 1000, CCT_SCOPE, &none), E_UNEXPECTED);
  EXPECT_EQ(none, nullptr);
  // The multi-selection cookie succeeds and yet yields no object, so a caller has to test the
  // pointer and not just the result.
  EXPECT_EQ(data->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, &none), S_OK);
  EXPECT_EQ(none, nullptr);
  folder->Release();
  root->Release();
  // Destroy ends the object's work but not its lifetime; TearDown gives back the reference.
  data->Destroy();
}

TEST_F(ComponentDataTest, PropertiesOfEachScopeNodeAndThePendingWizardChooseThePages) {
  CComponentData* data = Make();
  testing::FakeConsole console;
  ASSERT_EQ(data->Initialize(static_cast<IConsole*>(&console)), S_OK);
  ASSERT_EQ(data->ConnectToComputer(FALSE, nullptr, FALSE), S_OK);
  IDataObject* root = nullptr;
  ASSERT_EQ(data->QueryDataObject(0, CCT_SCOPE, &root), S_OK);
  ASSERT_EQ(data->Notify(root, MMCN_EXPAND, TRUE, 7), S_OK);
  // One picture strip and two items, both below handle 7: expanding the root inserts the two
  // folders and nothing else.
  EXPECT_EQ(console.log,
            "ImageListSetStrip start=0 mask=16777215 bitmap\nInsertItem parent=7\nInsertItem parent=7\n");
  // Asks for Properties the way the console does and returns a copy of what the parts noted. A
  // null node stands for cookie 0, the root, which is expected to have no page.
  auto pages_for = [&](CQlNode* node) {
    IDataObject* object = nullptr;
    EXPECT_EQ(data->QueryDataObject(node != nullptr ? node->GetCookie() : 0, CCT_SCOPE, &object), S_OK);
    auto* callback = new zhk::ui::PropertySheetPages();
    g_pages.clear();
    EXPECT_EQ(data->CreatePropertyPages(callback, 0, object), S_OK);
    callback->Release();
    object->Release();
    return g_pages;
  };
  CQlNode* served = *std::next(data->ServedNodes().begin());
  CQlNode* connected = data->ConnectedNodes().front();
  EXPECT_EQ(pages_for(served), "security page\n");
  EXPECT_EQ(pages_for(connected), "subnets page\n");
  EXPECT_EQ(pages_for(nullptr), "");
  // New on a folder marks its wizard pending while the sheet asks for pages.
  for (auto [node, command, title, wizard] :
       {std::tuple{served, IDM_NEW_NETWORK_DISK, "New Network Disk Wizard", "new disk wizard\n"},
        std::tuple{connected, IDM_CONNECT_NETWORK_DISK, "Network Disk Connection Wizard", "connection wizard\n"}}) {
    IDataObject* object = nullptr;
    ASSERT_EQ(data->QueryDataObject(node->GetCookie(), CCT_SCOPE, &object), S_OK);
    // Must be set before Command: the fake console asks for the pages with this object while the
    // command is still running, which is the time the wizard is pending.
    console.sheet_object = object;
    console.log.clear();
    g_pages.clear();
    EXPECT_EQ(data->Command(command, object), S_OK);
    EXPECT_EQ(console.log, std::string("CreatePropertySheet ") + title + " type=0 options=3\nShow\n");
    EXPECT_EQ(g_pages, wizard);
    // The wizard is no longer pending: Properties gives the folder's page again.
    EXPECT_NE(pages_for(node), wizard);
    object->Release();
  }
  root->Release();
  data->Destroy();
}

TEST_F(ComponentDataTest, APostedServedDiskBecomesANodeAndRefreshesTheFolder) {
  CComponentData* data = Make();
  testing::FakeConsole console;
  ASSERT_EQ(data->Initialize(static_cast<IConsole*>(&console)), S_OK);
  ASSERT_EQ(data->ConnectToComputer(FALSE, nullptr, FALSE), S_OK);
  IDataObject* root = nullptr;
  ASSERT_EQ(data->QueryDataObject(0, CCT_SCOPE, &root), S_OK);
  ASSERT_EQ(data->Notify(root, MMCN_EXPAND, TRUE, 7), S_OK);
  root->Release();
  console.log.clear();
  // The record's names fill their fields without terminators.
  auto* record = new _DISK_INFO{};
  record->DiskNumber = 2;
  record->Flags = 0x0C;
  // Both fields are filled to their last character, 24 and 16, so code that looked for a
  // terminator would run into the next field. The texts below must stop at exactly these lengths.
  for (int i = 0; i < 24; ++i) record->ServiceName[i] = u'S';
  for (int i = 0; i < 16; ++i) record->ClientNodeName[i] = u'C';
  // The object takes over the record: the test does not delete it, neither here nor in the late
  // call after Destroy.
  data->PostAddServedDisk(record);
  // The two are the root and the folder.
  EXPECT_EQ(data->ServedNodes().size(), 2u);  // handed to the console's thread, not yet handled
  // Delivers the posted message; until then the new disk is in no list.
  zhk::ui::testing::Pump();
  ASSERT_EQ(data->ServedNodes().size(), 3u);
  CQlNode* disk = data->ServedNodes().back();
  EXPECT_EQ(std::u16string(disk->GetItemName()), std::u16string(24, u'S'));
  EXPECT_EQ(disk->GetDetailText().str(), std::u16string(16, u'C'));
  EXPECT_EQ(disk->GetDiskText().str(), u"Disk 2");
  EXPECT_EQ(disk->GetDiskNumber(), 2);
  EXPECT_EQ(disk->GetParent(), (*std::next(data->ServedNodes().begin()))->GetCookie());
  // One update is expected for one record, and a kind other than -1 shows that the update carried
  // a data object of our own.
  EXPECT_EQ(console.log, "UpdateAllViews kind=4 data=1 hint=0\n");
  // After Destroy the hidden window is gone: a late record is freed, not lost (ASan checks).
  data->Destroy();
  data->PostAddServedDisk(new _DISK_INFO{});
}

TEST_F(ComponentDataTest, EachConnectionEndsOnceWhenTheSnapinGoes) {
  for (auto n : {u"NODEA", u"NODEB"}) {
    auto& node = model_->Add(n);
    node.cluster = u"CLUS";
    node.members = {u"NODEA", u"NODEB"};
  }
  struct Case {
    const char16_t* computer;
    int disconnects;  // one per object that connected
  } const cases[] = {{u"NODEC", 1}, {nullptr, 3}, {u"NODEX", 0}};
  // NODEC belongs to no cluster and ends one connection. The local computer is in CLUS, where
  // three objects connect. NODEX is not in the model, so nothing connects and there is nothing to
  // end.
  model_->Add(u"NODEC");
  for (const Case& c : cases) {
    model_->log.clear();
    seen_ = 0;
    CComponentData* data = Make();
    testing::FakeConsole console;
    ASSERT_EQ(data->Initialize(static_cast<IConsole*>(&console)), S_OK);
    ModalScript script;
    if (c.computer != nullptr && std::u16string(c.computer) == u"NODEX") {
      // Has to be scripted before the connect, because the error dialog is modal and would wait
      // for an answer. The connect still returns S_OK afterwards: the failure is told to the user,
      // not to the caller.
      script.ExpectDialog(236, [](HWND d) { Click(GetDlgItem(d, IDOK)); });
    }
    ASSERT_EQ(data->ConnectToComputer(c.computer != nullptr, c.computer, FALSE), S_OK);
    data->Destroy();
    // Connections are counted after the last release, so one that ended in both Destroy and the
    // destructor would show as one too many.
    data_->Release();
    data_ = nullptr;
    std::string log = Calls();
    int disconnects = 0;
    // Stepping one character past a hit keeps the search from finding the same call again.
    for (std::size_t at = 0; (at = log.find("MVyrDisconnect", at)) != std::string::npos; ++at) ++disconnects;
    EXPECT_EQ(disconnects, c.disconnects) << log;
    // Ending the connections is not enough: the interface references have to be given back as
    // well.
    EXPECT_EQ(model_->objects_live, 0);
  }
}

TEST_F(ComponentDataTest, HoldersSharingAnObjectEndItsConnectionWithTheLast) {
  auto* first = new CNodePtrHolder(u"NODEA");
  ASSERT_TRUE(first->IsValid());
  auto* copy = new CNodePtrHolder(first->m_szNodeName, first->m_pDiskServicesMgr, first->m_pDurivivozu,
                                  first->m_pDurivivozu2);
  delete first;  // the pages delete the holder they copied from at once
  // Just the connect has been logged: deleting the first holder must not end the connection that
  // the copy still uses.
  EXPECT_EQ(Calls(), "#1 NODEA IDurivivozu.MVyrConnect(NODEA, 0)\n");
  EXPECT_TRUE(copy->CanServe());
  delete copy;
  // Calls returns what came since the last check. The configuration request belongs to CanServe,
  // which asks the node; the single disconnect comes from deleting the last holder.
  EXPECT_EQ(Calls(), "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n#1 NODEA IDurivivozu.MVyrDisconnect()\n");
  // A holder keeps why it did not connect.
  model_->create_result = E_OUTOFMEMORY;
  // When the object cannot be created, the status is 0xFFFFFFFF and not the creation's own result,
  // here E_OUTOFMEMORY.
  EXPECT_EQ(CNodePtrHolder(u"NODEA").ConnectStatus(), 0xFFFFFFFFu);
  // Restored so that the next holder gets its object and fails at the connect instead, which
  // reports the node's status.
  model_->create_result = S_OK;
  model_->Add(u"NODEB").down = true;
  EXPECT_EQ(CNodePtrHolder(u"NODEB").ConnectStatus(), 0x21000031u);
  // A missing interface makes the whole holder invalid, even though the node itself is up.
  model_->missing_interfaces = {"IDiskServicesMgr"};
  CNodePtrHolder without(u"NODEA");
  EXPECT_FALSE(without.IsValid());
  EXPECT_FALSE(without.CanServe());
}

TEST_F(ComponentDataTest, ErrorTextsComeFromTheRightTable) {
  WCHAR storage[512] = {};
  // The expected text is fetched from the library, so this case checks which table answers and not
  // the wording.
  QlGetErrorString(0x20000001, storage, 512);
  struct Case {
    ULONG status;
    std::u16string text;
  } const cases[] = {
      {0, u""},
      {0xE0010010, u"The network disk does not exist."},
      {0xE0000010, u"The network disk does not exist."},
      {0xE001000A, u"The network disk name is invalid."},
      {0xC0000259, u"Access denied.  Check that your computer is registered to connect to network disks on this computer."},
      // A disk this computer has connected already, and one another computer holds: the system's texts.
      {0xC0000038, u"{Already Attached}\r\nAn attempt was made to attach to a device that was already attached to "
                   u"another device.\r\n"},
      {0x80000011, u"{Device Busy}\r\nThe device is currently busy.\r\n"},
      {0x20000001, storage},
      {5, u"Access is denied.\r\n"},
      {1722, u"The server that answers remote calls cannot be reached.\r\n"},
      {0x12345678, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // 0xE0010010 and 0xE0000010 share a text, so bit 16 makes no difference there. System texts
    // keep their line ends, as for 5 and 1722. A code found in no table gives an empty text, the
    // same as 0, so a caller cannot tell the two apart by the text.
    EXPECT_EQ(GetErrorText(c.status).str(), c.text);
  }
}

TEST_F(ComponentDataTest, NodesHelpers) {
  ULONG count = 0;
  // Bit 0 is drive A: 0x30 has bits 4 and 5 set and gives E and F, and 0x5 has bits 0 and 2 and
  // gives A and C. The bits in 0xFC000000 are 26 to 31, beyond Z, and neither add a letter nor
  // count.
  EXPECT_EQ(DriveMaskToText(0x30, &count).str(), u"EF");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DriveMaskToText(0x5, &count).str(), u"AC");
  EXPECT_EQ(DriveMaskToText(0xFC000000, &count).str(), u"");
  EXPECT_EQ(count, 0u);
  struct Image {
    NetDiskNodeKind kind;
    ULONG state;
    int image;
  } const images[] = {{kRootNode, 0, 0},      {kServedDisk, 0x08, 1},  {kServedDisk, 0x20, 11}, {kServedDisk, 0, 9},
                      {kConnectedDisk, 3, 3}, {kConnectedDisk, 1, 7},  {kConnectedDisk, 8, 7},  {kConnectedDisk, 0, -1},
                      {kConnectedFolder, 0, -1}, {kServedFolder, 0, -1}};
  // -1 means no picture: it is the answer for both folders and for a connected disk in state 0. A
  // served disk in state 0 does have one, 9.
  for (const Image& i : images) EXPECT_EQ(GetNodeImage(i.kind, i.state), i.image) << i.kind << " " << i.state;
}

TEST_F(ComponentDataTest, AServedDiskGoneFromEveryNodeIsNotKeptAsUnknown) {
  // A clustered disk: no member serves it and the cluster has no resource of its name (S_OK with no
  // record): the node is gone. With the resource it stays, as "Unknown".
  for (auto n : {u"NODEA", u"NODEB"}) {
    auto& node = model_->Add(n);
    node.cluster = u"CLUS";
    node.members = {u"NODEA", u"NODEB"};
  }
  CComponentData* data = Make();
  testing::FakeConsole console;
  ASSERT_EQ(data->Initialize(static_cast<IConsole*>(&console)), S_OK);
  ASSERT_EQ(data->ConnectToComputer(FALSE, nullptr, FALSE), S_OK);
  ASSERT_TRUE(data->IsClusterMode());
  NodeDescription d;
  d.name = u"DATA";
  d.kind = kServedDisk;
  // The node starts on the first member's interface, so the later move to the second member's can
  // be seen.
  CQlNode* node = data->AddNode(new CQlNode, &d, kServedDisk, 0, nullptr, data->Members()[0]->m_pDiskServicesMgr);
  // 0 reports that the disk is gone. The node itself is not deleted by this, since the same
  // pointer is refreshed again below.
  EXPECT_EQ(node->Refresh(), 0);
  _CLUSTER_RESOURCE_INFO resource{};
  resource.State = 3;
  // The byte counts include the terminator: "DATA" is (4 + 1) * 2 = 10, "ZHK Served Disk" is (15 +
  // 1) * 2 = 32 and "NODEB" is 12.
  std::memcpy(resource.ResourceName, u"DATA", 10);
  std::memcpy(resource.ResourceType, u"ZHK Served Disk", 32);
  std::memcpy(resource.OwnerNode, u"NODEB", 12);
  model_->resources.push_back(resource);
  EXPECT_EQ(node->Refresh(), 1);
  EXPECT_EQ(node->GetDiskText().str(), u"Unknown");
  // No member serves the disk yet, so the owner can come just from the cluster resource.
  EXPECT_EQ(node->GetOwner().str(), u"NODEB");
  // Served by NODEB: the node moves to NODEB's interface and shows it as owner.
  _DISK_INFO info{};
  info.DiskNumber = 4;
  info.Flags = 0x0C;
  std::memcpy(info.ServiceName, u"DATA", 10);
  model_->Add(u"NODEB").disks.push_back(info);
  EXPECT_EQ(node->Refresh(), 1);
  // Later calls for the disk must go to the member that serves it, so the interface has to change
  // together with the owner's name.
  EXPECT_EQ(node->GetDiskServices(), data->Members()[1]->m_pDiskServicesMgr);
  EXPECT_EQ(node->GetOwner().str(), u"NODEB");
  EXPECT_EQ(node->GetDiskText().str(), u"Disk 4");
  EXPECT_EQ(node->GetQualifiedDiskText().str(), u"\\\\NODEB\\Disk 4");
  data->Destroy();
}

TEST_F(ComponentDataTest, TheQuestionDialogAnswersItsButtons) {
  struct Case {
    int press;  // a button, or 0 for Escape
    int result;
  } const cases[] = {{IDYES, 6}, {354, 354}, {IDNO, 7}, {IDCANCEL, 2}, {0, 2}};
  for (const Case& c : cases) {
    ModalScript script;
    // Registered before DoModal, which does not return until the script has pressed something. The
    // checks inside run while the dialog is open.
    script.ExpectDialog(241, [&](HWND dialog) {
      EXPECT_EQ(zhk::ui::testing::Text(dialog), u"Stop Serving");
      EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog, 1021)), u"Stop serving DATA?");
      EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 355)));
      // One picture is enough, so it is taken in the first case alone.
      if (c.press == IDYES) zhk::ui::testing::Grab(dialog, "yes_no_all_dialog");
      if (c.press != 0) {
        Click(GetDlgItem(dialog, c.press));
      } else {
        zhk::ui::testing::PressKey(dialog, Qt::Key_Escape);
      }
    });
    CYesNoAllDlg dialog;
    dialog.SetText(u"Stop serving DATA?", u"Stop Serving");
    dialog.SetIcon(IDI_QUESTION);
    dialog.DoModal();
    // The result is the pressed button's id, 354 included. Escape gives 2, the same as Cancel, so
    // a caller has one value to treat as giving up.
    EXPECT_EQ(dialog.GetResult(), c.result);
  }
}

TEST_F(ComponentDataTest, HelpIdsOpenTheWindowOrAPopup) {
  // The installation can fail with a fatal assertion of its own, which would end just that
  // function; the wrapper ends this test too.
  ASSERT_NO_FATAL_FAILURE(InstallHelp());
  ASSERT_EQ(Profile().help->InitWindow(nullptr), S_OK);
  // Forgets what opening the window may have recorded, so the two calls counted below are the two
  // topics.
  zhk::ui::ClearHelpCalls();
  HWND control = CreateWindowExW(0, u"Static", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  // The popup call pairs the control's id with the help id, so the control needs a known one: the
  // pair expected below is 296 with 1065.
  SetWindowLongPtrW(control, GWLP_ID, 296);
  EXPECT_EQ(Profile().help->ShowTopic(29, nullptr), S_OK);
  EXPECT_EQ(Profile().help->ShowTopic(1065, control), S_OK);
  auto calls = zhk::ui::HelpCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, HH_DISPLAY_TOPIC);
  EXPECT_EQ(calls[0].window_type, u"ZHKHelp_KeloMgr");
  EXPECT_EQ(calls[0].topic, u"start.htm");
  EXPECT_EQ(calls[1].command, HH_TP_HELP_CONTEXTMENU);
  EXPECT_EQ(calls[1].inner, u"/snapin.txt");
  ASSERT_EQ(calls[1].pairs.size(), 1u);
  EXPECT_EQ(calls[1].pairs[0], (std::pair<DWORD, DWORD>{296, 1065}));
  EXPECT_FALSE(calls[1].popup_text.empty());
  // Every popup id has its text in the help file.
  for (DWORD id = 0; id < 1100; ++id) {
    // Ids that open the help window or mean nothing are passed over; for the others the log is
    // cleared first, so that exactly one call is expected.
    if (!Profile().help->IsPopup(id)) continue;
    zhk::ui::ClearHelpCalls();
    Profile().help->ShowTopic(id, control);
    calls = zhk::ui::HelpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].popup_text.empty()) << "help id " << id;
  }
  DestroyWindow(control);
  Profile().help->Unload();
  // After Unload a topic is refused with an error instead of being opened.
  EXPECT_EQ(Profile().help->ShowTopic(29, nullptr), E_UNEXPECTED);
}

}  // namespace
}  // namespace zhk::netdisk

namespace zhk::netdisk {
namespace {

// A child's rectangle in its dialog's client coordinates.
RECT InClient(HWND dialog, int id) {
  RECT r;
  GetWindowRect(GetDlgItem(dialog, id), &r);
  // A null source window means screen coordinates. The rectangle is passed as its two corner
  // points, hence the 2.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

TEST_F(ComponentDataTest, AReportShowsTheMessageTheStatusTextAndTheCodeCollapsedThenExpanded) {
  ModalScript script;
  // Nothing in this block runs until ReportError opens the dialog at the end of the test.
  script.ExpectDialog(236, [](HWND dialog) {
    zhk::ui::testing::Pump();
    EXPECT_EQ(zhk::ui::testing::Text(dialog), u"Zuruded Oroz Eraroru Error");
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog, 250)), u"Out of memory");
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog, 326)), u"The network disk name is invalid.");
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog, 263)), u"e001000a");
    // Collapsed: no code; the buttons 10 pixels below the text, the dialog 10 pixels below them.
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 330)));
    // The collapsed positions are kept, because the expanded ones are compared with them after the
    // click.
    RECT text = InClient(dialog, 326), details = InClient(dialog, 329), ok = InClient(dialog, IDOK), client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(details.top, text.bottom + 10);
    EXPECT_EQ(ok.top, text.bottom + 10);
    EXPECT_EQ(client.bottom, ok.bottom + 10);
    QImage collapsed = zhk::ui::testing::Grab(dialog, "kelomgr_error_collapsed");
    // On the pixels: the dialog's face between the text and the buttons, a button's edge 10 below.
    auto face = [](const QImage& image, int x, int y) {
      // The picture and the system colour order red and blue differently, so the pixel is taken
      // apart and put together again before the comparison.
      QRgb p = image.pixel(x, y);
      return RGB(qRed(p), qGreen(p), qBlue(p)) == GetSysColor(COLOR_BTNFACE);
    };
    // The grabbed picture includes the caption above the client area. Its extra height is the
    // shift from client rows to picture rows: with 20 more rows, client row 0 is picture row 20.
    int dy = collapsed.height() - client.bottom;
    int x = (ok.left + ok.right) / 2;
    // A rectangle's bottom is the first row outside it, so the ten rows of the gap are bottom + 0
    // to bottom + 9, and the button starts at bottom + 10.
    EXPECT_TRUE(face(collapsed, x, dy + text.bottom + 9));
    EXPECT_FALSE(face(collapsed, x, dy + text.bottom + 10)) << "the button's top edge";
    // Expanded: the code shown, the buttons 10 pixels below the group and 5 pixels further left.
    Click(GetDlgItem(dialog, 329));
    RECT group = InClient(dialog, 330), details2 = InClient(dialog, 329), ok2 = InClient(dialog, IDOK);
    EXPECT_EQ(details2.top, group.bottom + 10);
    EXPECT_EQ(ok2.top, group.bottom + 10);
    EXPECT_EQ(details2.left, details.left - 5);
    EXPECT_EQ(ok2.left, ok.left - 5);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 263)));
    // Expanding goes one way: the button that did it is disabled and cannot collapse the dialog
    // again.
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 329)));
    QImage expanded = zhk::ui::testing::Grab(dialog, "kelomgr_error_expanded");
    // The right side lies just outside the button, so its last column is one less. Five columns
    // further is where that edge stood before the move, now plain dialog face.
    int right = ok2.right - 1;
    EXPECT_FALSE(face(expanded, right, dy + ok2.top + 5)) << "the button's right edge, 5 pixels left";
    EXPECT_TRUE(face(expanded, right + 5, dy + ok2.top + 5)) << "where it stood collapsed";
    Click(GetDlgItem(dialog, IDOK));
  });
  ReportError(0xE001000A, IDS_OUT_OF_MEMORY, nullptr);
  // The checks above run inside the script, so a dialog that never opened would pass without them.
  // An empty script proves that it did open.
  EXPECT_EQ(script.Pending(), 0u);
}

TEST_F(ComponentDataTest, TheSelectComputerPageInBothStates) {
  CComponentData* data = Make();
  auto* pages = new zhk::ui::PropertySheetPages();
  IDataObject* object = nullptr;
  // The cookie is 0 as for the root, but the snap-in manager's context makes the object ask for
  // the computer selection page instead of the root's pages.
  ASSERT_EQ(data->QueryDataObject(0, CCT_SNAPIN_MANAGER, &object), S_OK);
  ASSERT_EQ(data->CreatePropertyPages(pages, 0, object), S_OK);
  ASSERT_EQ(pages->Count(), 1u);
  ModalScript script;
  // The script finds the sheet by its caption, so "Add" here and the header's caption below must
  // stay the same. It has to be in place before Run, which returns when the sheet closes.
  script.Expect({std::nullopt, u"Add", std::nullopt, [](HWND sheet) {
                   // The choices are controls of the page while Finish belongs to the sheet around
                   // it, so the two windows are searched separately.
                   HWND page = PropSheet_GetCurrentPageHwnd(sheet);
                   EXPECT_EQ(IsDlgButtonChecked(page, IDC_LOCAL_COMPUTER), BST_CHECKED);
                   EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_COMPUTER_NAME)));
                   EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_BROWSE)));
                   EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH)));
                   zhk::ui::testing::Grab(sheet, "kelomgr_select_computer_local");
                   EXPECT_EQ(zhk::ui::testing::LayoutProblems(page), std::vector<std::string>{});
                   // Choosing another computer is what enables the name field and Browse, so it
                   // must come before the typing.
                   Click(GetDlgItem(page, IDC_ANOTHER_COMPUTER));
                   EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, IDC_COMPUTER_NAME)));
                   EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, IDC_BROWSE)));
                   zhk::ui::testing::TypeText(GetDlgItem(page, IDC_COMPUTER_NAME), "NODEA");
                   Click(GetDlgItem(page, IDC_ALLOW_OVERRIDE));
                   zhk::ui::testing::Grab(sheet, "kelomgr_select_computer_another");
                   Click(GetDlgItem(sheet, ID_WIZFINISH));
                 }});
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_WIZARD;
  header.pszCaption = u"Add";
  pages->Run(header);
  pages->Release();
  object->Release();
  EXPECT_EQ(script.Pending(), 0u);
  // Finish carried the page's entries into the object and connected it: the name, the override
  // choice and the connection are read back after the sheet is gone.
  EXPECT_EQ(data->ComputerName(), u"NODEA");
  EXPECT_TRUE(data->AllowOverride());
  EXPECT_TRUE(data->IsConnected());
  data->Destroy();
}

}  // namespace
}  // namespace zhk::netdisk
