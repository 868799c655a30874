// The computer browser, the shell allocator and registered clipboard formats.
#include <gtest/gtest.h>

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/shlobj.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"
#include "win32/sysinfo.h"

namespace {

using zhk::ui::testing::ModalScript;

// Plays the user of the computer browser through scripted dialogs, and checks which names and
// clipboard identifiers come back. The browse call is modal and returns after its dialog closes,
// so a test queues its ModalScript handler before calling BrowseFor. An accepted browse returns an
// item list that the test must free through the shell allocator, while a cancelled one returns
// null and leaves the name buffer alone. The known computers outlive a test, so TearDown clears
// them.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void TearDown() override { zhk::ui::SetKnownComputers(nullptr); }

  // Browses as the consoles do: rooted at the network, computers only.
  LPITEMIDLIST BrowseFor(WCHAR* name) {
    LPITEMIDLIST root = nullptr;
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_NETWORK, &root), S_OK);
    BROWSEINFOW info{nullptr, root, name, u"Select computer", BIF_BROWSEFORCOMPUTER, nullptr, 0, 0};
    LPITEMIDLIST chosen = SHBrowseForFolderW(&info);
    IMalloc* malloc = nullptr;
    SHGetMalloc(&malloc);
    // The root belongs to this helper and must stay allocated until the dialog is closed. The
    // chosen list is a separate allocation that passes to the caller.
    malloc->Free(root);
    return chosen;
  }
};

TEST_F(ShellTest, TheComputerBrowserListsKnownComputersAndTakesATypedOrChosenName) {
  zhk::ui::SetKnownComputers([] { return std::vector<std::u16string>{u"NODE2", u"Remote9"}; });
  WCHAR own[64];
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameW(own, &size));
  WCHAR name[MAX_PATH] = u"unchanged";
  {
    // The user chooses an entry of the list with a click, then OK.
    ModalScript script;
    script.ExpectDialog(kBrowseForComputerTemplate, [&](HWND dialog) {
      EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog, kBrowseTitle)), u"Select computer");
      EXPECT_EQ(zhk::ui::testing::TextProblems(dialog), std::vector<std::string>{});
      HWND list = GetDlgItem(dialog, kBrowseList);
      EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 3) << "the local computer and the known ones";
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK))) << "nothing chosen yet";
      // A start index of -1 makes the search begin at the first entry.
      LRESULT at = SendMessageW(list, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(u"NODE2"));
      RECT r;
      SendMessageW(list, LB_GETITEMRECT, WPARAM(at), reinterpret_cast<LPARAM>(&r));
      zhk::ui::testing::Click(list, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
    });
    LPITEMIDLIST chosen = BrowseFor(name);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(std::u16string(name), u"NODE2");
    // The name is compared before this call because the same buffer is passed here as the output
    // path.
    EXPECT_FALSE(SHGetPathFromIDListW(chosen, name)) << "a computer has no path";
    IMalloc* malloc = nullptr;
    ASSERT_EQ(SHGetMalloc(&malloc), S_OK);
    // 2 + 5 * 2 + 2 = 14 bytes. Ten of them are the five UTF-16 units of NODE2.
    EXPECT_EQ(malloc->GetSize(chosen), 2u + 5 * 2 + 2);
    malloc->Free(chosen);
  }
  {
    // Free typing, then Cancel: nothing changes.
    std::u16string before = u"kept";
    // A marker is put in the buffer so that any write by the cancelled browse would show.
    std::copy(before.begin(), before.end(), name);
    name[before.size()] = 0;
    ModalScript script;
    script.ExpectDialog(kBrowseForComputerTemplate, [](HWND dialog) {
      zhk::ui::testing::TypeText(GetDlgItem(dialog, kBrowseName), "Other");
      EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
      zhk::ui::testing::Click(GetDlgItem(dialog, IDCANCEL));
    });
    EXPECT_EQ(BrowseFor(name), nullptr);
    EXPECT_EQ(std::u16string(name), u"kept");
  }
  {
    ModalScript script;
    script.ExpectDialog(kBrowseForComputerTemplate, [](HWND dialog) {
      // The name is not in the known list and has a blank on both sides, so this checks that free
      // names are accepted and trimmed.
      zhk::ui::testing::TypeText(GetDlgItem(dialog, kBrowseName), " node7 ");
      zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
    });
    LPITEMIDLIST chosen = BrowseFor(name);
    EXPECT_NE(chosen, nullptr);
    EXPECT_EQ(std::u16string(name), u"node7");
    IMalloc* malloc = nullptr;
    SHGetMalloc(&malloc);
    malloc->Free(chosen);
  }
  // Only the computer browser exists.
  BROWSEINFOW folders{nullptr, nullptr, name, u"Folder", BIF_RETURNONLYFSDIRS, nullptr, 0, 0};
  // No script is queued here, because the call must answer null without opening a dialog.
  EXPECT_EQ(SHBrowseForFolderW(&folders), nullptr);
}

TEST_F(ShellTest, ClipboardFormatsAreRegisteredOncePerName) {
  UINT a = RegisterClipboardFormatW(u"MMC_SNAPIN_DISK_SERVICES");
  // Registered formats start at 0xC000, above the predefined and private ones.
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormatW(u"mmc_snapin_disk_services"), a);
  // The 8-bit and wide calls must share one table, or the same name would give two identifiers.
  EXPECT_EQ(RegisterClipboardFormatA("MMC_SNAPIN_DISK_SERVICES"), a);
  EXPECT_NE(RegisterClipboardFormatW(u"CCF_DISPLAY_NAME"), a);
  EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
}

}  // namespace
