// The error report: status texts and the error dialog collapsed and expanded.
#include <gtest/gtest.h>

#include <QImage>

#include "qlapi/qlapi.h"
#include "rpc/rpc.h"
#include "snapshot/error_dlg.h"
#include "ui/dialogs/dialogs.h"
#include "ui/testing/driver.h"
#include "ui/win/app.h"
#include "ui/testing/modal_script.h"

namespace zhk::snapshot {
namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;

TEST(StatusTextTest, KnownCodesTakeTheLibrarysTextUnknownOnesString227) {
  WCHAR expected[513];
  ASSERT_EQ(QlGetErrorString(0x20000001, expected, 513), 0u);
  EXPECT_EQ(StatusText(0x20000001), CStringW(expected));
  // A node that stopped answering fails a call with the RPC layer's status: the system's words for it.
  EXPECT_EQ(std::u16string(StatusText(RPC_S_SERVER_UNAVAILABLE).GetString()),
            u"The server that answers remote calls cannot be reached.\r\n");
  EXPECT_EQ(std::u16string(StatusText(0x2000002A).GetString()), u"An unknown error occurred:  2000002A");
  EXPECT_EQ(std::u16string(StatusText(0).GetString()), u"An unknown error occurred:  0");
  EXPECT_EQ(std::u16string(StatusCodeText(0x2100003A).GetString()), u"2100003a");
  EXPECT_EQ(std::u16string(StatusCodeText(0xFFFFFFFF).GetString()), u"ffffffff");
}

// A child's rectangle in its dialog's client coordinates.
RECT InClient(HWND dialog, int id) {
  RECT r;
  GetWindowRect(GetDlgItem(dialog, id), &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

TEST(ErrorDialogTest, OpensCollapsedAndDetailsExpandsIt) {
  zhk::ui::testing::StartTestApplication();
  RegisterConsoleResources();
  // The template's own places, before the dialog moves anything.
  const DialogTemplate* t = zhk::ui::FindDialogTemplate(AfxGetResourceHandle(), int(IDD_ERROR_DIALOG));
  ASSERT_NE(t, nullptr);
  ModalScript script;
  script.ExpectDialog(int(IDD_ERROR_DIALOG), [](HWND dialog) {
    zhk::ui::testing::Pump();
    EXPECT_EQ(Text(dialog), u"VovaDere Roruvez Error");
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to connect to node NODEB");
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_TEXT)), u"An unknown error occurred:  2000002A");
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), u"2000002a");
    // Collapsed: the buttons 10 pixels below the error text, the client area 10 pixels below them.
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_ERROR_CODE_GROUP)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_ERROR_CODE)));
    RECT text = InClient(dialog, IDC_ERROR_TEXT);
    RECT details = InClient(dialog, IDC_ERROR_DETAILS), ok = InClient(dialog, IDOK);
    EXPECT_EQ(details.top, text.bottom + 10);
    EXPECT_EQ(ok.top, text.bottom + 10);
    RECT client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.bottom, ok.bottom + 10);
    QImage collapsed = zhk::ui::testing::Grab(dialog, "error_dialog_collapsed");
    // On the screenshot: the dialog's face in the gap between the text and the buttons and below them.
    auto face = [&](const QImage& image, int x, int y) {
      QRgb p = image.pixel(x, y);
      return RGB(qRed(p), qGreen(p), qBlue(p)) == GetSysColor(COLOR_BTNFACE);
    };
    int dy = collapsed.height() - client.bottom;  // a frame above the client area, if the grab has one
    EXPECT_TRUE(face(collapsed, (ok.left + ok.right) / 2, dy + text.bottom + 5));
    EXPECT_FALSE(face(collapsed, (ok.left + ok.right) / 2, dy + ok.top)) << "the button's edge";
    EXPECT_TRUE(face(collapsed, 2, collapsed.height() - 3));

    // Expanded: the code group shown, the buttons 10 pixels below it.
    Click(GetDlgItem(dialog, IDC_ERROR_DETAILS));
    RECT group = InClient(dialog, IDC_ERROR_CODE_GROUP);
    details = InClient(dialog, IDC_ERROR_DETAILS);
    EXPECT_EQ(details.top, group.bottom + 10);
    EXPECT_EQ(InClient(dialog, IDOK).top, group.bottom + 10);
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.bottom, group.bottom + 10 + (ok.bottom - ok.top) + 10);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, IDC_ERROR_CODE_GROUP)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, IDC_ERROR_CODE)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_ERROR_DETAILS)));
    QImage expanded = zhk::ui::testing::Grab(dialog, "error_dialog_expanded");
    EXPECT_EQ(expanded.height() - collapsed.height(), group.bottom - text.bottom);
    Click(GetDlgItem(dialog, IDOK));
  });
  CStringW text = StatusText(0x2000002A);
  CErrorDlg dialog(u"Unable to connect to node NODEB", text.GetString(), StatusCodeText(0x2000002A).GetString());
  EXPECT_EQ(dialog.DoModal(), IDOK);

  // Null texts leave their fields empty.
  ModalScript empty;
  empty.ExpectDialog(int(IDD_ERROR_DIALOG), [](HWND dialog) {
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"");
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), u"");
    Click(GetDlgItem(dialog, IDOK));
  });
  CErrorDlg blank(nullptr, nullptr, nullptr);
  EXPECT_EQ(blank.DoModal(), IDOK);
}

// The Yes / Yes to All / No / Cancel question: each button's answer, Esc as Cancel, the icon shown only
// when one is set.
TEST(YesNoAllDialogTest, AnswersAndIcon) {
  zhk::ui::testing::StartTestApplication();
  RegisterConsoleResources();
  struct Case {
    int press;  // 0: Esc
    int result;
    LPCWSTR icon;
  };
  const Case cases[] = {{IDYES, IDYES, IDI_QUESTION},
                        {IDC_YES_TO_ALL, IDC_YES_TO_ALL, nullptr},
                        {IDNO, IDNO, IDI_QUESTION},
                        {IDCANCEL, IDCANCEL, nullptr},
                        {0, IDCANCEL, IDI_QUESTION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    ModalScript script;
    script.ExpectDialog(int(IDD_YES_NO_ALL), [&](HWND dialog) {
      EXPECT_EQ(Text(dialog), u"Delete Snapshots");
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_QUESTION_TEXT)), u"Delete s1?");
      EXPECT_EQ(bool(IsWindowVisible(GetDlgItem(dialog, IDC_QUESTION_ICON))), c.icon != nullptr);
      if (c.press != 0) {
        Click(GetDlgItem(dialog, c.press));
      } else {
        zhk::ui::testing::PressKey(dialog, Qt::Key_Escape);
      }
    });
    CYesNoAllDlg dialog;
    dialog.SetText(u"Delete s1?", u"Delete Snapshots");
    if (c.icon) dialog.SetIcon(c.icon);
    dialog.DoModal();
    EXPECT_EQ(dialog.GetResult(), c.result);
  }
}

}  // namespace
}  // namespace zhk::snapshot
