// The console build of the "IP Subnets" page (subnet_console.h).
#include "netdisk/subnet_console.h"

#include <mutex>
#include <new>

#include "base/winerror.h"
#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/page_catcher.h"
#include "netdisk/parts.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk {

namespace {

// The status with which a table call says that it has more entries than the room given.
constexpr ULONG kMoreData = 234;

// A status other than 0 wins over the HRESULT, which counts only when the call failed without
// giving one. E_FAIL with status 0 gives 0x80004005, while E_FAIL with 234 stays 234, so the
// callers can still recognise it.
ULONG StatusOf(HRESULT hr, ULONG status) { return status == 0 && FAILED(hr) ? ULONG(hr) : status; }

// Reads a table whose size was just asked (`count`): the count asked again when it grew meanwhile, and
// entries taken only up to the room asked for.
template <class Call>
DWORD Fetch(ULONG count, std::vector<KELOSUBNETINFORMATION>* list, Call call) {
  list->clear();
  // A count of 0 makes no call at all and ends as success with an empty list. The limit of four
  // tries stops a table that keeps growing from holding the caller here.
  for (int tries = 0; count != 0 && tries < 4; ++tries) {
    try {
      list->assign(count, KELOSUBNETINFORMATION{});
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Reset for each try, so that a call failing before it writes them does not leave the values
    // of the try before.
    ULONG entries = 0, status = 0;
    const HRESULT hr = call(list->data(), count, &entries, &status);
    status = StatusOf(hr, status);
    // With room for 3 and 5 entries reported, the next try asks for 5. A 234 without a larger
    // count is treated as an error below, since asking again with the same room would gain
    // nothing.
    if (status == kMoreData && entries > count) {
      count = entries;
      continue;
    }
    if (status != 0) {
      list->clear();
      return status;
    }
    // Two entries in a room of 3 cut the list to 2. The minimum keeps a larger reported number
    // from adding zeroed entries that were never received.
    list->resize(std::min(entries, count));
    return ERROR_SUCCESS;
  }
  // Reached with a count of 0, or after four tries that each found the table grown; the list then
  // still holds the last incomplete table, which is not handed out.
  if (count != 0) list->clear();
  return count == 0 ? ERROR_SUCCESS : kMoreData;
}

// The page with its place in the console's page list (which deletes it after its window is gone).
class CConsoleSubnetPage : public CKELOCommGeneralPage {
 public:
  // ConsoleSubnetFlavour() is evaluated before the base constructor runs, so the templates and
  // strings are registered before any of the base page exists. The source may be null when
  // SetMembers follows.
  explicit CConsoleSubnetPage(std::unique_ptr<SubnetSource> source)
      : CKELOCommGeneralPage(std::move(source), ConsoleSubnetFlavour()) {
    CKELOPropertyPageCatcher::RegisterPage(this);
  }

 protected:
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override {
    // The base class must handle the message first, while the page is still there. Its answer is
    // kept in a local because RemovePage hands the page over for deletion, after which no member
    // may be read.
    const BOOL handled = CKELOCommGeneralPage::OnWndMsg(message, wparam, lparam, result);
    if (message == WM_DESTROY) CKELOPropertyPageCatcher::RemovePage(this);
    return handled;
  }
};

// Adapts ReportError, which takes the status first, to the order of arguments that the page's
// report hook uses.
void ReportSubnetError(CWnd* parent, UINT message, DWORD status) { ReportError(status, message, parent); }

void ShowSubnetHelp(DWORD topic, HWND control) {
  if (Profile().help != nullptr) Profile().help->ShowTopic(topic, control);
}

void RegisterSubnetResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    HINSTANCE module = AfxGetResourceHandle();
    // The dialog id given here has to be the one ConsoleSubnetFlavour puts in edit_dialog.
    // Likewise the strings 222 to 227 below are the ones its tips name by number.
    RegisterSubnetPageTemplates(module, IDD_EDIT_SUBNET);
    zhk::ui::RegisterBitmapResource(module, IDB_SUBNET_TOOLBAR, SubnetToolbarPicture());
    zhk::ui::RegisterStrings(
        module,
        {{IDS_SUBNET_COLUMN_ADDRESS, u"IP Address"},
         {IDS_SUBNET_COLUMN_MASK, u"Subnet Mask"},
         {IDS_SUBNET_COLUMN_BROADCAST, u"Broadcast Address"},
         {IDS_SUBNET_DOTTED, u"%1!d!.%2!d!.%3!d!.%4!d!"},
         {IDS_SUBNET_FIELD_RANGE, u"%1 is not a valid entry.  Please provide a value between %2!d! and %3!d! for this "
                                  u"field."},
         {IDS_SUBNET_NOT_A_MASK,
          u"%1 is not a valid subnet mask.  Please provide a mask such as 255.255.0.0 or 255.255.255.0."},
         {IDS_SUBNET_INFORMATION, u"Information"},
         {IDS_SUBNET_DUPLICATE, u"This entry is already in the list.  No changes will be made."},
         {IDS_SUBNET_SAME_BROADCAST,
          u"An entry with the same broadcast address is already in the list.  No changes will be made."},
         {IDS_SUBNET_SAVE_FAILED, u"Error saving the subnet information to the registry."},
         {IDS_SUBNET_ASK_SAVE,
          u"The current settings have been modified but not saved.\r\n\r\nDo you wish to save these changes?"},
         {222, u"Scan for Subnets"},
         {223, u"New Subnet"},
         {224, u"Delete Subnet"},
         {225, u"Move Up"},
         {226, u"Move Down"},
         {227, u"Edit Subnet"},
         {IDS_SUBNET_LOAD_FAILED, u"Could not retrieve subnet information."},
         {IDS_SUBNET_SCAN_FAILED, u"Could not scan for subnet information."}});
  });
}

}  // namespace

ManagedSubnets::ManagedSubnets(IDiskServicesMgr* services) : services_(services) {
  // The reference keeps the interface usable for as long as this source exists, even when the
  // holder it came from has gone. A null is accepted, and the calls below then answer
  // ERROR_INVALID_HANDLE.
  if (services_ != nullptr) services_->AddRef();
}

ManagedSubnets::~ManagedSubnets() {
  if (services_ != nullptr) services_->Release();
}

DWORD ManagedSubnets::Load(std::vector<KELOSUBNETINFORMATION>* list) {
  // Cleared before anything can fail, so an error never leaves the caller with old entries.
  list->clear();
  if (services_ == nullptr) return ERROR_INVALID_HANDLE;
  // The count: status 0 or 234 (ERROR_FILE_NOT_FOUND when no list is stored yet); the entries are
  // fetched whenever there are any.
  ULONG count = 0, status = 0;
  // A null table with room 0 asks just for the number of entries. That number can be out of date
  // by the next call, which is why Fetch is able to ask again.
  const HRESULT hr = services_->MDCGetSubnetInformation(nullptr, 0, &count, &status);
  status = StatusOf(hr, status);
  if (status != 0 && status != kMoreData) return status;
  return Fetch(count, list, [this](KELOSUBNETINFORMATION* table, ULONG room, ULONG* entries, ULONG* rc) {
    return services_->MDCGetSubnetInformation(table, room, entries, rc);
  });
}

DWORD ManagedSubnets::Save(const std::vector<KELOSUBNETINFORMATION>& list) {
  if (services_ == nullptr) return ERROR_INVALID_HANDLE;
  // The interface takes a pointer to entries it may change, so it is given a copy and the caller's
  // list stays as it was.
  std::vector<KELOSUBNETINFORMATION> table = list;
  ULONG status = 0;
  // An empty list is still sent, as a null table with size 0, rather than being skipped.
  const HRESULT hr = services_->MDCSetSubnetInformation(table.empty() ? nullptr : table.data(), ULONG(table.size()),
                                                        &status);
  return StatusOf(hr, status);
}

DWORD ManagedSubnets::Scan(std::vector<KELOSUBNETINFORMATION>* list) {
  list->clear();
  if (services_ == nullptr) return ERROR_INVALID_HANDLE;
  ULONG count = 0, status = 0;
  // Works in the same two steps as Load, but on the scanned table. The result goes only to the
  // caller; storing it takes a separate Save.
  const HRESULT hr = services_->MDCGetScannedSubnetInformation(nullptr, 0, &count, &status);
  status = StatusOf(hr, status);
  if (status != 0 && status != kMoreData) return status;
  return Fetch(count, list, [this](KELOSUBNETINFORMATION* table, ULONG room, ULONG* entries, ULONG* rc) {
    return services_->MDCGetScannedSubnetInformation(table, room, entries, rc);
  });
}

SubnetPageFlavour ConsoleSubnetFlavour() {
  RegisterSubnetResources();
  SubnetPageFlavour f;
  f.module = AfxGetResourceHandle();
  f.toolbar_bitmap = IDB_SUBNET_TOOLBAR;
  f.edit_dialog = IDD_EDIT_SUBNET;
  // The position in this array counts, not the number: new, delete, edit, move up, move down,
  // scan. All six are copied, so f.tips needs room for at least that many.
  const UINT tips[6] = {223, 224, 227, 225, 226, 222};
  std::copy(std::begin(tips), std::end(tips), f.tips);
  f.save_error_caption = IDS_ERROR;
  f.field_error_caption = IDS_ERROR;
  f.report = &ReportSubnetError;
  f.load_error_text = IDS_SUBNET_LOAD_FAILED;
  f.scan_error_text = IDS_SUBNET_SCAN_FAILED;
  f.ask_save_text = IDS_SUBNET_ASK_SAVE;
  f.ask_save_caption = IDS_WARNING;
  f.help = &ShowSubnetHelp;
  return f;
}

HRESULT CreateSubnetsPage(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR) {
  if (owner == nullptr || callback == nullptr) return E_POINTER;
  // Stays null until a page for cluster members is made, which is how the code below knows that it
  // must fall back to the single computer.
  CConsoleSubnetPage* page = nullptr;
  if (owner->IsClusterMode()) {
    // Each member's own list; a cluster whose members cannot be reached edits the computer's.
    std::vector<SubnetMember> members;
    for (CNodePtrHolder* member : owner->Members()) {
      // Of three members with one lacking the interface, two are listed; a member left out here
      // cannot be edited on the page.
      if (member == nullptr || member->m_pDiskServicesMgr == nullptr) continue;
      members.push_back({member->m_szNodeName, std::make_unique<ManagedSubnets>(member->m_pDiskServicesMgr)});
    }
    if (!members.empty()) {
      // There is no single source in this case, because each member brings its own through
      // SetMembers.
      page = new CConsoleSubnetPage(nullptr);
      page->SetMembers(std::move(members));
    }
  }
  if (page == nullptr) {
    page = new CConsoleSubnetPage(std::make_unique<ManagedSubnets>(owner->DiskServices()));
  }
  // The page must be complete by now. After a failure it has been removed from the list and
  // deleted, so nothing may follow that uses it.
  return AddPageToSheet(callback, page);
}

void InstallSubnetsPage() {
  // Changes one entry in a copy of the installed set, so the order in which the pieces install
  // their makers does not matter.
  ConsoleParts parts = InstalledConsoleParts();
  parts.subnets_page = &CreateSubnetsPage;
  InstallConsoleParts(parts);
}

}  // namespace zhk::netdisk
