// The objects the console hands to snap-ins: the snap-in's console (IConsole, IConsoleNameSpace,
// IPropertySheetProvider), the view's console for one component (IConsole, IResultData, IHeaderCtrl,
// IControlbar), image lists, console verbs and toolbars.
#include "console/host/objects.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "com/objbase.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/imagelist_internal.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::console {

// Registers the object with the state, which must not be null, so that Close() can find it in
// `objects` and clear its `s`. The methods below test `s` before they touch the state or anything
// it owns.
HostObject::HostObject(Console::State* state) : s(state) { s->objects.push_back(this); }
// An object that outlives Close() has a null `s` and no longer has a list to leave. Before that it
// must take itself out, or the state would keep a pointer to freed memory.
HostObject::~HostObject() {
  if (s != nullptr) std::erase(s->objects, this);
}

// ---- image lists ----

HRESULT ImageListObject::QueryInterface(REFIID riid, void** object) {
  // The pattern of each QueryInterface here: a null out pointer is refused, an unknown interface
  // leaves nullptr behind, and a successful answer carries a reference that the caller must
  // release.
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IImageList) {
    *object = static_cast<IImageList*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The lists in `strips` and `icons` were created by the two setters and belong to this object, so
// they go with it.
ImageListObject::~ImageListObject() {
  for (const Strip& strip : strips) ImageList_Destroy(strip.images);
  for (const auto& [index, list] : icons) ImageList_Destroy(list);
}

// Gives one index its own picture. Each icon gets a separate one-image 16x16 list, so replacing
// index 3 later does not disturb the strips or the other icons.
HRESULT ImageListObject::ImageListSetIcon(LONG_PTR* icon, LONG index) {
  if (s == nullptr) return E_UNEXPECTED;
  if (icon == nullptr || index < 0) return E_INVALIDARG;
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 0);
  if (list == nullptr) return E_OUTOFMEMORY;
  // The parameter is the icon handle passed through a LONG_PTR pointer, so the handle is read from
  // `*icon`. A handle that cannot be added fails the call, and the list just made is destroyed.
  if (ImageList_AddIcon(list, reinterpret_cast<HICON>(*icon)) < 0) {
    ImageList_Destroy(list);
    return E_INVALIDARG;
  }
  // The old list goes only now that the new one is complete, so a failed call leaves the earlier
  // picture in place.
  if (auto old = icons.find(index); old != icons.end()) ImageList_Destroy(old->second);
  icons[index] = list;
  return S_OK;
}

// Adds a row of square pictures for consecutive indexes from `start`. Both bitmaps must be given,
// but the pictures are cut from the small one.
HRESULT ImageListObject::ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) {
  if (s == nullptr) return E_UNEXPECTED;
  if (small == nullptr || large == nullptr || start < 0) return E_INVALIDARG;
  BITMAP bm{};
  // GetObjectW answers 0 for a handle it cannot describe. The height must be positive because it
  // is the divisor below and the side of each picture.
  if (GetObjectW(reinterpret_cast<HGDIOBJ>(*small), sizeof bm, &bm) == 0 || bm.bmHeight <= 0) return E_INVALIDARG;
  // The pictures are as wide as the bitmap is high: 64x16 gives 4 pictures, and with `start` 10
  // they serve indexes 10 to 13. A bitmap narrower than its height gives 0 and is refused below.
  const LONG count = bm.bmWidth / bm.bmHeight;
  HIMAGELIST list = ImageList_Create(bm.bmHeight, bm.bmHeight, ILC_COLOR24 | ILC_MASK, count, 0);
  if (list == nullptr) return E_OUTOFMEMORY;
  if (count <= 0 || ImageList_AddMasked(list, reinterpret_cast<HBITMAP>(*small), mask) < 0) {
    ImageList_Destroy(list);
    return E_INVALIDARG;
  }
  // Earlier strips stay even where the new one covers the same indexes; Image() decides which of
  // them shows.
  strips.push_back(Strip{list, start, count});
  return S_OK;
}

// One past the highest index that a strip covers, not the sum of the pictures: strips at 0 with 4
// and at 10 with 2 give 12. Gaps between strips are counted, and without strips the result is 0.
int ImageListObject::Count() const {
  int n = 0;
  for (const Strip& strip : strips) n = std::max(n, int(strip.start + strip.count));
  return n;
}

// An icon set for the index wins over any strip. The strips are then searched from the newest
// back, so a later strip hides an earlier one where they overlap.
QImage ImageListObject::Image(int index) const {
  if (auto icon = icons.find(index); icon != icons.end()) return ui::ImageListImage(icon->second, 0);
  for (auto strip = strips.rbegin(); strip != strips.rend(); ++strip) {
    // The strip's own list counts from 0, so `start` is taken off: index 12 in a strip that starts
    // at 10 is its picture 2.
    if (index >= strip->start && index < strip->start + strip->count) return ui::ImageListImage(strip->images, index - strip->start);
  }
  // An index that nothing covers gives a null image rather than an error, so callers must expect
  // one.
  return QImage();
}

// ---- verbs ----

HRESULT VerbObject::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConsoleVerb) {
    *object = static_cast<IConsoleVerb*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// A verb whose state was never set has no entry and reads as FALSE with S_OK; asking does not
// create an entry.
HRESULT VerbObject::GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* set) {
  if (s == nullptr) return E_UNEXPECTED;
  if (set == nullptr) return E_POINTER;
  auto at = states.find(verb);
  *set = at != states.end() && (at->second & state) != 0;
  return S_OK;
}

HRESULT VerbObject::SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL set) {
  if (s == nullptr) return E_UNEXPECTED;
  if (verb < MMC_VERB_OPEN || verb > MMC_VERB_PRINT) return E_INVALIDARG;
  // The first use of a verb creates its entry with no bits set, so hiding a verb does not also
  // enable it.
  DWORD& bits = states[verb];
  // Only the named bit changes: setting HIDDEN on an enabled verb leaves both bits on, and
  // clearing HIDDEN brings the enabled verb back.
  bits = set ? (bits | state) : (bits & ~DWORD(state));
  s->Changed();
  return S_OK;
}

HRESULT VerbObject::SetDefaultVerb(MMC_CONSOLE_VERB verb) {
  if (s == nullptr) return E_UNEXPECTED;
  default_verb = verb;
  return S_OK;
}

HRESULT VerbObject::GetDefaultVerb(MMC_CONSOLE_VERB* verb) {
  if (s == nullptr) return E_UNEXPECTED;
  if (verb == nullptr) return E_POINTER;
  *verb = default_verb;
  return S_OK;
}

// Forgets what was set, so every verb reads as not enabled until SetVerbState is called again. The
// object itself stays, and references that snap-ins hold to it remain valid.
void VerbObject::Reset() {
  states.clear();
  default_verb = MMC_VERB_NONE;
}

// HIDDEN outweighs ENABLED: a verb with both bits does not count as enabled, and neither does one
// without an entry.
bool VerbObject::Enabled(MMC_CONSOLE_VERB verb) const {
  auto at = states.find(verb);
  return at != states.end() && (at->second & ENABLED) != 0 && (at->second & HIDDEN) == 0;
}

// ---- toolbars ----

HRESULT ToolbarObject::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IToolbar) {
    *object = static_cast<IToolbar*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Each bitmap brings `count` pictures and `images` keeps the running total, so adding bitmaps of 4
// and 3 pictures raises it by 7. The order of the calls is the order in `bitmaps`.
HRESULT ToolbarObject::AddBitmap(int count, HBITMAP bitmap, int width, int height, COLORREF mask) {
  if (s == nullptr) return E_UNEXPECTED;
  if (bitmap == nullptr || count <= 0 || width <= 0 || height <= 0) return E_INVALIDARG;
  bitmaps.push_back(Bitmap{bitmap, count, width, height, mask});
  images += count;
  return S_OK;
}

// Appends one by one through InsertButton, whose `index` is the current end each time. If a button
// is refused, the ones before it stay on the toolbar.
HRESULT ToolbarObject::AddButtons(int count, LPMMCBUTTON list) {
  if (s == nullptr) return E_UNEXPECTED;
  if (list == nullptr || count < 0) return E_INVALIDARG;
  for (int i = 0; i < count; ++i) {
    HRESULT hr = InsertButton(int(buttons.size()), &list[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ToolbarObject::InsertButton(int index, LPMMCBUTTON button) {
  if (s == nullptr) return E_UNEXPECTED;
  // An index equal to the number of buttons is allowed and appends; anything beyond it is refused.
  if (button == nullptr || index < 0 || std::size_t(index) > buttons.size()) return E_INVALIDARG;
  Button b;
  b.command = button->idCommand;
  b.image = button->nBitmap;
  b.state = button->fsState;
  b.separator = (button->fsType & TBSTYLE_SEP) != 0;
  // MMC_CALLBACK is a marker value in a string pointer, not an address of text, so it must be
  // ruled out before the string is copied. Such a button keeps an empty text, as it does for
  // nullptr.
  if (button->lpButtonText != nullptr && button->lpButtonText != MMC_CALLBACK) b.text = button->lpButtonText;
  if (button->lpTooltipText != nullptr && button->lpTooltipText != MMC_CALLBACK) b.tooltip = button->lpTooltipText;
  buttons.insert(buttons.begin() + index, b);
  s->Changed();
  return S_OK;
}

HRESULT ToolbarObject::DeleteButton(int index) {
  if (s == nullptr) return E_UNEXPECTED;
  if (index < 0 || std::size_t(index) >= buttons.size()) return E_INVALIDARG;
  buttons.erase(buttons.begin() + index);
  s->Changed();
  return S_OK;
}

// Returns the first button with the command. Separators are passed over, since their command is
// often 0 and could match by accident. The pointer goes into `buttons`, so it must not be kept
// across an insertion or deletion.
ToolbarObject::Button* ToolbarObject::Find(int command) {
  for (Button& b : buttons) {
    if (!b.separator && b.command == command) return &b;
  }
  return nullptr;
}

// The console's button states are MMC_BUTTON_STATE bits; a button's own state is TBSTATE bits.
static BYTE TbBit(MMC_BUTTON_STATE state) {
  // Takes one state at a time: a combination of bits, or a state with no counterpart here, falls
  // to the default and gives 0, which the callers turn into E_INVALIDARG.
  switch (state) {
    case ENABLED: return TBSTATE_ENABLED;
    case CHECKED: return TBSTATE_CHECKED;
    case HIDDEN: return TBSTATE_HIDDEN;
    case BUTTONPRESSED: return TBSTATE_PRESSED;
    default: return 0;
  }
}

// Reads the TBSTATE bits that InsertButton copied from `fsState` or SetButtonState changed since.
// Unlike SetButtonState, it refuses command 0 when no real button has it.
HRESULT ToolbarObject::GetButtonState(int command, MMC_BUTTON_STATE state, BOOL* set) {
  if (s == nullptr) return E_UNEXPECTED;
  if (set == nullptr) return E_POINTER;
  Button* b = Find(command);
  if (b == nullptr || TbBit(state) == 0) return E_INVALIDARG;
  *set = (b->state & TbBit(state)) != 0;
  return S_OK;
}

HRESULT ToolbarObject::SetButtonState(int command, MMC_BUTTON_STATE state, BOOL set) {
  if (s == nullptr) return E_UNEXPECTED;
  Button* b = Find(command);
  // A separator has no state; a snap-in that sets its command (often 0) changes nothing.
  if (b == nullptr) return command == 0 ? S_OK : E_INVALIDARG;
  if (TbBit(state) == 0) return E_INVALIDARG;
  // Only the translated bit is touched, so disabling a checked button leaves it checked.
  b->state = set ? BYTE(b->state | TbBit(state)) : BYTE(b->state & ~TbBit(state));
  s->Changed();
  return S_OK;
}

// ---- the snap-in's console ----

SnapinConsole::SnapinConsole(Console::State* state, Snapin* snapin) : HostObject(state), snapin_(snapin) {}

// The object has several interface bases, so each answer needs its own cast. IID_IUnknown goes
// through IConsole each time, because COM compares objects by that pointer and it must stay the
// same.
HRESULT SnapinConsole::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConsole) {
    *object = static_cast<IConsole*>(this);
  } else if (riid == IID_IConsoleNameSpace) {
    *object = static_cast<IConsoleNameSpace*>(this);
  } else if (riid == IID_IPropertySheetProvider) {
    *object = static_cast<IPropertySheetProvider*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// A sheet that was created but not shown still holds the data object and the page collection; they
// are released here.
SnapinConsole::~SnapinConsole() { DropSheet(); }

// These five concern one view's header, toolbar, result pane or verbs. This console belongs to the
// snap-in as a whole and has no view to answer for, so they fail even while the console is open;
// ViewComponent has the working ones.
HRESULT SnapinConsole::SetHeader(LPHEADERCTRL) { return E_UNEXPECTED; }
HRESULT SnapinConsole::SetToolbar(LPTOOLBAR) { return E_UNEXPECTED; }
HRESULT SnapinConsole::QueryResultView(LPUNKNOWN*) { return E_UNEXPECTED; }
HRESULT SnapinConsole::QueryResultImageList(LPIMAGELIST*) { return E_UNEXPECTED; }
HRESULT SnapinConsole::QueryConsoleVerb(LPCONSOLEVERB*) { return E_UNEXPECTED; }

HRESULT SnapinConsole::QueryScopeImageList(LPIMAGELIST* list) {
  if (s == nullptr) return E_UNEXPECTED;
  if (list == nullptr) return E_POINTER;
  // The reference added here is the caller's to release; the snap-in's entry keeps its own.
  snapin_->scope_images->AddRef();
  *list = snapin_->scope_images;
  return S_OK;
}

// The snap-in is passed along with its object and hint, so the state knows who sent the update.
// ViewComponent forwards here, so both consoles take the same path.
HRESULT SnapinConsole::UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) {
  if (s == nullptr) return E_UNEXPECTED;
  s->UpdateAllViews(snapin_, object, data, hint);
  return S_OK;
}

HRESULT SnapinConsole::MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) {
  if (s == nullptr) return E_UNEXPECTED;
  int answer = MessageBoxW(s->main, text, title, style);
  // The answer is optional for the caller. MessageBoxW returns 0 when the box could not be shown;
  // that 0 is still stored, and the call then reports E_FAIL.
  if (result != nullptr) *result = answer;
  return answer == 0 ? E_FAIL : S_OK;
}

// Without a view of its own this console selects in the first view, and it refuses the call when
// no view exists. ViewComponent selects in its own view instead.
HRESULT SnapinConsole::SelectScopeItem(HSCOPEITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  ScopeItem* found = s->Item(item);
  if (found == nullptr || s->views.empty()) return E_INVALIDARG;
  s->SelectScope(s->views.front().get(), found);
  return S_OK;
}

HRESULT SnapinConsole::GetMainWindow(HWND* window) {
  if (s == nullptr) return E_UNEXPECTED;
  if (window == nullptr) return E_POINTER;
  *window = s->main;
  return S_OK;
}

HRESULT SnapinConsole::NewWindow(HSCOPEITEM item, DWORD) {
  if (s == nullptr) return E_UNEXPECTED;
  ScopeItem* found = s->Item(item);
  // The item is checked before the view is made, so a wrong id does not leave a new window with
  // nothing selected.
  if (found == nullptr) return E_INVALIDARG;
  int index = s->console->NewView();
  s->SelectScope(s->ViewAt(index), found);
  return S_OK;
}

// Adds a scope item that this snap-in owns. The new item may sit under another snap-in's item,
// which is how an extension adds to a tree, so `owner` and the parent's owner can differ.
HRESULT SnapinConsole::InsertItem(LPSCOPEDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  ScopeItem* relative = s->Item(item->relativeID);
  if (relative == nullptr) return E_INVALIDARG;
  // `relativeID` has two meanings: with SDI_PREVIOUS or SDI_NEXT it names a sibling, otherwise the
  // parent. A root has no parent, so nothing can be inserted beside it.
  bool sibling = (item->mask & (SDI_PREVIOUS | SDI_NEXT)) != 0;
  ScopeItem* parent = sibling ? relative->parent : relative;
  if (parent == nullptr) return E_INVALIDARG;
  auto made = std::make_unique<ScopeItem>();
  ScopeItem* n = made.get();
  // The counter goes up before use, so the first id is 0x1001 and 0 stays free to mean no item.
  // Deleting an item does not give its id back.
  n->id = ++s->next_item;
  n->owner = snapin_;
  n->parent = parent;
  if (item->mask & SDI_STR) {
    // The marker must be compared before the pointer is read as text. With it the name stays empty
    // and `callback_name` records that the snap-in supplies it on request.
    if (item->displayname == MMC_CALLBACK) {
      n->callback_name = true;
    } else if (item->displayname != nullptr) {
      n->name = item->displayname;
    }
  }
  if (item->mask & SDI_IMAGE) n->image = item->nImage;
  if (item->mask & SDI_OPENIMAGE) n->open_image = item->nOpenImage;
  if (item->mask & SDI_PARAM) n->cookie = item->lParam;
  if (item->mask & SDI_CHILDREN) n->children_hint = item->cChildren;
  auto& list = parent->children;
  // Without a position flag the item goes to the end of the parent's children. SDI_FIRST is tested
  // first, so it decides the place even if a sibling flag is also set.
  auto at = list.end();
  if (item->mask & SDI_FIRST) {
    at = list.begin();
  } else if (item->mask & SDI_PREVIOUS) {
    // SDI_PREVIOUS says that `relative` comes before the new item. For children A, B, SDI_PREVIOUS
    // with A and SDI_NEXT with B both give A, new, B. The search relies on the rule that an item
    // is listed in its parent's `children`.
    at = std::find(list.begin(), list.end(), relative) + 1;
  } else if (item->mask & SDI_NEXT) {
    at = std::find(list.begin(), list.end(), relative);
  }
  list.insert(at, n);
  item->ID = n->id;
  // `items` owns the item, while the parent's list holds a plain pointer to it. Both must be
  // filled before Changed() runs, since a refresh may look the item up either way.
  s->items[n->id] = std::move(made);
  s->Changed();
  return S_OK;
}

HRESULT SnapinConsole::DeleteItem(HSCOPEITEM item, LONG delete_this) {
  if (s == nullptr) return E_UNEXPECTED;
  ScopeItem* found = s->Item(item);
  if (found == nullptr) return E_INVALIDARG;
  if (delete_this && found->parent == nullptr) return E_INVALIDARG;  // a snap-in's root stays
  // With `delete_this` zero only the children go and the item stays. The snap-in is passed as the
  // caller so that it is not told about a removal it asked for.
  s->DeleteScopeItem(found, delete_this != 0, snapin_);
  return S_OK;
}

// Changes just the fields named in the mask; position and parent are not touched.
HRESULT SnapinConsole::SetItem(LPSCOPEDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  ScopeItem* found = s->Item(item->ID);
  if (found == nullptr) return E_INVALIDARG;
  if (item->mask & SDI_STR) {
    // Text and callback exclude each other: a real string turns the callback off, and the marker
    // clears the stored text. nullptr leaves an empty name without a callback.
    found->callback_name = item->displayname == MMC_CALLBACK;
    found->name = (item->displayname != nullptr && !found->callback_name) ? item->displayname : u"";
  }
  if (item->mask & SDI_IMAGE) found->image = item->nImage;
  if (item->mask & SDI_OPENIMAGE) found->open_image = item->nOpenImage;
  if (item->mask & SDI_PARAM) found->cookie = item->lParam;
  if (item->mask & SDI_CHILDREN) found->children_hint = item->cChildren;
  s->Changed();
  return S_OK;
}

HRESULT SnapinConsole::GetItem(LPSCOPEDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  ScopeItem* found = s->Item(item->ID);
  if (found == nullptr) return E_INVALIDARG;
  // The stored text is not handed out. The caller learns from MMC_CALLBACK that the name comes by
  // callback and gets nullptr otherwise.
  if (item->mask & SDI_STR) item->displayname = found->callback_name ? MMC_CALLBACK : nullptr;
  if (item->mask & SDI_IMAGE) item->nImage = found->image;
  if (item->mask & SDI_OPENIMAGE) item->nOpenImage = found->open_image;
  if (item->mask & SDI_PARAM) item->lParam = found->cookie;
  if (item->mask & SDI_CHILDREN) item->cChildren = found->children_hint;
  return S_OK;
}

// Shared ending of the three tree walks. No item is answered as id 0 with cookie 0, and the walks
// still return S_OK, so a snap-in ends its loop on the id and not on the result. The cookie
// pointer may be null.
static void Answer(ScopeItem* item, HSCOPEITEM* id, MMC_COOKIE* cookie) {
  *id = item != nullptr ? item->id : 0;
  if (cookie != nullptr) *cookie = item != nullptr ? item->cookie : 0;
}

HRESULT SnapinConsole::GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) {
  if (s == nullptr) return E_UNEXPECTED;
  if (child == nullptr) return E_POINTER;
  ScopeItem* found = s->Item(item);
  if (found == nullptr) return E_INVALIDARG;
  Answer(found->children.empty() ? nullptr : found->children.front(), child, cookie);
  return S_OK;
}

HRESULT SnapinConsole::GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) {
  if (s == nullptr) return E_UNEXPECTED;
  if (next == nullptr) return E_POINTER;
  ScopeItem* found = s->Item(item);
  if (found == nullptr) return E_INVALIDARG;
  ScopeItem* after = nullptr;
  // Siblings are found through the parent, so a root item has no next item here even when several
  // roots exist. The last child gives 0 as well.
  if (found->parent != nullptr) {
    auto& list = found->parent->children;
    auto at = std::find(list.begin(), list.end(), found);
    if (at != list.end() && at + 1 != list.end()) after = *(at + 1);
  }
  Answer(after, next, cookie);
  return S_OK;
}

HRESULT SnapinConsole::GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) {
  if (s == nullptr) return E_UNEXPECTED;
  if (parent == nullptr) return E_POINTER;
  ScopeItem* found = s->Item(item);
  if (found == nullptr) return E_INVALIDARG;
  Answer(found->parent, parent, cookie);
  return S_OK;
}

// Gives back the two references a request holds and frees it. It may be called with no request
// pending, as the destructor does.
void SnapinConsole::DropSheet() {
  if (sheet_ == nullptr) return;
  if (sheet_->object != nullptr) sheet_->object->Release();
  if (sheet_->pages != nullptr) sheet_->pages->Release();
  sheet_.reset();
}

// First step of a sheet: this call, then AddPrimaryPages, AddExtensionPages and Show, which all
// work on the one pending `sheet_`. A second call before Show has finished is refused rather than
// replacing the first.
HRESULT SnapinConsole::CreatePropertySheet(LPCWSTR title, BOOLEAN type, MMC_COOKIE cookie, LPDATAOBJECT object,
                                           DWORD options) {
  if (s == nullptr) return E_UNEXPECTED;
  if (object == nullptr) return E_POINTER;
  if (sheet_ != nullptr) return E_UNEXPECTED;  // one sheet at a time, until Show
  sheet_ = std::make_unique<SheetRequest>();
  sheet_->title = title != nullptr ? title : u"";
  sheet_->property_sheet = type != 0;
  sheet_->snapin = snapin_;
  sheet_->cookie = cookie;
  sheet_->object = object;
  // The sheet uses the object in later calls, after the snap-in may have released its own
  // reference. DropSheet gives this one back.
  object->AddRef();
  sheet_->options = options;
  sheet_->pages = new ui::PropertySheetPages();
  return S_OK;
}

HRESULT SnapinConsole::FindPropertySheet(MMC_COOKIE cookie, LPCOMPONENT component, LPDATAOBJECT) {
  if (s == nullptr) return E_UNEXPECTED;
  // The snap-in's open sheet of the object (a result item's by its component), brought forward.
  return s->BringSheetForward(snapin_, component, cookie) != nullptr ? S_OK : S_FALSE;
}

// The primary is asked for IComponentData first and for IComponent only if that fails, so at most
// one of the two pointers is set. Both come with a reference that is released before returning.
HRESULT SnapinConsole::AddPrimaryPages(LPUNKNOWN primary, BOOL create_handle, HWND, BOOL scope_pane) {
  if (s == nullptr) return E_UNEXPECTED;
  if (sheet_ == nullptr || primary == nullptr) return E_UNEXPECTED;
  sheet_->scope = scope_pane != 0;
  IComponentData* data = nullptr;
  IComponent* component = nullptr;
  if (FAILED(primary->QueryInterface(IID_IComponentData, reinterpret_cast<void**>(&data)))) {
    // If this fails too, `component` stays null and the pages are still requested from `primary`,
    // just without an object to notify.
    primary->QueryInterface(IID_IComponent, reinterpret_cast<void**>(&component));
  }
  sheet_->component = component;  // not held beyond this call: the sheet only compares it
  // The pages' notification handle reaches the primary only when it asked for one.
  HRESULT hr = s->AddPages(sheet_.get(), primary, create_handle ? data : nullptr, create_handle ? component : nullptr);
  if (data != nullptr) data->Release();
  if (component != nullptr) component->Release();
  return hr;
}

HRESULT SnapinConsole::AddExtensionPages() {
  if (s == nullptr) return E_UNEXPECTED;
  if (sheet_ == nullptr) return E_UNEXPECTED;
  GUID node_type{};
  // Extensions are registered by node type. An object that does not tell its type can have none,
  // which is a normal case and not a failure of the sheet.
  if (FAILED(NodeTypeOf(sheet_->object, &node_type))) return S_OK;
  for (const CLSID& clsid : s->Extensions(node_type, u"PropertySheet")) {
    Snapin* ext = s->LoadExtension(clsid);
    // An extension that cannot be loaded or has no property sheet interface is passed over, so it
    // does not keep the others from adding their pages.
    if (ext == nullptr || ext->sheet == nullptr) continue;
    // The result is dropped on purpose: the call returns S_OK even if an extension adds nothing.
    // Its own `data` is passed as the target, so changes on its pages go to the extension and not
    // to the primary.
    s->AddPages(sheet_.get(), ext->sheet, ext->data, nullptr, true);
  }
  return S_OK;
}

HRESULT SnapinConsole::Show(LONG_PTR window, int page) {
  if (s == nullptr) return E_UNEXPECTED;
  if (sheet_ == nullptr) return E_UNEXPECTED;
  HRESULT hr = s->RunSheet(sheet_.get(), window, page);
  // The request ends whether or not the sheet could be shown, so after a failure the snap-in can
  // start again with CreatePropertySheet.
  DropSheet();
  return hr;
}

// ---- the view's console of one component ----

ViewComponent::ViewComponent(Console::State* state, View* view, Snapin* snapin)
    : HostObject(state), view_(view), snapin_(snapin) {}

HRESULT ViewComponent::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConsole) {
    *object = static_cast<IConsole*>(this);
  } else if (riid == IID_IResultData) {
    *object = static_cast<IResultData*>(this);
  } else if (riid == IID_IHeaderCtrl) {
    *object = static_cast<IHeaderCtrl*>(this);
  } else if (riid == IID_IControlbar) {
    *object = static_cast<IControlbar*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Accepted without effect while the console is open: the header and the toolbars are reached
// through this object's own interfaces, so there is nothing to store.
HRESULT ViewComponent::SetHeader(LPHEADERCTRL) { return s == nullptr ? E_UNEXPECTED : S_OK; }
HRESULT ViewComponent::SetToolbar(LPTOOLBAR) { return s == nullptr ? E_UNEXPECTED : S_OK; }

HRESULT ViewComponent::QueryResultView(LPUNKNOWN* view) {
  if (s == nullptr) return E_UNEXPECTED;
  if (view == nullptr) return E_POINTER;
  AddRef();
  *view = static_cast<IResultData*>(this);
  return S_OK;
}

// What the view's console answers as the snap-in's console does.
HRESULT ViewComponent::QueryScopeImageList(LPIMAGELIST* list) {
  // The forwarding methods test `s` first because `snapin_` belongs to the console's state and
  // must not be followed once that is closed.
  return s == nullptr ? E_UNEXPECTED : snapin_->console->QueryScopeImageList(list);
}

HRESULT ViewComponent::QueryResultImageList(LPIMAGELIST* list) {
  if (s == nullptr) return E_UNEXPECTED;
  if (list == nullptr) return E_POINTER;
  // The result images and the verbs belong to the view, not to the component, so all components of
  // one view get the same objects, each with a reference for the caller.
  view_->result_images->AddRef();
  *list = view_->result_images;
  return S_OK;
}

HRESULT ViewComponent::UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) {
  return s == nullptr ? E_UNEXPECTED : snapin_->console->UpdateAllViews(object, data, hint);
}

HRESULT ViewComponent::MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) {
  return s == nullptr ? E_UNEXPECTED : snapin_->console->MessageBox(text, title, style, result);
}

HRESULT ViewComponent::QueryConsoleVerb(LPCONSOLEVERB* verbs) {
  if (s == nullptr) return E_UNEXPECTED;
  if (verbs == nullptr) return E_POINTER;
  view_->verbs->AddRef();
  *verbs = view_->verbs;
  return S_OK;
}

HRESULT ViewComponent::SelectScopeItem(HSCOPEITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  ScopeItem* found = s->Item(item);
  if (found == nullptr) return E_INVALIDARG;
  s->SelectScope(view_, found);
  return S_OK;
}

HRESULT ViewComponent::GetMainWindow(HWND* window) {
  return s == nullptr ? E_UNEXPECTED : snapin_->console->GetMainWindow(window);
}

HRESULT ViewComponent::NewWindow(HSCOPEITEM item, DWORD options) {
  return s == nullptr ? E_UNEXPECTED : snapin_->console->NewWindow(item, options);
}

// Result data.
HRESULT ViewComponent::InsertItem(LPRESULTDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  auto row = std::make_unique<Row>();
  // Ids come from one counter for the whole console, so a row id is not repeated in another view.
  // The first is 0x5001, which leaves 0 free to mean no row.
  row->id = ++s->next_row;
  row->owner = this;
  row->scope_item = item->bScopeItem != 0;
  if (item->mask & RDI_STR) {
    if (item->str == MMC_CALLBACK) {
      row->callback = true;
    } else if (item->str != nullptr) {
      row->text = item->str;
    }
  }
  if (item->mask & RDI_IMAGE) row->image = item->nImage;
  if (item->mask & RDI_PARAM) row->lparam = item->lParam;
  if (item->mask & RDI_STATE) row->state = item->nState;
  item->itemID = row->id;
  auto at = view_->rows.end();
  // An index inside the list puts the row before the one now there: index 1 in A, B gives A, new,
  // B. Without RDI_INDEX, or with an index out of range, the row goes to the end; the view's sort
  // order is not applied here.
  if ((item->mask & RDI_INDEX) && item->nIndex >= 0 && std::size_t(item->nIndex) < view_->rows.size()) {
    at = view_->rows.begin() + item->nIndex;
  }
  view_->rows.insert(at, std::move(row));
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::DeleteItem(HRESULTITEM item, int) {
  if (s == nullptr) return E_UNEXPECTED;
  auto at = std::find_if(view_->rows.begin(), view_->rows.end(),
                         [&](const std::unique_ptr<Row>& r) { return r->id == item && r->owner == this; });
  if (at == view_->rows.end()) return E_INVALIDARG;
  // The selection holds ids, so the id must leave it together with the row; otherwise the view
  // would count a row that is gone as selected.
  std::erase(view_->selection, item);
  view_->rows.erase(at);
  s->Changed();
  return S_OK;
}

// Looks through this component's rows in list order, so the first wins when several share a value.
// No match is S_FALSE with id 0, not an error.
HRESULT ViewComponent::FindItemByLParam(LPARAM lparam, HRESULTITEM* item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  for (const auto& row : view_->rows) {
    if (row->owner == this && row->lparam == lparam) {
      *item = row->id;
      return S_OK;
    }
  }
  *item = 0;
  return S_FALSE;
}

HRESULT ViewComponent::DeleteAllRsltItems() {
  if (s == nullptr) return E_UNEXPECTED;
  std::erase_if(view_->rows, [&](const std::unique_ptr<Row>& r) {
    if (r->owner != this) return false;
    // The id is taken out of the selection while the row still exists. Rows of other components
    // are kept, and so is their part of the selection.
    std::erase(view_->selection, r->id);
    return true;
  });
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::SetItem(LPRESULTDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  Row* row = s->RowById(view_, item->itemID);
  if (row == nullptr || row->owner != this) return E_INVALIDARG;
  // Only the first column's text is stored in the row. A string for another column is passed over
  // without an error, and the other masked fields are still applied.
  if ((item->mask & RDI_STR) && item->nCol == 0) {
    row->callback = item->str == MMC_CALLBACK;
    row->text = (item->str != nullptr && !row->callback) ? item->str : u"";
  }
  if (item->mask & RDI_IMAGE) row->image = item->nImage;
  if (item->mask & RDI_PARAM) row->lparam = item->lParam;
  if (item->mask & RDI_STATE) row->state = item->nState;
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::GetItem(LPRESULTDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  Row* row = nullptr;
  // A nonzero id decides; the index counts only when the id is 0. The id of the row found is
  // written back, so a caller can turn an index into an id this way. Rows of other components can
  // be read too.
  if (item->itemID != 0) {
    row = s->RowById(view_, item->itemID);
  } else if (item->nIndex >= 0 && std::size_t(item->nIndex) < view_->rows.size()) {
    row = view_->rows[item->nIndex].get();
  }
  if (row == nullptr) return E_INVALIDARG;
  item->itemID = row->id;
  item->bScopeItem = row->scope_item;
  if (item->mask & RDI_PARAM) item->lParam = row->lparam;
  if (item->mask & RDI_IMAGE) item->nImage = row->image;
  if (item->mask & RDI_STATE) {
    bool selected = std::find(view_->selection.begin(), view_->selection.end(), row->id) != view_->selection.end();
    // The view's `selection` is what counts for LVIS_SELECTED. The bit in the row's own state is
    // masked out first, so a stale one is not reported.
    item->nState = (row->state & ~LVIS_SELECTED) | (selected ? LVIS_SELECTED : 0);
  }
  if (item->mask & RDI_STR) item->str = row->callback ? MMC_CALLBACK : nullptr;
  return S_OK;
}

// Walks the rows from the one after `nIndex`: -1 starts at row 0, and passing back the returned
// index goes on from there. At the end `nIndex` is -1 again and the result S_FALSE.
HRESULT ViewComponent::GetNextItem(LPRESULTDATAITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (item == nullptr) return E_POINTER;
  for (std::size_t i = std::size_t(std::max(item->nIndex + 1, 0)); i < view_->rows.size(); ++i) {
    Row* row = view_->rows[i].get();
    bool selected = std::find(view_->selection.begin(), view_->selection.end(), row->id) != view_->selection.end();
    UINT state = (row->state & ~LVIS_SELECTED) | (selected ? LVIS_SELECTED : 0);
    // With RDI_STATE a row must have every bit asked for: LVIS_SELECTED | LVIS_FOCUSED skips a row
    // that is only selected. Without the flag each row matches.
    if ((item->mask & RDI_STATE) && (state & item->nState) != item->nState) continue;
    item->nIndex = int(i);
    item->itemID = row->id;
    item->lParam = row->lparam;
    item->bScopeItem = row->scope_item;
    // `nState` held the filter on entry and now holds the row's whole state, so a caller that
    // loops must set the filter again before the next call.
    item->nState = state;
    return S_OK;
  }
  item->nIndex = -1;
  return S_FALSE;
}

HRESULT ViewComponent::ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) {
  if (s == nullptr) return E_UNEXPECTED;
  // The id goes before the index, as in GetItem; an unknown id fails and does not fall back to the
  // index.
  Row* row = item != 0 ? s->RowById(view_, item)
                       : (index >= 0 && std::size_t(index) < view_->rows.size() ? view_->rows[index].get() : nullptr);
  if (row == nullptr) return E_INVALIDARG;
  // Bits are added first and removed after, so a bit named in both ends up clear.
  row->state = (row->state | add) & ~remove;
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::ModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove) {
  if (s == nullptr) return E_UNEXPECTED;
  // As with row states, removal comes last and wins over addition.
  view_->style = (view_->style | add) & ~DWORD(remove);
  return S_OK;
}

// Any mode is accepted and none is stored, since GetViewMode answers report view whatever was
// asked for.
HRESULT ViewComponent::SetViewMode(LONG) { return s == nullptr ? E_UNEXPECTED : S_OK; }
HRESULT ViewComponent::GetViewMode(LONG* mode) {
  if (s == nullptr) return E_UNEXPECTED;
  if (mode == nullptr) return E_POINTER;
  *mode = 1;  // report
  return S_OK;
}

// Changes no data: it checks that the row exists and asks for a refresh, so that text the snap-in
// supplies by callback can be fetched anew.
HRESULT ViewComponent::UpdateItem(HRESULTITEM item) {
  if (s == nullptr) return E_UNEXPECTED;
  if (s->RowById(view_, item) == nullptr) return E_INVALIDARG;
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::Sort(int column, DWORD options, LPARAM) {
  if (s == nullptr) return E_UNEXPECTED;
  if (column < 0) return E_INVALIDARG;
  s->SortRows(view_, column, options);
  return S_OK;
}

HRESULT ViewComponent::SetDescBarText(LPOLESTR) { return s == nullptr ? E_UNEXPECTED : S_OK; }
// A count serves lists whose rows are not stored. Here every row is held in the view, so the
// snap-in is told that this is not available.
HRESULT ViewComponent::SetItemCount(int, DWORD) { return s == nullptr ? E_UNEXPECTED : E_NOTIMPL; }

// Header.
HRESULT ViewComponent::InsertColumn(int column, LPCWSTR title, int format, int width) {
  if (s == nullptr) return E_UNEXPECTED;
  // The column may be at most the current count, which appends. Columns are therefore added
  // without gaps: in an empty header the first one must be 0.
  if (column < 0 || std::size_t(column) > view_->columns.size()) return E_INVALIDARG;
  view_->columns.insert(view_->columns.begin() + column,
                        ColumnInfo{title != nullptr ? title : u"", format, width < 0 ? 100 : width});
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::DeleteColumn(int column) {
  if (s == nullptr) return E_UNEXPECTED;
  if (column < 0 || std::size_t(column) >= view_->columns.size()) return E_INVALIDARG;
  view_->columns.erase(view_->columns.begin() + column);
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::SetColumnText(int column, LPCWSTR title) {
  if (s == nullptr) return E_UNEXPECTED;
  if (column < 0 || std::size_t(column) >= view_->columns.size()) return E_INVALIDARG;
  view_->columns[column].title = title != nullptr ? title : u"";
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::GetColumnText(int column, LPOLESTR* title) {
  if (s == nullptr) return E_UNEXPECTED;
  if (title == nullptr) return E_POINTER;
  if (column < 0 || std::size_t(column) >= view_->columns.size()) return E_INVALIDARG;
  const std::u16string& text = view_->columns[column].title;
  // The caller gets its own copy and frees it with CoTaskMemFree, so it stays valid when the title
  // changes. The extra character is the terminator: "Name" takes 5 characters, 10 bytes.
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *title = copy;
  return S_OK;
}

HRESULT ViewComponent::SetColumnWidth(int column, int width) {
  if (s == nullptr) return E_UNEXPECTED;
  if (column < 0 || std::size_t(column) >= view_->columns.size() || width < 0) return E_INVALIDARG;
  view_->columns[column].width = width;
  s->Changed();
  return S_OK;
}

HRESULT ViewComponent::GetColumnWidth(int column, int* width) {
  if (s == nullptr) return E_UNEXPECTED;
  if (width == nullptr) return E_POINTER;
  if (column < 0 || std::size_t(column) >= view_->columns.size()) return E_INVALIDARG;
  *width = view_->columns[column].width;
  return S_OK;
}

// Control bar.
HRESULT ViewComponent::Create(MMC_CONTROL_TYPE type, LPEXTENDCONTROLBAR extension, LPUNKNOWN* control) {
  if (s == nullptr) return E_UNEXPECTED;
  if (control == nullptr || extension == nullptr) return E_POINTER;
  if (type != TOOLBAR) return E_NOTIMPL;
  auto* toolbar = new ToolbarObject(s, extension);
  view_->toolbars.push_back(toolbar);
  // There are two holders: the reference from `new` goes to the caller through `control`, and this
  // one keeps the toolbar alive in the view's list after the snap-in lets go of its own.
  toolbar->AddRef();  // the view's reference
  *control = static_cast<IToolbar*>(toolbar);
  return S_OK;
}

HRESULT ViewComponent::Attach(MMC_CONTROL_TYPE type, LPUNKNOWN control) {
  if (s == nullptr) return E_UNEXPECTED;
  if (type != TOOLBAR || control == nullptr) return E_INVALIDARG;
  for (ToolbarObject* toolbar : view_->toolbars) {
    // The comparison casts through IToolbar because Create handed out that pointer; another base
    // could have a different address. A toolbar made for another view is not in this list and is
    // refused.
    if (static_cast<IUnknown*>(static_cast<IToolbar*>(toolbar)) == control) {
      toolbar->attached = true;
      s->Changed();
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

// Only the flag is cleared. The toolbar stays in the view's list with its buttons and reference,
// so the snap-in can attach it again without building it anew.
HRESULT ViewComponent::Detach(LPUNKNOWN control) {
  if (s == nullptr) return E_UNEXPECTED;
  for (ToolbarObject* toolbar : view_->toolbars) {
    if (static_cast<IUnknown*>(static_cast<IToolbar*>(toolbar)) == control) {
      toolbar->attached = false;
      s->Changed();
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

}  // namespace zhk::console
