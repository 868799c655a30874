// Property lists as the pages build and read them, the reads through the cluster's controls, the
// dialog-data helpers and FormatError.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture_extension.h"
#include "base/ntstatus.h"
#include "base/strings.h"
#include "registry/store.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/sysinfo.h"

namespace {

using Bytes = std::vector<BYTE>;

// A list written out by hand: little-endian words and UTF-16 names padded to 4.
struct Hand {
  // The bytes so far. Both writers below leave the length a multiple of 4, so padding can be
  // worked out from the total size.
  Bytes b;
  // Writes the low byte first: 0x00040003 becomes 03 00 04 00. Returning the object lets a whole
  // entry be written as one chain.
  Hand& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
    return *this;
  }
  // The length counts the terminator but not the padding. "ab" gives 6, then 61 00 62 00 00 00 and
  // two zero bytes to reach a multiple of 4.
  Hand& Text(const std::u16string& s) {  // length, then the text with its terminator, padded
    U32(uint32_t((s.size() + 1) * 2));
    for (char16_t c : s) {
      b.push_back(BYTE(c));
      b.push_back(BYTE(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
};

// Copies the finished list for comparison. An emptied list has a null pointer and a size of 0,
// which gives an empty vector.
Bytes Of(const CClusPropList& l) { return Bytes(l.PbPropList(), l.PbPropList() + l.CbPropList()); }

// Compares the builder with lists written by hand, so an error in a length, a padding or an end
// mark can't cancel out between a writer and a reader that share it.
TEST(ClusPropList, BytesOfEachFormatAndWhatIsLeftOut) {
  CClusPropList list;
  EXPECT_EQ(list.AddProp(u"Same", u"x", u"x"), 0u);
  EXPECT_EQ(list.AddProp(u"Count", 7, 7), 0u);
  EXPECT_EQ(list.AddProp(u"Empty", nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(list.CbPropList(), 0u) << "unchanged values add nothing";
  ASSERT_EQ(list.AddProp(u"Text", u"ab", u""), 0u);
  ASSERT_EQ(list.AddProp(u"Count", 0x01020304, 7), 0u);
  const BYTE blob[3] = {9, 8, 7};
  // The previous value is the first two bytes of the same array, so the contents agree as far as
  // they go and the length alone makes this a change.
  ASSERT_EQ(list.AddProp(u"Blob", blob, 3, blob, 2), 0u);
  ASSERT_EQ(list.AddProp(u"Path", u"%P%", u"", CLUSPROP_FORMAT_EXPAND_SZ), 0u);
  Hand want;
  // The number of entries comes first. Each entry is then a name, one value led by its format and
  // length, and a zero end mark.
  want.U32(4);
  want.U32(0x00040003).Text(u"Text").U32(0x00010003).Text(u"ab").U32(0);
  want.U32(0x00040003).Text(u"Count").U32(0x00010002).U32(4).U32(0x01020304).U32(0);
  // The length is 3, yet four bytes follow: 0x00070809 is written as 09 08 07 00, whose last byte
  // is padding.
  want.U32(0x00040003).Text(u"Blob").U32(0x00010001).U32(3).U32(0x00070809).U32(0);
  want.U32(0x00040003).Text(u"Path").U32(0x00010004).Text(u"%P%").U32(0);
  EXPECT_EQ(Of(list), want.b);
  EXPECT_EQ(list.Cprops(), 4u);

  // A wizard's list takes everything; an empty multi-string goes as its terminator alone.
  CClusPropList all(TRUE);
  ASSERT_EQ(all.AddProp(u"Same", u"x", u"x"), 0u);
  ASSERT_EQ(all.AddProp(u"Names", nullptr, 0, nullptr, 0, CLUSPROP_FORMAT_MULTI_SZ), 0u);
  Hand w2;
  w2.U32(2).U32(0x00040003).Text(u"Same").U32(0x00010003).Text(u"x").U32(0);
  // Length 2 is the single terminator. The first zero word holds those two bytes and two of
  // padding; the second is the end mark.
  w2.U32(0x00040003).Text(u"Names").U32(0x00010005).U32(2).U32(0).U32(0);
  EXPECT_EQ(Of(all), w2.b);
}

// Follows the buffer size through three requests. Each asks for room beyond the bytes already
// used, plus 8, and the buffer grows only when that total doesn't fit.
TEST(ClusPropList, RoomGrowsByTheRule) {
  CClusPropList list;
  ASSERT_EQ(list.AllocPropList(10), 0u);
  EXPECT_EQ(list.CbBufferSize(), 256u) << "a fresh list: the larger of 10 + 8 and 256";
  EXPECT_EQ(list.CbPropList(), 4u) << "writing starts after the count";
  // 4 bytes used plus 200 + 8 make 212, which fits in 256, so the buffer stays as it is.
  ASSERT_EQ(list.AllocPropList(200), 0u);
  EXPECT_EQ(list.CbBufferSize(), 256u) << "room enough";
  ASSERT_EQ(list.AllocPropList(300), 0u);
  EXPECT_EQ(list.CbBufferSize(), 4u + 308u) << "the bytes used plus 300 + 8";
  std::u16string big(400, u'x');
  ASSERT_EQ(list.AddProp(u"Big", big, u""), 0u);
  // The count (4), the head of the name (8), "Big" with its terminator (8), the head of the value
  // (8), 401 characters or 802 bytes padded to 804, and the end mark (4): 836 in all.
  EXPECT_EQ(list.CbPropList(), 4u + 8 + 8 + 8 + 804 + 4);
  // Adding even 8 to this request goes past 32 bits. It must be refused before the buffer is
  // touched, which the next check confirms by the unchanged size.
  EXPECT_EQ(list.AllocPropList(size_t(0xFFFFFFFF)), ERROR_NOT_ENOUGH_MEMORY) << "sums that overflow";
  EXPECT_EQ(list.CbPropList(), 4u + 8 + 8 + 8 + 804 + 4) << "and nothing lost";
}

// The double of the cluster's control functions: every call recorded, answers scripted.
struct Call {
  void* handle;
  DWORD code;
  Bytes in;
  DWORD room;
};
std::vector<Call> g_calls;
// When empty, the double answers 0 with no data. A test that sets it decides the status, the
// output and the returned size for each call.
std::function<DWORD(const Call&, void*, DWORD*)> g_answer;

DWORD ResourceDouble(HRESOURCE r, HNODE, DWORD code, void* in, DWORD in_size, void* out, DWORD room, DWORD* returned) {
  Call c{r, code, Bytes(static_cast<BYTE*>(in), static_cast<BYTE*>(in) + in_size), room};
  // Recorded before the answer is worked out, so failing calls count towards the number of calls
  // as well.
  g_calls.push_back(c);
  *returned = 0;
  return g_answer ? g_answer(c, out, returned) : 0;
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ClusterControls();
    ClusterControls().resource = ResourceDouble;
    g_calls.clear();
  }
  void TearDown() override {
    ClusterControls() = saved_;
    // The answer may refer to locals of the test body, which no longer exist here, so it must not
    // stay behind for a later call.
    g_answer = nullptr;
  }
  ClusterControlFunctions saved_;
};

TEST_F(ReadTest, OneMoreCallOfTheSizeAskedForAndACap) {
  Hand reply;
  // This comes to 440 bytes: 4 for the count, 20 for the name, 412 for the value and 4 for the end
  // mark. That is more than the 256 of the first attempt, so a second call is forced.
  reply.U32(1).U32(0x00040003).Text(u"Text").U32(0x00010003).Text(std::u16string(200, u'y')).U32(0);
  g_answer = [&](const Call& c, void* out, DWORD* returned) -> DWORD {
    *returned = DWORD(reply.b.size());
    if (c.room < reply.b.size()) return ERROR_MORE_DATA;
    std::memcpy(out, reply.b.data(), reply.b.size());
    return 0;
  };
  // An arbitrary number is enough for a handle here: the double just records it, and the test
  // checks that it arrives unchanged.
  auto* handle = reinterpret_cast<HRESOURCE>(0x1234);
  CClusPropList list;
  ASSERT_EQ(list.GetResourceProperties(handle, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES), 0u);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].room, 256u);
  EXPECT_EQ(g_calls[1].room, reply.b.size());
  EXPECT_EQ(g_calls[1].handle, handle);
  // Written as a number, so that a change to the constant's definition is noticed too.
  EXPECT_EQ(g_calls[1].code, 0x01000081u);
  EXPECT_EQ(Of(list), reply.b);
  EXPECT_EQ(list.Cprops(), 1u);

  // More than the cap asked for: 8 and an empty list, with no second call; a failure empties it too.
  g_calls.clear();
  g_answer = [](const Call&, void*, DWORD* returned) -> DWORD {
    *returned = kMaxPropListReply + 1;
    return ERROR_MORE_DATA;
  };
  EXPECT_EQ(list.GetResourceProperties(handle, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(list.CbPropList(), 0u);
  g_answer = [](const Call&, void*, DWORD*) -> DWORD { return ERROR_ACCESS_DENIED; };
  EXPECT_EQ(list.GetResourceProperties(handle, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(list.CbPropList(), 0u);
  EXPECT_EQ(list.PbPropList(), nullptr);
}

TEST(PropertyTable, MalformedListsAnswer13AndNothingIsTaken) {
  // A valid list of 80 bytes that each case damages in one place. The first entry starts at byte
  // 4, its name at 12 and its value at 32. Counted from the end, the last entry has its end mark
  // at 4, its number at 8, the length at 12 and the format at 16.
  auto good = [] {
    Hand h;
    h.U32(2).U32(0x00040003).Text(u"Text").U32(0x00010003).Text(u"ab").U32(0);
    h.U32(0x00040003).Text(u"Count").U32(0x00010002).U32(4).U32(5).U32(0);
    return h.b;
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  // The offsets follow from that layout. Byte 8 is the low byte of the first name's length, so
  // 0xF0 claims 240 bytes in a list of 80. Byte 22 is the padding after "Text", and byte 36 the
  // terminator of "ab".
  const Case cases[] = {
      {"count beyond the entries", [](Bytes& b) { b[0] = 3; }},
      {"length past the end", [](Bytes& b) { b[8] = 0xF0; }},
      {"missing end mark", [](Bytes& b) { b.resize(b.size() - 4); }},
      {"bad padding", [](Bytes& b) { b[4 + 8 + 10] = 1; }},
      {"unterminated string", [](Bytes& b) { b[4 + 8 + 12 + 8 + 4] = u'c'; }},
      {"DWORD of length 2", [](Bytes& b) { b[b.size() - 12] = 2; }},
      {"a value of another format than its entry's", [](Bytes& b) { b[b.size() - 16] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good();
    c.spoil(b);
    CPropertyValue text, prev_text, count, prev_count;
    const CObjectProperty table[] = {{u"TEXT", CLUSPROP_FORMAT_SZ, &text, &prev_text},
                                     {u"Count", CLUSPROP_FORMAT_DWORD, &count, &prev_count}};
    // Several cases damage the second entry and leave the first one sound, yet Text must stay
    // empty. The whole list therefore has to be checked before any value is stored.
    EXPECT_EQ(ReadPropertyTable(b.data(), b.size(), table, 2), ERROR_INVALID_DATA);
    EXPECT_TRUE(text.text.empty() && prev_text.text.empty());
    EXPECT_EQ(count.number, 0u);
  }
  Bytes b = good();
  CPropertyValue text, prev_text;
  // The table says TEXT and the list says Text, so the match must ignore case. Count is left out
  // here on purpose, to reach the callback for names the table lacks.
  const CObjectProperty table[] = {{u"TEXT", CLUSPROP_FORMAT_SZ, &text, &prev_text}};
  std::vector<std::u16string> unknown;
  ASSERT_EQ(ReadPropertyTable(b.data(), b.size(), table, 1,
                              [](void* seen, const char16_t* name, DWORD, const BYTE*, DWORD) -> DWORD {
                                static_cast<std::vector<std::u16string>*>(seen)->push_back(name);
                                return 0;
                              },
                              &unknown),
            0u);
  EXPECT_EQ(text.text, u"ab");
  // Reading sets the current and the previous value alike, so a page that was just loaded has no
  // changes.
  EXPECT_EQ(prev_text.text, u"ab");
  EXPECT_EQ(unknown, std::vector<std::u16string>{u"Count"});
}

TEST(FormatError, FourSources) {
  std::u16string text;
  FormatError(&text, ERROR_ACCESS_DENIED);
  EXPECT_EQ(text, u"Access is denied.\r\n") << "the system's";
  FormatError(&text, ERROR_CLUSTER_NODE_NOT_FOUND);
  EXPECT_EQ(text, u"The cluster node could not be found.\r\n") << "the cluster library's";
  // The wording isn't fixed here; the check is that some text was found and that it isn't the
  // numeric fallback.
  FormatError(&text, ULONG(STATUS_ACCESS_DENIED));
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(u"Error 0x"), std::u16string::npos) << "the NT status texts";
  // A code with no text in any source gives the number as eight lower-case hex digits, without the
  // line end that the found texts carry.
  FormatError(&text, 0x2000ABCD);
  EXPECT_EQ(text, u"Error 0x2000abcd");
}

// A node registry of this test's own, for the user's language and the class registration.
class NodeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/zhk-cluadmex-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_ = zhk::registry::Store::Open(dir_ + "/registry.db");
    ASSERT_TRUE(store_);
    zhk::registry::SetNodeStore(store_.get());
  }
  void TearDown() override {
    // The global pointer is cleared before the store is destroyed, so nothing can reach a dead
    // store through it. The directory goes last, once the database in it is closed.
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void SetLocale(const char16_t* lcid) {
    zhk::registry::KeyId user = 0, key = 0;
    // A failed ASSERT in a helper leaves the helper alone, so the test itself runs on to its own
    // checks.
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::CurrentUser, &user), 0u);
    ASSERT_EQ(store_->CreateKey(user, u"Control Panel\\International", &key), 0u);
    ASSERT_EQ(store_->SetValue(key, u"Locale", zhk::registry::Value::Sz(lcid)), 0u);
  }
  std::string dir_;
  std::unique_ptr<zhk::registry::Store> store_;
};

TEST_F(NodeRegistryTest, StripLabelMarks) {
  EXPECT_EQ(StripLabelMarks(u"&Server name:"), u"Server name");
  // No locale has been set in the new store yet, and English is what applies. The letter in
  // brackets stays and loses just its mark.
  EXPECT_EQ(StripLabelMarks(u"Name(&N):"), u"Name(N)") << "English: only the marks";
  SetLocale(u"00000411");
  EXPECT_EQ(GetUserDefaultLangID(), 0x0411);
  // With a Japanese locale the bracketed access key is an addition to the label, so it goes as a
  // whole. The label without brackets below comes out as it does in English.
  EXPECT_EQ(StripLabelMarks(u"Name(&N):"), u"Name");
  EXPECT_EQ(StripLabelMarks(u"&Server name:"), u"Server name");
  // A value that can't be read as hex falls back to 0x0409 instead of failing.
  SetLocale(u"not hex");
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
}

// ExchangeNumber and CheckRequiredText on the fixture page's template, in a dialog of their own.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zhk::ui::testing::StartTestApplication();
    RegisterCluAdmExResources();
    // The page's template as a window of its own.
    DialogTemplate own = *zhk::ui::FindDialogTemplate(CluAdmExModuleInstance(), IDD_CLUADMEX_PAGE);
    own.id = 9100;
    // Replaces the page's style with one for a popup, since this dialog is created without a
    // parent.
    own.style = DS_SETFONT | WS_POPUP | WS_CAPTION;
    zhk::ui::RegisterDialogTemplate(CluAdmExModuleInstance(), own);
    dialog_ = CreateDialogParamW(CluAdmExModuleInstance(), 9100, nullptr,
                                 [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(dialog_, nullptr);
    window_.Attach(dialog_);
  }
  void TearDown() override {
    // The wrapper lets go of the handle first, so it isn't left attached to a window that has been
    // destroyed.
    window_.Detach();
    DestroyWindow(dialog_);
  }
  // Saves `text` from the field through the exchange: true when it was taken.
  bool Save(int control, const std::u16string& text, const std::function<void(CDataExchange*)>& exchange) {
    SetDlgItemTextW(dialog_, control, text.c_str());
    CDataExchange dx(&window_, TRUE);
    try {
      exchange(&dx);
      return true;
    } catch (const CUserException&) {
      return false;
    }
  }
  HWND dialog_ = nullptr;
  CWnd window_;
};

TEST_F(ExchangeTest, ExchangeNumberBoundsAndTexts) {
  struct Case {
    std::u16string text;
    DWORD minimum, maximum;
    BOOL is_signed;
    bool taken;
    DWORD value;
    std::u16string message;
  };
  const std::u16string signed_range = u"Please enter an integer between -2147483648 and 100.";
  // The bounds travel as DWORD and is_signed decides how they are read. The values just outside
  // matter most: -2147483649 must not wrap round to a positive number, and -1 must not be taken as
  // 4294967295 in an unsigned field.
  const Case cases[] = {
      {u"-2147483648", DWORD(INT32_MIN), 100, TRUE, true, DWORD(INT32_MIN), u""},
      {u"-2147483648", DWORD(-5), 100, TRUE, false, 0, u"Please enter an integer between -5 and 100."},
      {u"-2147483649", DWORD(INT32_MIN), 100, TRUE, false, 0, signed_range},
      {u"101", DWORD(INT32_MIN), 100, TRUE, false, 0, signed_range},
      {u"12x", 1, 1000, FALSE, false, 0, u"Please enter an integer between 1 and 1000."},
      {u"", 1, 1000, FALSE, false, 0, u"Please enter an integer between 1 and 1000."},
      {u"4294967295", 0, 0xFFFFFFFF, FALSE, true, 0xFFFFFFFF, u""},
      {u"-1", 0, 0xFFFFFFFF, FALSE, false, 0, u"Please enter an integer between 0 and 4294967295."},
      {u" 1000 ", 1, 1000, FALSE, true, 1000, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zhk::ToUtf8(c.text));
    zhk::ui::testing::ModalScript script;
    // A box is scripted just for the refusals, with the exact text that names both bounds.
    if (!c.taken) script.Expect({std::nullopt, std::nullopt, c.message, zhk::ui::testing::ModalScript::Press(IDOK)});
    // 77 is none of the accepted values, so finding it afterwards shows that a refused text left
    // the variable alone.
    DWORD value = 77;
    bool taken = Save(IDC_FX_COUNT, c.text, [&](CDataExchange* dx) {
      ExchangeNumber(dx, IDC_FX_COUNT, value, c.minimum, c.maximum, c.is_signed);
    });
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(value, c.taken ? c.value : 77u);
  }
  // Loading: the text limited to the longer bound's length, and the value shown.
  CDataExchange load(&window_, FALSE);
  DWORD value = DWORD(-12);
  ExchangeNumber(&load, IDC_FX_LEVEL, value, DWORD(INT32_MIN), 100, TRUE);
  EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog_, IDC_FX_LEVEL)), u"-12");
  // The longer bound is -2147483648 with 11 characters, against 3 for 100, so the lower bound
  // decides the limit.
  EXPECT_EQ(SendDlgItemMessageW(dialog_, IDC_FX_LEVEL, EM_GETLIMITTEXT, 0, 0), 11);
}

TEST_F(ExchangeTest, CheckRequiredTextNamesTheLabel) {
  zhk::ui::testing::ModalScript script;
  script.Expect({std::nullopt, std::nullopt, u"A value must be entered in the 'Server name' field.",
                 zhk::ui::testing::ModalScript::Press(IDOK)});
  // The value is passed separately from the control, so each call hands over the same text that
  // Save put in the field.
  EXPECT_FALSE(Save(IDC_FX_TEXT, u"", [](CDataExchange* dx) { CheckRequiredText(dx, IDC_FX_TEXT, IDC_FX_TEXT_LABEL, CStringW()); }));
  EXPECT_TRUE(Save(IDC_FX_TEXT, u"x", [](CDataExchange* dx) { CheckRequiredText(dx, IDC_FX_TEXT, IDC_FX_TEXT_LABEL, CStringW(u"x")); }));
}

}  // namespace
