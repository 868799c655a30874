// The snap-in object against the recording management object: saved state and connection, the tree's
// expansions with the exact calls they make and the messages they show, data objects, node texts,
// error texts, the delete handler and registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "com/server.h"
#include "console/host/console.h"
#include "qlapi/qlapi.h"
#include "sched/program_path.h"
#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/registration.h"
#include "snapshot/module/resources.h"
#include "snapshot/tests/console_fake.h"
#include "snapshot/tests/fixture.h"
#include "ui/shell/shlobj.h"
#include "ui/testing/modal_script.h"
#include "ui/testing/driver.h"
#include "win32/message.h"
#include "win32/registry.h"

namespace zhk::snapshot {
namespace {

using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;

// Stands for the console item of the static root, whose cookie is 0. The helpers below translate
// cookie 0 to this id and ask the fake console for the item of any other cookie.
constexpr HSCOPEITEM kRootItem = 1;

using TestData = CComponentData;

// Builds the byte image of a saved state as 16-bit words: version, flags, name length, name,
// column tag, then the widths. With no name and six widths that is ten words, 20 bytes; NODE1 adds
// five letters and a terminator, 12 bytes more. The defaulted arguments let a case spoil one field
// and keep the rest valid.
std::vector<BYTE> State(USHORT version, USHORT flags, const std::u16string& name, bool terminated = true,
                        USHORT tag = 1, std::vector<USHORT> widths = {80, 81, 82, 83, 84, 85}) {
  std::vector<USHORT> words = {version, flags};
  // An empty name is stored as length 0 with no terminator after it, so the column tag follows
  // directly.
  if (name.empty() && terminated) {
    words.push_back(0);
  } else {
    // The stored length counts the terminator: NODE1 is written as 6, or as 5 when the case leaves
    // the terminator out.
    words.push_back(USHORT(name.size() + (terminated ? 1 : 0)));
    words.insert(words.end(), name.begin(), name.end());
    if (terminated) words.push_back(0);
  }
  words.push_back(tag);
  words.insert(words.end(), widths.begin(), widths.end());
  std::vector<BYTE> bytes(words.size() * 2);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// The caller owns the one reference returned. TRUE ties the memory block to the stream, so the
// last Release frees both.
IStream* StreamOf(const std::vector<BYTE>& bytes) {
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  ULONG written = 0;
  stream->Write(bytes.data(), ULONG(bytes.size()), &written);
  // Writing leaves the position at the end of the data. Without the seek back, a Load from this
  // stream would find nothing to read.
  LARGE_INTEGER zero{};
  stream->Seek(zero, 0, nullptr);
  return stream;
}

// Reads the memory behind the stream directly, so the current position neither matters nor moves.
std::vector<BYTE> Bytes(IStream* stream) {
  HGLOBAL block = nullptr;
  GetHGlobalFromStream(stream, &block);
  STATSTG stat{};
  // The length comes from Stat because the memory block may be larger than what was written. The
  // flag 1 asks for no name, so there is no string to free afterwards.
  stream->Stat(&stat, 1);
  std::vector<BYTE> out(std::size_t(stat.cbSize.QuadPart));
  std::memcpy(out.data(), GlobalLock(block), out.size());
  GlobalUnlock(block);
  return out;
}

class ComponentDataTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The cluster library is in the module folder: this machine has the cluster tools.
    setenv("ZHK_MODULE_DIR", ZHK_CLUSTER_MODULE_DIR, 1);
    // Comes after the module folder is set and before the object exists, so that the object starts
    // from this test's environment.
    ResetProcessCachesForTests();
    data_ = new TestData;
    data_->Initialize(static_cast<IConsole*>(&console_));
  }
  void TearDown() override {
    // Follows the order MMC uses: Destroy lets the object drop its console interfaces, then
    // Release gives up the reference taken by new. It acts on whatever object data_ holds by then,
    // which need not be the one SetUp made.
    data_->Destroy();
    data_->Release();
    unsetenv("ZHK_MODULE_DIR");
    ConsoleFixture::TearDown();
  }

  // Returns Load's own result. The stream is released at once, so a test can't rely on it
  // outliving the call.
  HRESULT LoadState(const std::vector<BYTE>& bytes) {
    IStream* stream = StreamOf(bytes);
    HRESULT hr = data_->Load(stream);
    stream->Release();
    return hr;
  }
  // The calls logged since the last look, one per line.
  std::string Calls() {
    std::string all = log_();
    // substr throws when the offset lies beyond the end, so a test that restarts the log must also
    // set seen_ back to 0.
    std::string out = all.substr(seen_);
    seen_ = all.size();
    return out;
  }
  // Plays MMC's part in an expansion: gets a data object for the cookie, then sends it with
  // MMCN_EXPAND and the item's id. A cookie that QueryDataObject refuses ends here with that
  // error, and no notification is sent.
  HRESULT Expand(MMC_COOKIE cookie) {
    IDataObject* object = nullptr;
    HRESULT hr = data_->QueryDataObject(cookie, CCT_SCOPE, &object);
    if (FAILED(hr)) return hr;
    HSCOPEITEM item = cookie == 0 ? kRootItem : console_.ItemOf(cookie);
    hr = data_->Notify(object, MMCN_EXPAND, TRUE, item);
    object->Release();
    return hr;
  }
  // The display texts of an item's children in MMC.
  std::vector<std::u16string> Shown(MMC_COOKIE cookie) {
    std::vector<std::u16string> out;
    // The fake console hands back the values the snap-in stored with its items, and these are node
    // cookies. The order is the console's, so the comparisons with lists also check the order of
    // insertion.
    for (LPARAM child : console_.Children(cookie == 0 ? kRootItem : console_.ItemOf(cookie))) {
      CQlNode* node = data_->FindNodeByCookie(child);
      // An item whose node is gone shows as "?", so a leftover child makes a comparison fail
      // instead of dropping out of sight.
      out.push_back(node != nullptr ? node->GetDisplayText() : u"?");
    }
    return out;
  }
  MMC_COOKIE CookieOf(const char16_t* name) {
    CQlNode* node = data_->FindNodeByName(name);
    // -1 marks a name that has no node.
    return node != nullptr ? node->Cookie() : -1;
  }

  testing::FakeConsole console_;
  TestData* data_ = nullptr;
  // Length of the log already handed out by Calls. A bare Calls() moves it to the end, which is
  // how tests discard the calls of their preparation.
  std::size_t seen_ = 0;
};

// ---- saved state and connection ----

struct LoadCase {
  const char* what;
  // Lines fed to the recording management object before the load; an empty string leaves it with
  // its defaults.
  std::string script;
  std::vector<BYTE> state;
  std::vector<std::string> calls;  // the log, line by line, without results
  // What Load itself returns. This is separate from connected, since a load can succeed and still
  // leave the object without a connection.
  HRESULT result;
  bool connected;
  std::u16string computer;
  // An empty caption means that the case scripts no message box; an empty error_message does the
  // same for the error dialog.
  std::u16string box_caption, box_text;      // a message box shown
  std::u16string error_message, error_text;  // the error dialog shown
  std::u16string error_code;
};

// Drops the " = result" tail from each log line, so that call sequences can be compared alone:
// "MQlListResource ALPHA (null) 2 32 @ALPHA = 0x2000000F" ends after @ALPHA. A line without that
// tail is kept whole.
std::string CallsOnly(const std::string& log) {
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    // Each log line has to end in a newline, because the next start is taken from the position
    // just after it.
    std::size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    // The search runs from the right, so an equals sign inside an argument would not cut the line
    // short.
    out += line.substr(0, line.rfind(" = ")) + "\n";
    start = end + 1;
  }
  return out;
}

TEST_F(ComponentDataTest, LoadConnectsAsTheStreamAndTheClusterSay) {
  const std::string cluster = "cluster CL NODE1,NODE2\n";
  // For a cluster, the name in the stream is connected first, the cluster information is asked for
  // twice, and then each member is connected in turn. Naming a member brings up a warning and
  // switches to the cluster name; naming the cluster itself, in either case of letters, does not.
  // The last rows are damaged streams: a missing terminator and version 0 give E_UNEXPECTED, while
  // a name announcing 6 characters with only one present gives STG_E_READFAULT, and none of these
  // makes a call.
  std::vector<LoadCase> cases = {
      {"local computer", "", State(1, 0, u""),
       {"IDurivivozu.MVyrGetLocalNode @-", "IDurivivozu.MVyrConnect ALPHA @ALPHA"}, S_OK, true, u"ALPHA"},
      {"named node", "", State(1, 0, u"NODE1"), {"IDurivivozu.MVyrConnect NODE1 @NODE1"}, S_OK, true, u"NODE1"},
      {"a node of a cluster", cluster, State(1, 0, u"NODE1"),
       {"IDurivivozu.MVyrConnect NODE1 @NODE1", "IDurivivozu.MVyrGetClusterInfo 64 @NODE1",
        "IDurivivozu.MVyrGetClusterInfo 2 @NODE1", "IDurivivozu.MVyrConnect NODE1 @NODE1",
        "IDurivivozu.MVyrConnect NODE2 @NODE2"},
       S_OK, true, u"CL", u"Warning", u"Computer 'NODE1' is a member of the 'CL' cluster.  The cluster name will be used."},
      {"the cluster by its own name", cluster, State(1, 0, u"cl"),
       {"IDurivivozu.MVyrConnect cl @cl", "IDurivivozu.MVyrGetClusterInfo 64 @cl", "IDurivivozu.MVyrGetClusterInfo 2 @cl",
        "IDurivivozu.MVyrConnect NODE1 @NODE1", "IDurivivozu.MVyrConnect NODE2 @NODE2"},
       S_OK, true, u"CL"},
      {"a holder that cannot connect is left out", cluster + "fail MVyrConnect 0x21000031 NODE2\n",
       State(1, 0, u"CL"),
       {"IDurivivozu.MVyrConnect CL @CL", "IDurivivozu.MVyrGetClusterInfo 64 @CL", "IDurivivozu.MVyrGetClusterInfo 2 @CL",
        "IDurivivozu.MVyrConnect NODE1 @NODE1", "IDurivivozu.MVyrConnect NODE2 @-"},
       S_OK, true, u"CL"},
      {"connect fails with a known code", "fail MVyrConnect 0x21000031\n", State(1, 0, u"NODEB"),
       {"IDurivivozu.MVyrConnect NODEB @-"}, E_UNEXPECTED, false, u"NODEB", u"", u"", u"Unable to connect to node NODEB",
       u"", u"21000031"},
      {"connect fails with an unknown code", "fail MVyrConnect 0xE0001234\n", State(1, 0, u""),
       {"IDurivivozu.MVyrGetLocalNode @-", "IDurivivozu.MVyrConnect ALPHA @-"}, E_UNEXPECTED, false, u"ALPHA", u"", u"",
       u"Unable to connect to local node.", u"", u"e0001234"},
      {"an unterminated name", "", State(1, 0, u"NODE1", false), {}, E_UNEXPECTED, false, u""},
      {"version 0", "", State(0, 0, u""), {}, E_UNEXPECTED, false, u""},
      {"version 2 reads as 1", "", State(2, 0, u"NODE1"), {"IDurivivozu.MVyrConnect NODE1 @NODE1"}, S_OK, true, u"NODE1"},
      {"a name cut short", "", std::vector<BYTE>{1, 0, 0, 0, 6, 0, 'N', 0}, {}, STG_E_READFAULT, false, u""},
  };
  // The known code's text is the access library's.
  WCHAR known[513];
  GetErrorText(0x21000031, known, 513);
  // The index points at the row "connect fails with a known code". A row inserted before it shifts
  // the index, and the text would then land in another case.
  cases[5].error_text = known;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh snap-in, because connection, widths and holders live in the object.
    // The old one goes before the recorder is reset, and the new one is made after the row's
    // script is in place.
    data_->Destroy();
    data_->Release();
    reset_();
    script_(c.script.c_str());
    seen_ = 0;
    data_ = new TestData;
    data_->Initialize(static_cast<IConsole*>(&console_));
    {
      // The answers have to be set up before LoadState, because the boxes are modal and open
      // inside that call.
      ModalScript modals;
      if (!c.box_caption.empty()) modals.ExpectMessageBox(c.box_caption, c.box_text, IDOK);
      if (!c.error_message.empty()) {
        modals.ExpectDialog(IDD_ERROR_DIALOG, [&](HWND dialog) {
          EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), c.error_message);
          EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_TEXT)), c.error_text);
          EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), c.error_code);
          // Ends the dialog's modal loop; until then LoadState can't return.
          EndDialog(dialog, IDOK);
        });
      }
      EXPECT_EQ(LoadState(c.state), c.result);
    }
    std::string expected;
    for (const auto& line : c.calls) expected += line + "\n";
    EXPECT_EQ(CallsOnly(Calls()), expected);
    EXPECT_EQ(bool(data_->IsConnected()), c.connected);
    // The name is compared for connected rows only, so the computer given in a failing row such as
    // NODEB is not checked.
    if (c.connected) {
      EXPECT_EQ(data_->ComputerName(), c.computer);
    }
    // Holds for failed loads too: reading a state, good or bad, does not mark the object as
    // changed.
    EXPECT_EQ(data_->IsDirty(), S_FALSE);
  }
}

TEST_F(ComponentDataTest, ClusterMemberWithoutTheClusterToolsIsNotConnected) {
  // A module folder without the cluster library: this machine has no cluster tools.
  auto empty = dir_ / "modules";
  std::filesystem::create_directories(empty);
  // Replaces the folder SetUp chose. It must come before LoadState, since the connection is what
  // needs the cluster library.
  setenv("ZHK_MODULE_DIR", empty.c_str(), 1);
  script_("cluster CL NODE1,NODE2\n");
  {
    ModalScript modals;
    modals.ExpectMessageBox(u"Error", LoadConsoleString(IDS_NO_CLUSTER_TOOLS), IDOK);
    // The load still reports S_OK, as the stream itself was sound. Only the message box and the
    // missing connection show the failure, and the expansion below then answers E_UNEXPECTED.
    EXPECT_EQ(LoadState(State(1, 0, u"NODE1")), S_OK);
  }
  EXPECT_FALSE(data_->IsConnected());
  EXPECT_EQ(Expand(0), E_UNEXPECTED);
  EXPECT_TRUE(console_.items.empty());
}

TEST_F(ComponentDataTest, ASecondConnectionReleasesWhatTheFirstHeld) {
  script_("cluster CL NODE1,NODE2\n");
  ASSERT_EQ(LoadState(State(1, 0, u"CL")), S_OK);
  ASSERT_EQ(data_->Holders().size(), 2u);
  EXPECT_EQ(double_->objects_live, 3) << "the main connection and two holders";
  // Again, as the Select Computer page or a command does: the earlier holders disconnect and go.
  ULONG code = 0;
  ASSERT_EQ(data_->ConnectToComputer(u"CL", FALSE, &code), S_OK);
  EXPECT_EQ(data_->Holders().size(), 2u);
  // Three live objects again, not six: the second connection released the main object and both
  // holders of the first before or while making its own.
  EXPECT_EQ(double_->objects_live, 3);
  // Exactly the two earlier holders are counted; replacing the main connection adds no disconnect.
  EXPECT_EQ(double_->disconnects, 2);
  // A failed connection leaves nothing held.
  double_->fail_connects = 1;
  EXPECT_TRUE(FAILED(data_->ConnectToComputer(u"NODE9", FALSE, &code)));
  // The reason travels through the out parameter, apart from the HRESULT, and is the value the
  // error dialog would show as its code.
  EXPECT_EQ(code, 0x21000031u);
  EXPECT_FALSE(data_->IsConnected());
  EXPECT_TRUE(data_->Holders().empty());
  EXPECT_EQ(double_->objects_live, 1) << "only the failed main object, until the next connection";
}

TEST_F(ComponentDataTest, SavedStateHasTheLengthAndFieldsItNames) {
  // Six distinct widths, so that a swapped or shifted column would show in the comparisons below.
  ASSERT_EQ(LoadState(State(1, 0, u"", true, 1, {10, 11, 12, 13, 14, 15})), S_OK);
  EXPECT_EQ(data_->ColumnWidth(5), 15);
  // Columns 0 to 5 are in the saved block. Column 6 is outside it and has its built-in width of
  // 140.
  EXPECT_EQ(data_->ColumnWidth(6), 140);
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  data_->SetColumnWidth(0, 99);
  EXPECT_EQ(data_->IsDirty(), S_OK) << "a changed saved width";
  // TRUE tells the object to clear its changed mark once written; the last IsDirty of this part
  // relies on it.
  ASSERT_EQ(data_->Save(stream, TRUE), S_OK);
  EXPECT_EQ(Bytes(stream), State(1, 0, u"", true, 1, {99, 11, 12, 13, 14, 15}));
  // Four words of version, flags, length and tag plus six widths: ten words of two bytes.
  EXPECT_EQ(Bytes(stream).size(), 20u);
  stream->Release();
  ULARGE_INTEGER size{};
  data_->GetSizeMax(&size);
  // GetSizeMax gives an upper bound, not the exact length: 22 here, against the 20 bytes that Save
  // wrote.
  EXPECT_EQ(size.QuadPart, 22u);
  EXPECT_EQ(data_->IsDirty(), S_FALSE);
  // A named computer with the override flag; a column block with another tag keeps the defaults.
  ASSERT_EQ(LoadState(State(1, 1, u"NODE7", true, 2)), S_OK);
  // The stream's own widths start at 80, but its tag is 2, so the block is skipped. The 99 set
  // earlier on this same object therefore stays.
  EXPECT_EQ(data_->ColumnWidth(0), 99);
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  ASSERT_EQ(data_->Save(stream, FALSE), S_OK);
  // NODE7 adds five letters and a terminator of two bytes each to the 20 bytes of a state without
  // a name, 32 in total.
  EXPECT_EQ(Bytes(stream).size(), 20u + 2 * 6);
  // Byte 2 is the low byte of the flags word, which follows the two bytes of the version.
  EXPECT_EQ(Bytes(stream)[2], 1) << "the override flag";
  stream->Release();
}

TEST(CommandLineComputerTest, LastComputerArgumentWinsAndLocalMachineIsEmpty) {
  struct Case {
    const char16_t* line;
    // No value means that the line names no computer; an empty string means that it names the
    // local machine. Callers must keep the two apart. The argument's name is matched without
    // regard to case but in full, so /Computers= does not count.
    std::optional<std::u16string> answer;
  } cases[] = {
      {u"mmc", std::nullopt},
      {u"mmc /Computer=NODE1", u"NODE1"},
      {u"mmc /computer=NODE1 /COMPUTER=node2", u"node2"},
      {u"mmc /Computer=localmachine", u""},
      {u"mmc /Computers=NODE1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputerFromCommandLine(c.line), c.answer) << zhk::ToUtf8(c.line);
}

// ---- the tree ----

constexpr const char* kOnePool =
    "pool ALPHA p1 cap=500 units=2 free=100 seg=2048 created=132000000000000000\n"
    "unit p1 u1 cap=1 units=3 type=1 number=2\n"
    "disk p1 v1 cap=200 units=2 del=7 drive=E: family=1 snap=0 number=5\n"
    "disk p1 s1 cap=200 units=2 del=3 family=1 snap=1 number=6\n";

TEST_F(ComponentDataTest, ExpandingTheRootMakesTheseCallsAndShowsTheTree) {
  script_(kOnePool);
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  // Discards the connection's calls, so that the comparison below holds those of the expansion
  // alone.
  Calls();
  ASSERT_EQ(Expand(0), S_OK);
  // Pins the full sequence, so one added, dropped or reordered call fails the test. In these calls
  // the kind is 2 for pools, 4 for storage units and 1 for disks, and the number after it in a
  // list call is the room offered. The units are read before their pool's record, and the disks
  // are read twice. Expanding the root thus already reads down to the snapshots.
  EXPECT_EQ(CallsOnly(Calls()),
            "IQuilletMgr.MQlListResource ALPHA (null) 2 32 @ALPHA\n"
            "IQuilletMgr.MQlListResource ALPHA p1 4 50 @ALPHA\n"
            "IQuilletMgr.MQlGetResourceInfo p1 4 u1 @ALPHA\n"
            "IQuilletMgr.MQlGetResourceInfo p1 2 p1 @ALPHA\n"
            "IQuilletMgr.MQlQueryNameSpace p1 @ALPHA\n"
            "IQuilletMgr.MQlListResource ALPHA p1 1 104 @ALPHA\n"
            "IQuilletMgr.MQlListResource ALPHA (null) 2 32 @ALPHA\n"
            "IQuilletMgr.MQlGetResourceInfo p1 1 v1 @ALPHA\n"
            "IQuilletMgr.MQlQueryNameSpace v1 @ALPHA\n"
            "IQuilletMgr.MQlGetResourceInfo p1 1 s1 @ALPHA\n"
            "IQuilletMgr.MQlGetResourceInfo p1 1 v1 @ALPHA\n"
            "IQuilletMgr.MQlGetResourceInfo p1 1 s1 @ALPHA\n"
            "IQuilletMgr.MQlQueryNameSpace s1 @ALPHA\n");
  // Only the pool is put into the console at this point. The nodes for v1 and s1 exist already,
  // which is why CookieOf finds them before their items are shown.
  EXPECT_EQ(Shown(0), std::vector<std::u16string>{u"p1"});
  ASSERT_EQ(Expand(CookieOf(u"p1")), S_OK);
  // The display text adds the drive letter, while lookups go by the bare name v1.
  EXPECT_EQ(Shown(CookieOf(u"p1")), std::vector<std::u16string>{u"v1 (E:)"});
  ASSERT_EQ(Expand(CookieOf(u"v1")), S_OK);
  // s1 is listed under v1 and not beside it: both have family 1, and s1 is the one with snap=1.
  EXPECT_EQ(Shown(CookieOf(u"v1")), std::vector<std::u16string>{u"s1"});
  // Expanding the pool and the disk made calls of their own; they are dropped here so that the
  // snapshot's silence can be checked.
  Calls();
  ASSERT_EQ(Expand(CookieOf(u"s1")), S_OK);
  EXPECT_EQ(Calls(), "") << "a snapshot lists nothing";
  EXPECT_TRUE(Shown(CookieOf(u"s1")).empty());
  // The pool keeps its unit; the nodes carry the texts the pages show.
  ASSERT_EQ(data_->List(CComponentData::kStorageUnits).size(), 1u);
  const CQlNode* unit = data_->List(CComponentData::kStorageUnits)[0];
  EXPECT_EQ(unit->TypeText(), u"Local");
  // From the script's cap=1 with units=3. The pool below has units=2, so its numbers read as MB.
  EXPECT_EQ(unit->CapacityText(), u"1 GB");
  const CQlNode* pool = data_->FindNodeByName(u"p1");
  // The size text of a pool is its free space, 100 in the script; the capacity text is the whole
  // 500.
  EXPECT_EQ(pool->SizeText(), u"100 MB");
  EXPECT_EQ(pool->CapacityText(), u"500 MB");
  EXPECT_EQ(pool->OwnerNodeName(), u"ALPHA");
  EXPECT_EQ(data_->FindNodeByName(u"s1")->FamilyText(), u"1");
  EXPECT_EQ(console_.items[console_.ItemOf(CookieOf(u"p1"))].image, 2);
  EXPECT_EQ(console_.items[console_.ItemOf(CookieOf(u"s1"))].open_image, 7);
}

TEST_F(ComponentDataTest, LaterExpansionsFollowWhatChangedElsewhere) {
  script_("");
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  ASSERT_EQ(Expand(0), S_OK);
  EXPECT_TRUE(Shown(0).empty()) << "no pools";
  // A new script replaces the earlier state as a whole, so loading an empty one later stands for
  // deletion by someone else.
  script_(kOnePool);
  ASSERT_EQ(Expand(0), S_OK);
  ASSERT_EQ(Expand(0), S_OK);
  EXPECT_EQ(Shown(0), std::vector<std::u16string>{u"p1"}) << "a new pool, once";
  // Kept as a number, because the node can no longer be found by name once the pool is gone.
  const MMC_COOKIE pool = CookieOf(u"p1");
  script_("");
  ASSERT_EQ(Expand(0), S_OK);
  EXPECT_TRUE(Shown(0).empty()) << "a pool deleted elsewhere";
  EXPECT_EQ(data_->FindNodeByCookie(pool), nullptr);
  // Its cookie names nothing now: expanding it does nothing.
  IDataObject* object = nullptr;
  EXPECT_EQ(data_->QueryDataObject(pool, CCT_SCOPE, &object), E_UNEXPECTED);
  // Built by hand because QueryDataObject refuses the cookie by now. It stands for a data object
  // that MMC obtained earlier and still holds.
  CDataObject* stale = new CDataObject(data_);
  stale->SetCookie(pool, CCT_SCOPE, kPoolNodeType);
  Calls();
  // The item id 555 is arbitrary: the stale cookie is refused before the item matters, and without
  // a call to the server.
  EXPECT_EQ(data_->Notify(stale, MMCN_EXPAND, TRUE, 555), E_UNEXPECTED);
  EXPECT_EQ(Calls(), "");
  stale->Release();
}

TEST_F(ComponentDataTest, ExpansionFailuresKeepTheTreeAndSayWhatTheyShould) {
  script_(kOnePool);
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  ASSERT_EQ(Expand(0), S_OK);
  // The pool list fails: string 177, nothing below the root changes.
  script_((std::string(kOnePool) + "fail MQlListResource 0x20000001 2,32\n").c_str());
  {
    ModalScript modals;
    modals.ExpectDialog(IDD_ERROR_DIALOG, [](HWND dialog) {
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to get list of existing resources.");
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), u"20000001");
      EndDialog(dialog, IDOK);
    });
    Expand(0);
  }
  EXPECT_EQ(Shown(0), std::vector<std::u16string>{u"p1"});
  // The first of two unit records fails (the last one is read): the pool is skipped silently and
  // keeps its old texts and units.
  script_((std::string(kOnePool) + "unit p1 u2 cap=2 units=3 type=2\nfail MQlGetResourceInfo 0x20000001 u1\n").c_str());
  Calls();
  Expand(0);
  EXPECT_EQ(Calls().find("MQlGetResourceInfo p1 2 p1"), std::string::npos) << "no pool record after a failed unit";
  EXPECT_EQ(Shown(0), std::vector<std::u16string>{u"p1"});
  // The one node is u1 from the first expansion. u2 was readable but is not added either, because
  // the pool is updated as a whole or not at all.
  EXPECT_EQ(data_->List(CComponentData::kStorageUnits).size(), 1u) << "no unit node from an unread record";
  // A disk record fails: string 173 once in each of the two passes.
  script_((std::string(kOnePool) + "fail MQlGetResourceInfo 0x20000003 v1\n").c_str());
  {
    ModalScript modals;
    // One dialog for each pass over the disks, answered in order.
    for (int pass = 0; pass < 2; ++pass) {
      modals.ExpectDialog(IDD_ERROR_DIALOG, [](HWND dialog) {
        EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to get information about the selected object.");
        EndDialog(dialog, IDOK);
      });
    }
    Expand(CookieOf(u"p1"));
  }
}

TEST_F(ComponentDataTest, FortyPoolsAreAskedForAgainWithTheRoomTheNodeNames) {
  std::string script;
  for (int i = 0; i < 40; ++i) script += "pool ALPHA pool" + std::to_string(i) + " cap=1 units=2\n";
  script_(script.c_str());
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  Calls();
  ASSERT_EQ(Expand(0), S_OK);
  // Kept with the results, unlike most comparisons here, because the result codes show why the
  // list was asked for twice.
  const std::string calls = Calls();
  // Room for 32 is offered first. With 40 pools the call fails with 0x2000000F, and the second
  // call offers exactly 40.
  EXPECT_NE(calls.find("MQlListResource ALPHA (null) 2 32 @ALPHA = 0x2000000F\n"), std::string::npos);
  EXPECT_NE(calls.find("MQlListResource ALPHA (null) 2 40 @ALPHA = 0x00000000\n"), std::string::npos);
  EXPECT_EQ(Shown(0).size(), 40u);
}

TEST_F(ComponentDataTest, ClusterPoolsComeFromNodesWithTheDriverOnly) {
  script_("cluster CL NODE1,NODE2,NODE3\n"
          "fail MVyrConnect 0x21000031 NODE3\n"
          "config NODE2 0\n"
          "pool NODE1 p1 cap=5 units=2\n"
          "pool NODE2 p2 cap=5 units=2\n"
          "pool NODE3 p3 cap=5 units=2\n"
          "disk p1 v1 family=1 snap=0\n");
  ASSERT_EQ(LoadState(State(1, 0, u"CL")), S_OK);
  // NODE1 and NODE2. A node without the driver still gets a holder, as it can be connected; it is
  // left out only when pools are gathered.
  ASSERT_EQ(data_->Holders().size(), 2u);
  ASSERT_EQ(Expand(0), S_OK);
  EXPECT_EQ(Shown(0), std::vector<std::u16string>{u"p1"}) << "NODE2 lacks the driver, NODE3 did not connect";
  EXPECT_EQ(data_->FindNodeByName(u"p1")->OwnerNodeName(), u"NODE1");
  // The disk's script line names no node: its owner follows from pool p1, which lies on NODE1.
  EXPECT_EQ(data_->FindNodeByName(u"v1")->OwnerNodeName(), u"NODE1");
  EXPECT_TRUE(data_->FindNodeByName(u"v1")->ClusterFlag());
  // Compares pointers: work on v1 has to go through the manager of the node that owns it, here the
  // first holder, and not through the main connection.
  EXPECT_EQ(data_->GetQuilletMgrForObject(u"v1"), data_->Holders()[0]->m_pQuilletMgr);
}

TEST_F(ComponentDataTest, ExpansionOfAForeignOrUnconnectedObject) {
  // Not connected: E_UNEXPECTED, no call.
  IDataObject* root = nullptr;
  // The root's data object can be had without a connection; it is the expansion that needs one.
  ASSERT_EQ(data_->QueryDataObject(0, CCT_SCOPE, &root), S_OK);
  EXPECT_EQ(data_->Notify(root, MMCN_EXPAND, TRUE, kRootItem), E_UNEXPECTED);
  root->Release();
  EXPECT_EQ(Calls(), "");
  // A data object the console did not make: S_OK and nothing.
  struct Foreign final : IDataObject {
    // Lives on the stack, so AddRef and Release only return a constant and never delete it. Each
    // request for data fails, which leaves nothing to identify it as one of the snap-in's own
    // objects.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  } foreign;
  script_(kOnePool);
  // The connection is needed here: without it, the E_UNEXPECTED seen above would hide how a
  // foreign object is treated.
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  Calls();
  EXPECT_EQ(data_->Notify(&foreign, MMCN_EXPAND, TRUE, kRootItem), S_OK);
  EXPECT_EQ(Calls(), "");
  // Other notifications about a foreign object are answered as not handled, while the expansion
  // above counts as done.
  EXPECT_EQ(data_->Notify(&foreign, MMCN_SELECT, TRUE, 0), S_FALSE);
}

TEST_F(ComponentDataTest, DeleteAsksUnlessTheObjectHasALetter) {
  script_(kOnePool);
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  ASSERT_EQ(Expand(0), S_OK);
  // Notify returns S_OK whether or not the deletion went through, so the cases below judge the
  // outcome by the call log and the tree.
  auto press_delete = [&](const char16_t* name) {
    IDataObject* object = nullptr;
    EXPECT_EQ(data_->QueryDataObject(CookieOf(name), CCT_SCOPE, &object), S_OK);
    EXPECT_EQ(data_->Notify(object, MMCN_DELETE, 0, 0), S_OK);
    object->Release();
  };
  const std::u16string question = LoadConsoleString(IDS_DELETE_QUESTION);
  Calls();
  {
    ModalScript modals;
    modals.ExpectMessageBox(u"Delete object", question, IDCANCEL);
    press_delete(u"s1");
  }
  EXPECT_EQ(Calls(), "") << "Cancel deletes nothing";
  {
    ModalScript modals;
    modals.ExpectMessageBox(u"Delete object", question, IDOK);
    press_delete(u"s1");
  }
  EXPECT_EQ(CallsOnly(Calls()), "IQuilletMgr.MQlGetResourceInfo p1 1 s1 @ALPHA\nIQuilletMgr.MQlDeleteDisk p1 s1 @ALPHA\n")
      << "the object is read again first: it must still be the one shown";
  // The node leaves the tree as part of the deletion, without a new expansion.
  EXPECT_EQ(data_->FindNodeByName(u"s1"), nullptr);
  {
    // Lettered: the delete operation asks its own question.
    ModalScript modals;
    // v1 has drive E:, so the general question is not asked and only this warning appears.
    // Cancelling it leaves the log empty, which means that even the fresh read of the object comes
    // after the answer.
    modals.ExpectMessageBox(u"Warning", LoadConsoleString(IDS_DELETE_DISK_WARNING), IDCANCEL);
    press_delete(u"v1");
  }
  EXPECT_EQ(Calls(), "");
}

// ---- data objects ----

std::vector<BYTE> Read(IDataObject* object, const WCHAR* format, ULONG size, HRESULT* hr) {
  // The size is both the amount requested and the amount copied, so the caller must know how long
  // the format is. On success the block belongs to this function, which frees it after copying; on
  // failure the result is empty and hr tells why.
  HGLOBAL block = nullptr;
  *hr = ExtractData(object, CLIPFORMAT(RegisterClipboardFormatW(format)), size, &block);
  if (FAILED(*hr)) return {};
  std::vector<BYTE> out(size);
  std::memcpy(out.data(), GlobalLock(block), size);
  GlobalUnlock(block);
  GlobalFree(block);
  return out;
}

TEST_F(ComponentDataTest, EveryFormatForEveryNodeType) {
  script_(kOnePool);
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  ASSERT_EQ(Expand(0), S_OK);
  // node_type is the index into kSnapshotNodeTypes: 0 for the root, 1 for a pool, 2 for a disk, 3
  // for a snapshot. Below the root, the display name format gives the owner node and not the
  // object's own name.
  struct Case {
    MMC_COOKIE cookie;
    ULONG node_type;
    const char16_t* display;
  } cases[] = {{0, 0, u"Vovadere Roruvez on Local Machine"}, {CookieOf(u"p1"), 1, u"ALPHA"},
               {CookieOf(u"v1"), 2, u"ALPHA"},                 {CookieOf(u"s1"), 3, u"ALPHA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_type);
    IDataObject* object = nullptr;
    ASSERT_EQ(data_->QueryDataObject(c.cookie, CCT_SCOPE, &object), S_OK);
    HRESULT hr;
    std::vector<BYTE> type = Read(object, CCF_NODETYPE, 16, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(std::memcmp(type.data(), &kSnapshotNodeTypes[c.node_type], 16), 0);
    std::vector<BYTE> clsid = Read(object, CCF_SNAPIN_CLASSID, 16, &hr);
    EXPECT_EQ(std::memcmp(clsid.data(), &CLSID_ComponentData, 16), 0);
    std::vector<BYTE> name = Read(object, CCF_DISPLAY_NAME, 256, &hr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data())), c.display);
    EXPECT_EQ(GetInternalDataObject(object)->Cookie(), c.cookie);
    std::vector<BYTE> exported = Read(object, kSnapshotExportFormat, sizeof(SnapshotExportData), &hr);
    // The root and pools know the export format but have nothing to export, hence E_UNEXPECTED.
    // This differs from the DV_E_FORMATETC given for an unknown format at the end of the loop.
    if (c.node_type < 2) {
      EXPECT_EQ(hr, E_UNEXPECTED);
    } else {
      ASSERT_EQ(hr, S_OK);
      SnapshotExportData e;
      // Copied into a real structure, because a byte buffer may not be read in place as one.
      std::memcpy(&e, exported.data(), sizeof(e));
      EXPECT_EQ(e.ClusterFlag, 0u);
      // The numbers come from the script: number=5 for v1 and number=6 for s1.
      EXPECT_EQ(e.UnitNumber, c.node_type == 2 ? 5u : 6u);
      EXPECT_EQ(e.DriveLetter, c.node_type == 2 ? u'E' : 0) << "a snapshot without a letter has 0";
      EXPECT_EQ(std::memcmp(&e.NodeType, &kSnapshotNodeTypes[c.node_type], 16), 0);
      EXPECT_EQ(std::u16string(e.ObjectName), c.node_type == 2 ? u"v1" : u"s1");
      EXPECT_EQ(std::u16string(e.OwnerNodeName), u"ALPHA");
      // The interface behind the handle is the console's own connection.
      IDurivivozu* durivivozu = nullptr;
      ASSERT_EQ(zhk::com::ResolveInterfaceHandle(e.Durivivozu, IID_IDurivivozu, reinterpret_cast<void**>(&durivivozu)), S_OK);
      EXPECT_EQ(durivivozu, data_->MainDurivivozu());
      // Resolving the handle gave a reference of its own, which has to be returned.
      durivivozu->Release();
    }
    Read(object, u"SOME_OTHER_FORMAT", 16, &hr);
    EXPECT_EQ(hr, DV_E_FORMATETC);
    object->Release();
  }
}

// ---- texts ----

TEST(NodeTextTest, CapacitiesUnitsSizesAndTimes) {
  // This test has no fixture, so it starts the application itself before asking for texts.
  zhk::ui::testing::StartTestApplication();
  struct Capacity {
    ULONG units;
    const char16_t* text;
  } capacities[] = {{1, u"500 KB"}, {2, u"500 MB"}, {3, u"500 GB"}, {4, u"500 TB"}, {7, u"500 MB"}};
  for (const Capacity& c : capacities) EXPECT_EQ(CQlNode::CapacityTextOf(500, c.units), c.text) << c.units;
  // Type 3 has no text; the empty entry keeps the others aligned with the index type - 1.
  const char16_t* unit_types[] = {u"Local", u"Shared", u"", u"Network"};
  for (ULONG type = 1; type <= 4; ++type) {
    _qlgetresource record{};
    record.geql.geStorageInfo.gsiUnitType = type;
    CQlNode node;
    node.InitNode(&record, kStorageUnitNodeType, u"p1", 7, nullptr);
    EXPECT_EQ(node.TypeText(), unit_types[type - 1]) << type;
  }
  // The two forms part at midnight: 0:05 is written with hour 0 in the short form and with 12 in
  // the long one. From 13:00 on, both subtract 12, so 13:30 becomes 1:30 PM.
  struct Time {
    WORD hour, minute;
    const char16_t* short_form;
    const char16_t* long_form;
  } times[] = {{0, 5, u"3/14/2026 0:05 AM", u"Saturday, March 14, 2026 12:05:09 AM"},
               {12, 30, u"3/14/2026 12:30 PM", u"Saturday, March 14, 2026 12:30:09 PM"},
               {13, 30, u"3/14/2026 1:30 PM", u"Saturday, March 14, 2026 1:30:09 PM"}};
  for (const Time& t : times) {
    // SYSTEMTIME puts the day of the week before the day of the month: 6 is Saturday and 14 is the
    // date.
    SYSTEMTIME st{2026, 3, 6, 14, t.hour, t.minute, 9, 0};
    EXPECT_EQ(CComponentData::FormatNodeTime(st, FALSE), t.short_form);
    EXPECT_EQ(CComponentData::FormatNodeTime(st, TRUE), t.long_form);
  }
}

// The source of the text depends on the code: suite codes come from the access library, 5 from the
// system messages, 0xC0000022 from ntdll's message table. Zero and unknown codes give an empty
// string. The function returns 0 in each of these cases, so a caller must look at the text to
// learn whether one was found.
TEST(ErrorTextTest, SuiteSystemAndNtCodes) {
  WCHAR text[513];
  EXPECT_EQ(GetErrorText(0, text, 513), 0u);
  EXPECT_EQ(std::u16string(text), u"");
  WCHAR expected[513];
  QlGetErrorString(0x20000001, expected, 513);
  EXPECT_EQ(GetErrorText(0x20000001, text, 513), 0u);
  EXPECT_EQ(std::u16string(text), expected);
  EXPECT_EQ(GetErrorText(5, text, 513), 0u);
  EXPECT_EQ(std::u16string(text), zhk::win32::SystemMessageText(5));
  EXPECT_EQ(GetErrorText(0xC0000022, text, 513), 0u);
  std::u16string nt;
  ASSERT_TRUE(zhk::win32::LookupMessage(zhk::win32::NtdllMessageModule(), 0xC0000022, &nt));
  EXPECT_EQ(std::u16string(text), nt);
  EXPECT_EQ(GetErrorText(0xE0001234, text, 513), 0u);
  EXPECT_EQ(std::u16string(text), u"");
  // Room for 4 counts the terminator, so three characters of the message remain.
  EXPECT_EQ(GetErrorText(5, text, 4), 0u);
  EXPECT_EQ(std::u16string(text).size(), 3u) << "cut to the room, terminated";
}

// ---- registration ----

TEST_F(ComponentDataTest, RegistrationWritesAndRemovesExactlyTheSnapinsKeys) {
  auto keys = [&] {
    std::vector<std::u16string> out;
    // A std::function, because the lambda has to call itself by name for the sub-keys.
    std::function<void(HKEY, const std::u16string&)> walk = [&](HKEY key, const std::u16string& path) {
      for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Set anew in each round, because RegEnumKeyExW overwrites it with the length of the name
        // it returned.
        DWORD n = 256;
        if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string child = path + u"\\" + name;
        out.push_back(child);
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
          walk(sub, child);
          RegCloseKey(sub);
        }
      }
    };
    HKEY mmc = nullptr;
    // If the MMC key does not exist, the list is simply empty.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\MMC", 0, KEY_READ, &mmc) == ERROR_SUCCESS) {
      walk(mmc, u"MMC");
      RegCloseKey(mmc);
    }
    return out;
  };
  const std::string module = ZHK_SNAPSHOT_MODULE;
  ASSERT_EQ(RegisterSnapin(module), S_OK);
  const std::vector<std::u16string> written = keys();
  const std::u16string snapin = u"MMC\\SnapIns\\" + GuidToString(CLSID_ComponentData);
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [&](const std::u16string& k) { return k.starts_with(snapin + u"\\NodeTypes\\"); }),
            5);
  // Five node types with four kinds of extension each.
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [&](const std::u16string& k) { return k.find(u"\\Extensions\\") != std::u16string::npos; }),
            20);
  // The sum is 40: ten keys for the containers and the snap-in's branch, and thirty for the node
  // types, six each.
  EXPECT_EQ(written.size(), 2u + 1 + 1 + 1 + 5 + 5 * 6) << "MMC's two containers; the snap-in, StandAlone, NodeTypes and its 5; 5 node types with Extensions and 4 kinds";
  // The console lists the snap-in with its About texts.
  {
    // Created after the registration, since the list of available snap-ins depends on it, and
    // closed with the block before the keys are removed.
    zhk::console::Console host;
    bool found = false;
    for (const auto& s : host.AvailableSnapins()) {
      if (s.clsid != CLSID_ComponentData) continue;
      found = true;
      EXPECT_EQ(s.name, u"Vovadere Roruvez");
      EXPECT_EQ(s.provider, u"Korvane Computer Corporation");
      EXPECT_EQ(s.version, u"1.00.020");
      EXPECT_EQ(s.description, u"Use the Vovadere Roruvez to manage pools, virtual disks, and snapshots.");
      EXPECT_TRUE(s.has_image);
    }
    EXPECT_TRUE(found);
  }
  ASSERT_EQ(UnregisterSnapin(module), S_OK);
  std::vector<std::u16string> left = keys();
  // The order of enumeration is not part of what is tested, so the names are sorted before
  // comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::u16string>{u"MMC\\NodeTypes", u"MMC\\SnapIns"}));
}

}  // namespace
}  // namespace zhk::snapshot

namespace zhk::snapshot {
namespace {

// ---- the wizard program ----

TEST_F(ComponentDataTest, WizardProgramGetsItsThreeFieldsAsArguments) {
  // A stand-in "zhkwiz" in the node's program path that writes its arguments, one per line; the path's
  // folder is named outside ASCII (UTF-8 on the file system).
  const auto bin = dir_ / "b\u00efn";
  std::filesystem::create_directories(bin);
  // By default this call replaces the whole mode, so the folder gets 0755 whatever the umask is.
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  const auto out = dir_ / "arguments";
  {
    // The block closes the file before the program is started; an open or half-written script
    // could not be run reliably.
    std::ofstream script(bin / "zhkwiz");
    // The arguments go to a second file that is then renamed. Once "arguments" exists it is
    // complete, so waiting for its existence is enough. The paths stand unquoted in the script, so
    // the test folder's name must not contain spaces.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir_ / "partial").string() << "\nmv " << (dir_ / "partial").string()
           << " " << out.string() << "\n";
  }
  std::filesystem::permissions(bin / "zhkwiz", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
  ASSERT_EQ(zhk::sched::SetNodeProgramPath(store_.get(), {bin.string()}), ERROR_SUCCESS);
  ASSERT_TRUE(LaunchBatchWizard(u"CreateSnapshot", u"NODE1", u"D\u00efsk \u20ac1"));
  // The launch returns without waiting for the program, so the test pumps messages until the file
  // appears.
  ASSERT_TRUE(zhk::ui::testing::PumpUntil([&] { return std::filesystem::exists(out); }));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "CreateSnapshot\nNODE1\nD\u00efsk \u20ac1\n");
  // Clears the result of the good launch, so that a file found later can only come from one of the
  // refused ones.
  std::filesystem::remove(out);
  // A field with a quote or a control character starts nothing.
  for (const char16_t* bad : {u"Disk\"1", u"Disk\n1", u"Disk\x01"}) {
    // The bad text is tried as the last field and as the first.
    EXPECT_FALSE(LaunchBatchWizard(u"CreateSnapshot", u"NODE1", bad));
    EXPECT_FALSE(LaunchBatchWizard(bad, u"NODE1", u"v1"));
  }
  // Gives a program that was started after all the time to write its file; checking at once would
  // prove little.
  zhk::ui::testing::Pump(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(out));
  // Without the program in the program path nothing starts either.
  ASSERT_EQ(zhk::sched::SetNodeProgramPath(store_.get(), {}), ERROR_SUCCESS);
  EXPECT_FALSE(LaunchBatchWizard(u"CreateSnapshot", u"NODE1", u"v1"));
}

}  // namespace
}  // namespace zhk::snapshot

namespace zhk::snapshot {
namespace {

// ---- in the console host ----

TEST_F(ComponentDataTest, TheModuleInTheConsoleHostSavesReopensAndShowsTheTree) {
  ASSERT_EQ(RegisterSnapin(ZHK_SNAPSHOT_MODULE), S_OK);
  script_(kOnePool);
  const std::u16string root = u"Vovadere Roruvez on Local Machine";
  const std::string path = (dir_ / "snapshot.zcn").string();
  std::u16string error;
  {
    zhk::console::Console host;
    {
      // The user cancels the Select Computer page.
      ModalScript modals;
      // Matches the sheet by its caption alone and presses Cancel, which still lets AddSnapin
      // succeed.
      modals.Expect({std::nullopt, u"Add Snap-in", std::nullopt,
                     [](HWND sheet) { zhk::ui::testing::Click(GetDlgItem(sheet, IDCANCEL)); }});
      ASSERT_EQ(host.AddSnapin(CLSID_ComponentData), S_OK);
    }
    EXPECT_EQ(host.ScopeChildren(u""), std::vector<std::u16string>{root});
    // Added without a computer chosen, the snap-in is not connected: its expansion fails and the tree
    // stays empty.
    host.Expand(0, root);
    EXPECT_TRUE(host.ScopeChildren(root).empty());
    // Neither adding nor expanding reached the server. The object from SetUp is idle here, so the
    // log shows only what the module in the host does.
    EXPECT_EQ(CallsOnly(Calls()), "");
    ASSERT_EQ(host.Save(path, &error), S_OK) << zhk::ToUtf8(error);
    host.Close(false);
  }
  zhk::console::Console reopened;
  ASSERT_EQ(reopened.Open(path, &error), S_OK) << zhk::ToUtf8(error);
  // The state saved without a computer has an empty name, which on loading means the local
  // machine. Reopening therefore connects, although the first session never did.
  EXPECT_EQ(CallsOnly(Calls()), "IDurivivozu.MVyrGetLocalNode @-\nIDurivivozu.MVyrConnect ALPHA @ALPHA\n");
  ASSERT_TRUE(reopened.Expand(0, root));
  EXPECT_EQ(reopened.ScopeChildren(root), std::vector<std::u16string>{u"p1"});
  ASSERT_TRUE(reopened.Expand(0, root + u"/p1"));
  EXPECT_EQ(reopened.ScopeChildren(root + u"/p1"), std::vector<std::u16string>{u"v1 (E:)"});
  // Paths in the host are made of display texts, so the drive letter belongs to the path, unlike
  // in lookups by name.
  ASSERT_TRUE(reopened.Expand(0, root + u"/p1/v1 (E:)"));
  EXPECT_EQ(reopened.ScopeChildren(root + u"/p1/v1 (E:)"), std::vector<std::u16string>{u"s1"});
  reopened.Close(false);
}

}  // namespace
}  // namespace zhk::snapshot

namespace zhk::snapshot {
namespace {

TEST_F(ComponentDataTest, ScopeImagesAreTheStripOfFourteenPictures) {
  // Initialize gave the console the strip as small and large images from index 0, with its mask.
  ASSERT_EQ(console_.strips.size(), 1u);
  EXPECT_EQ(console_.strips[0], (std::pair<LONG, COLORREF>{0, kScopeMaskColour}));
  HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
  ASSERT_NE(strip, nullptr);
  BITMAP info{};
  ASSERT_TRUE(GetObjectW(strip, sizeof(info), &info));
  // Each picture is a 16 by 16 square, so picture i starts at x = 16 * i; the pixel loop below
  // relies on that.
  EXPECT_EQ(info.bmWidth, 16 * kScopeImageCount);
  EXPECT_EQ(info.bmHeight, 16);
  // The eight pictures the tree uses differ from each other, and none is only the mask colour.
  HDC dc = CreateCompatibleDC(nullptr);
  // GetPixel reads through a device context, so the strip is selected into one. The previous
  // bitmap goes back before the clean-up, because a bitmap can't be deleted while it is selected.
  HGDIOBJ old = SelectObject(dc, strip);
  std::vector<std::vector<COLORREF>> pictures(8);
  for (int i = 0; i < 8; ++i) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) pictures[std::size_t(i)].push_back(GetPixel(dc, 16 * i + x, y));
    }
    EXPECT_TRUE(std::any_of(pictures[std::size_t(i)].begin(), pictures[std::size_t(i)].end(),
                            [](COLORREF c) { return c != kScopeMaskColour; }))
        << i;
    // Comparing each picture with those before it covers every pair once, 28 for eight pictures.
    for (int j = 0; j < i; ++j) EXPECT_NE(pictures[std::size_t(i)], pictures[std::size_t(j)]) << i << " " << j;
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(strip);
}

}  // namespace
}  // namespace zhk::snapshot

namespace zhk::snapshot {
namespace {

TEST_F(ComponentDataTest, NotificationsAndTheViewsComponent) {
  script_(kOnePool);
  ASSERT_EQ(LoadState(State(1, 0, u"")), S_OK);
  IDataObject* root = nullptr;
  ASSERT_EQ(data_->QueryDataObject(0, CCT_SCOPE, &root), S_OK);
  Calls();
  // A collapse enumerates nothing, but the first expansion notice names the root's item.
  EXPECT_EQ(data_->Notify(root, MMCN_EXPAND, FALSE, 77), S_OK);
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(data_->RootScopeItem(), 77);
  EXPECT_EQ(data_->Notify(root, MMCN_EXPAND, TRUE, kRootItem), S_OK);
  EXPECT_EQ(data_->RootScopeItem(), 77) << "kept from the first notice";
  // This notification comes without a data object, so it must be handled before the object is
  // looked at.
  EXPECT_EQ(data_->Notify(nullptr, MMCN_PROPERTY_CHANGE, TRUE, 0), S_OK);
  EXPECT_EQ(data_->Notify(root, MMCN_REMOVE_CHILDREN, kRootItem, 0), S_OK);
  // S_FALSE tells MMC that the snap-in does not handle the notification.
  EXPECT_EQ(data_->Notify(root, MMCN_RENAME, 0, 0), S_FALSE);
  root->Release();
  // The view's component.
  IComponent* component = nullptr;
  EXPECT_EQ(data_->CreateComponent(&component), S_OK);
  ASSERT_NE(component, nullptr);
  IExtendControlbar* bar = nullptr;
  // MMC asks the view's component for this interface when it sets up toolbars. The query adds a
  // reference, released separately from the component's own.
  EXPECT_EQ(component->QueryInterface(IID_IExtendControlbar, reinterpret_cast<void**>(&bar)), S_OK);
  bar->Release();
  component->Destroy(0);
  component->Release();
}

}  // namespace
}  // namespace zhk::snapshot
