// The snap-in interfaces of the management console: what a snap-in implements (IComponentData for the
// snap-in, IComponent for each console view, the Extend* interfaces for menus, pages and toolbars,
// ISnapinAbout for the Add Snap-in dialog) and what the console hands it (IConsole with the name space,
// result pane, header, image lists, verbs, control bar and sheet provider), with their records,
// notifications and flags.
//
// Interfaces are abstract classes in the platform's slot order (com/interfaces.h). Every call runs on
// the console's GUI thread. Text a snap-in returns in task memory (ISnapinAbout) is freed by the console
// with CoTaskMemFree; text a snap-in returns through GetDisplayInfo stays the snap-in's.
#pragma once

#include "com/interfaces.h"
#include "console/api/dataobj.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/win/winuser.h"

using MMC_COOKIE = LONG_PTR;
using HSCOPEITEM = LONG_PTR;
using HRESULTITEM = LONG_PTR;

// The cookie of the static root a snap-in owns, and the cookie of a data object for the items
// selected in a multi-selection result pane.
constexpr MMC_COOKIE MMC_MULTI_SELECT_COOKIE = -2;
// The text of an item that the console asks the snap-in for through GetDisplayInfo.
inline LPOLESTR const MMC_CALLBACK = reinterpret_cast<LPOLESTR>(-1);

// Where a data object comes from.
enum DATA_OBJECT_TYPES : DWORD {
  CCT_SCOPE = 0x8000,
  CCT_RESULT = 0x8001,
  CCT_SNAPIN_MANAGER = 0x8002,
  CCT_UNINITIALIZED = 0xFFFF,
};

// Notifications (IComponentData::Notify, IComponent::Notify, IExtendControlbar::ControlbarNotify).
// The values are part of the interface: snap-ins and the console compare them.
enum MMC_NOTIFY_TYPE : DWORD {
  MMCN_ACTIVATE = 0x8001,         // arg: TRUE when the view became active
  MMCN_ADD_IMAGES = 0x8002,       // arg: the result pane's IImageList; param: the scope item shown
  MMCN_BTN_CLICK = 0x8003,        // control bar: arg the data object, param the command id
  MMCN_CLICK = 0x8004,
  MMCN_COLUMN_CLICK = 0x8005,     // arg: column; param: sort options (RSI_DESCENDING)
  MMCN_CONTEXTMENU = 0x8006,
  MMCN_CUTORMOVE = 0x8007,
  MMCN_DBLCLICK = 0x8008,
  MMCN_DELETE = 0x8009,           // the data object of the item to delete
  MMCN_DESELECT_ALL = 0x800A,
  MMCN_EXPAND = 0x800B,           // arg: TRUE expanding; param: the HSCOPEITEM
  MMCN_HELP = 0x800C,
  MMCN_MENU_BTNCLICK = 0x800D,
  MMCN_MINIMIZED = 0x800E,
  MMCN_PASTE = 0x800F,
  MMCN_PROPERTY_CHANGE = 0x8010,  // no data object; arg: TRUE for a scope item; param: the page's value
  MMCN_QUERY_PASTE = 0x8011,
  MMCN_REFRESH = 0x8012,          // the data object of the item to refresh
  MMCN_REMOVE_CHILDREN = 0x8013,  // arg: the HSCOPEITEM whose children go
  MMCN_RENAME = 0x8014,
  MMCN_SELECT = 0x8015,           // arg: low word TRUE for a scope item, high word TRUE when selected
  MMCN_SHOW = 0x8016,             // arg: TRUE selecting; param: the HSCOPEITEM
  MMCN_VIEW_CHANGE = 0x8017,      // arg: UpdateAllViews's data; param: its hint
  MMCN_SNAPINHELP = 0x8018,
  MMCN_CONTEXTHELP = 0x8019,      // the data object of the selected item
  MMCN_INITOCX = 0x801A,
};

// ---- scope items ----
constexpr DWORD SDI_STR = 0x00002;
constexpr DWORD SDI_IMAGE = 0x00004;
constexpr DWORD SDI_OPENIMAGE = 0x00008;
constexpr DWORD SDI_STATE = 0x00010;
constexpr DWORD SDI_PARAM = 0x00020;
constexpr DWORD SDI_CHILDREN = 0x00040;
// How relativeID is read: the parent (none of these), or a sibling to insert after or before, or
// the first child of the parent.
constexpr DWORD SDI_PARENT = 0x00000000;
constexpr DWORD SDI_PREVIOUS = 0x10000000;
constexpr DWORD SDI_NEXT = 0x20000000;
constexpr DWORD SDI_FIRST = 0x08000000;

struct SCOPEDATAITEM {
  DWORD mask;
  LPOLESTR displayname;  // MMC_CALLBACK: asked through IComponentData::GetDisplayInfo
  int nImage;
  int nOpenImage;
  UINT nState;
  int cChildren;
  LPARAM lParam;          // the snap-in's cookie
  HSCOPEITEM relativeID;  // the parent (or sibling, see SDI_PREVIOUS / SDI_NEXT)
  HSCOPEITEM ID;          // filled by InsertItem
};
using LPSCOPEDATAITEM = SCOPEDATAITEM*;

// ---- result items ----
constexpr DWORD RDI_STR = 0x0002;
constexpr DWORD RDI_IMAGE = 0x0004;
constexpr DWORD RDI_STATE = 0x0008;
constexpr DWORD RDI_PARAM = 0x0010;
constexpr DWORD RDI_INDEX = 0x0020;
constexpr DWORD RDI_INDENT = 0x0040;

struct RESULTDATAITEM {
  DWORD mask;
  BOOL bScopeItem;
  HRESULTITEM itemID;
  int nIndex;
  int nCol;
  LPOLESTR str;  // MMC_CALLBACK: asked through IComponent::GetDisplayInfo
  int nImage;
  UINT nState;
  LPARAM lParam;
  int iIndent;
};
using LPRESULTDATAITEM = RESULTDATAITEM*;

// Sort options of IResultData::Sort and MMCN_COLUMN_CLICK.
constexpr DWORD RSI_DESCENDING = 0x0001;
constexpr DWORD RSI_NOSORTICON = 0x0002;

// Result view styles (ModifyViewStyle).
enum MMC_RESULT_VIEW_STYLE : DWORD {
  MMC_SINGLESEL = 0x0001,
  MMC_SHOWSELALWAYS = 0x0002,
  MMC_NOSORTHEADER = 0x0004,
};

// View options of IComponent::GetResultViewType.
constexpr LONG MMC_VIEW_OPTIONS_NONE = 0x0000;
constexpr LONG MMC_VIEW_OPTIONS_NOLISTVIEWS = 0x0001;
constexpr LONG MMC_VIEW_OPTIONS_MULTISELECT = 0x0002;

// ---- verbs ----
enum MMC_CONSOLE_VERB : DWORD {
  MMC_VERB_NONE = 0x0000,
  MMC_VERB_OPEN = 0x8000,
  MMC_VERB_COPY = 0x8001,
  MMC_VERB_PASTE = 0x8002,
  MMC_VERB_DELETE = 0x8003,
  MMC_VERB_PROPERTIES = 0x8004,
  MMC_VERB_RENAME = 0x8005,
  MMC_VERB_REFRESH = 0x8006,
  MMC_VERB_PRINT = 0x8007,
};

enum MMC_BUTTON_STATE : DWORD {
  ENABLED = 0x01,
  CHECKED = 0x02,
  HIDDEN = 0x04,
  INDETERMINATE = 0x08,
  BUTTONPRESSED = 0x10,
};

// ---- control bars and toolbars ----
enum MMC_CONTROL_TYPE : DWORD {
  TOOLBAR = 0,
  MENUBUTTON = 1,
  COMBOBOXBAR = 2,
};

struct MMCBUTTON {
  int nBitmap;
  int idCommand;
  BYTE fsState;  // TBSTATE_*
  BYTE fsType;   // TBSTYLE_BUTTON, TBSTYLE_SEP
  LPOLESTR lpButtonText;
  LPOLESTR lpTooltipText;
};
using LPMMCBUTTON = MMCBUTTON*;

// ---- context menus ----
constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_TOP = LONG(0xA0000000);
constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_NEW = LONG(0xA0000001);
constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_TASK = LONG(0xA0000002);
constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_VIEW = LONG(0xA0000003);
constexpr LONG CCM_INSERTIONPOINTID_3RDPARTY_NEW = LONG(0x90000001);
constexpr LONG CCM_INSERTIONPOINTID_3RDPARTY_TASK = LONG(0x90000002);
// The points a snap-in may add to (the flags IExtendContextMenu::AddMenuItems gets).
constexpr LONG CCM_INSERTIONALLOWED_TOP = 0x1;
constexpr LONG CCM_INSERTIONALLOWED_NEW = 0x2;
constexpr LONG CCM_INSERTIONALLOWED_TASK = 0x4;
constexpr LONG CCM_INSERTIONALLOWED_VIEW = 0x8;
// fSpecialFlags.
constexpr LONG CCM_SPECIAL_SEPARATOR = 0x1;
constexpr LONG CCM_SPECIAL_SUBMENU = 0x2;
constexpr LONG CCM_SPECIAL_DEFAULT_ITEM = 0x4;
constexpr LONG CCM_SPECIAL_INSERTION_POINT = 0x8;
// fFlags (as on a menu).
constexpr LONG MF_STRING = 0x0000;
constexpr LONG MF_GRAYED = 0x0001;
constexpr LONG MF_DISABLED = 0x0002;
constexpr LONG MF_CHECKED = 0x0008;
constexpr LONG MF_POPUP = 0x0010;
constexpr LONG MF_SEPARATOR = 0x0800;

struct CONTEXTMENUITEM {
  LPWSTR strName;
  LPWSTR strStatusBarText;
  LONG lCommandID;         // for MF_POPUP: the insertion point its items name
  LONG lInsertionPointID;  // CCM_INSERTIONPOINTID_* or an earlier popup's command id
  LONG fFlags;
  LONG fSpecialFlags;
};

// ---- property sheets ----
constexpr DWORD MMC_PSO_NOAPPLYNOW = 0x1;
constexpr DWORD MMC_PSO_HASHELP = 0x2;
constexpr DWORD MMC_PSO_NEWWIZARDTYPE = 0x4;

// ---- multi-selection ----
// "CCF_OBJECT_TYPES_IN_MULTI_SELECT": the node types of the selected items of one snap-in.
struct SMMCObjectTypes {
  DWORD count;
  GUID guid[1];  // count entries
};
static_assert(sizeof(SMMCObjectTypes) == 20);
// "CCF_MULTI_SELECT_SNAPINS": the data objects of the snap-ins that own selected items.
struct SMMCDataObjects {
  DWORD count;
  IDataObject* lpDataObject[1];  // count entries
};

// Clipboard-format names the console asks of (and hands to) snap-ins' data objects.
inline constexpr const WCHAR* CCF_NODETYPE = u"CCF_NODETYPE";
inline constexpr const WCHAR* CCF_SZNODETYPE = u"CCF_SZNODETYPE";
inline constexpr const WCHAR* CCF_DISPLAY_NAME = u"CCF_DISPLAY_NAME";
inline constexpr const WCHAR* CCF_SNAPIN_CLASSID = u"CCF_SNAPIN_CLASSID";
inline constexpr const WCHAR* CCF_MULTI_SELECT_SNAPINS = u"CCF_MULTI_SELECT_SNAPINS";
inline constexpr const WCHAR* CCF_OBJECT_TYPES_IN_MULTI_SELECT = u"CCF_OBJECT_TYPES_IN_MULTI_SELECT";

// ---- interface identifiers ----
inline constexpr IID IID_IComponentData = {0x955AB28A, 0x5218, 0x11D0, {0xA9, 0x85, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x65}};
inline constexpr IID IID_IComponent = {0x43136EB2, 0xD36C, 0x11CF, {0xAD, 0xBC, 0x00, 0xAA, 0x00, 0xA8, 0x00, 0x33}};
inline constexpr IID IID_IConsole = {0x43136EB1, 0xD36C, 0x11CF, {0xAD, 0xBC, 0x00, 0xAA, 0x00, 0xA8, 0x00, 0x33}};
inline constexpr IID IID_IConsoleNameSpace = {0xBEDEB620, 0xF24D, 0x11CF, {0x8A, 0xFC, 0x00, 0xAA, 0x00, 0x3C, 0xA9, 0xF6}};
inline constexpr IID IID_IResultData = {0x31DA5FA0, 0xE0EB, 0x11CF, {0x9F, 0x21, 0x00, 0xAA, 0x00, 0x3C, 0xA9, 0xF6}};
inline constexpr IID IID_IHeaderCtrl = {0x43136EB3, 0xD36C, 0x11CF, {0xAD, 0xBC, 0x00, 0xAA, 0x00, 0xA8, 0x00, 0x33}};
inline constexpr IID IID_IImageList = {0x43136EB8, 0xD36C, 0x11CF, {0xAD, 0xBC, 0x00, 0xAA, 0x00, 0xA8, 0x00, 0x33}};
inline constexpr IID IID_IConsoleVerb = {0xE49F7A60, 0x74AF, 0x11D0, {0xA2, 0x86, 0x00, 0xC0, 0x4F, 0xD8, 0xFE, 0x93}};
inline constexpr IID IID_IControlbar = {0x69FB811E, 0x6C1C, 0x11D0, {0xA2, 0xCB, 0x00, 0xC0, 0x4F, 0xD9, 0x09, 0xDD}};
inline constexpr IID IID_IToolbar = {0x43136EB9, 0xD36C, 0x11CF, {0xAD, 0xBC, 0x00, 0xAA, 0x00, 0xA8, 0x00, 0x33}};
inline constexpr IID IID_IExtendControlbar = {0x49506520, 0x6F40, 0x11D0, {0xA9, 0x8B, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x65}};
inline constexpr IID IID_IExtendContextMenu = {0x4F3B7A4F, 0xCFAC, 0x11CF, {0xB8, 0xE3, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xB0}};
inline constexpr IID IID_IContextMenuCallback = {0x43136EB7, 0xD36C, 0x11CF, {0xAD, 0xBC, 0x00, 0xAA, 0x00, 0xA8, 0x00, 0x33}};
inline constexpr IID IID_IExtendPropertySheet = {0x85DE64DC, 0xEF21, 0x11CF, {0xA2, 0x85, 0x00, 0xC0, 0x4F, 0xD8, 0xDB, 0xE6}};
inline constexpr IID IID_IPropertySheetProvider = {0x85DE64DE, 0xEF21, 0x11CF, {0xA2, 0x85, 0x00, 0xC0, 0x4F, 0xD8, 0xDB, 0xE6}};
inline constexpr IID IID_ISnapinAbout = {0x1245208C, 0xA151, 0x11D0, {0xA7, 0xD7, 0x00, 0xC0, 0x4F, 0xD9, 0x09, 0xDD}};

struct IComponent;
struct IConsole;
struct IHeaderCtrl;
struct IToolbar;
struct IImageList;
struct IConsoleVerb;
struct IControlbar;
struct IExtendControlbar;
struct IContextMenuCallback;
using LPCOMPONENT = IComponent*;
using LPCONSOLE = IConsole*;
using LPHEADERCTRL = IHeaderCtrl*;
using LPTOOLBAR = IToolbar*;
using LPIMAGELIST = IImageList*;
using LPCONSOLEVERB = IConsoleVerb*;
using LPCONTROLBAR = IControlbar*;
using LPEXTENDCONTROLBAR = IExtendControlbar*;
using LPCONTEXTMENUCALLBACK = IContextMenuCallback*;

// Slots 3-9: the snap-in.
struct IComponentData : IUnknown {
  static constexpr const IID& kIid = IID_IComponentData;
  // `console` answers IConsole, IConsoleNameSpace and IPropertySheetProvider.
  virtual HRESULT Initialize(LPUNKNOWN console) = 0;
  virtual HRESULT CreateComponent(LPCOMPONENT* component) = 0;
  virtual HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;
  virtual HRESULT Destroy() = 0;
  virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) = 0;
  virtual HRESULT GetDisplayInfo(SCOPEDATAITEM* item) = 0;
  virtual HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) = 0;

 protected:
  ~IComponentData() = default;
};
using LPCOMPONENTDATA = IComponentData*;

// Slots 3-9: the snap-in in one view.
struct IComponent : IUnknown {
  static constexpr const IID& kIid = IID_IComponent;
  // `console` answers IConsole, IResultData, IHeaderCtrl (and the control bar through IExtendControlbar).
  virtual HRESULT Initialize(LPCONSOLE console) = 0;
  virtual HRESULT Notify(LPDATAOBJECT object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;
  virtual HRESULT Destroy(MMC_COOKIE cookie) = 0;
  virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) = 0;
  // S_FALSE (and no view type) asks for the standard report list; *options MMC_VIEW_OPTIONS_*.
  virtual HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* view_type, LONG* options) = 0;
  virtual HRESULT GetDisplayInfo(RESULTDATAITEM* item) = 0;
  virtual HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) = 0;

 protected:
  ~IComponent() = default;
};

// Slots 3-14: the console, as one snap-in (or one snap-in in one view) sees it.
struct IConsole : IUnknown {
  static constexpr const IID& kIid = IID_IConsole;
  virtual HRESULT SetHeader(LPHEADERCTRL header) = 0;
  virtual HRESULT SetToolbar(LPTOOLBAR toolbar) = 0;
  virtual HRESULT QueryResultView(LPUNKNOWN* view) = 0;
  virtual HRESULT QueryScopeImageList(LPIMAGELIST* list) = 0;
  virtual HRESULT QueryResultImageList(LPIMAGELIST* list) = 0;
  // MMCN_VIEW_CHANGE (arg `data`, param `hint`) to the snap-in's component in every view.
  virtual HRESULT UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) = 0;
  virtual HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) = 0;
  virtual HRESULT QueryConsoleVerb(LPCONSOLEVERB* verbs) = 0;
  virtual HRESULT SelectScopeItem(HSCOPEITEM item) = 0;
  virtual HRESULT GetMainWindow(HWND* window) = 0;
  virtual HRESULT NewWindow(HSCOPEITEM item, DWORD options) = 0;

 protected:
  ~IConsole() = default;
};

// Slots 3-9: the scope tree.
struct IConsoleNameSpace : IUnknown {
  static constexpr const IID& kIid = IID_IConsoleNameSpace;
  virtual HRESULT InsertItem(LPSCOPEDATAITEM item) = 0;
  // Deletes the item's children, and the item itself when `delete_this` is TRUE.
  virtual HRESULT DeleteItem(HSCOPEITEM item, LONG delete_this) = 0;
  virtual HRESULT SetItem(LPSCOPEDATAITEM item) = 0;
  virtual HRESULT GetItem(LPSCOPEDATAITEM item) = 0;
  // S_OK with the first child (0 and cookie 0 when there is none).
  virtual HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) = 0;
  virtual HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) = 0;
  virtual HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) = 0;

 protected:
  ~IConsoleNameSpace() = default;
};

// Slots 3-17: the result list of one view.
struct IResultData : IUnknown {
  static constexpr const IID& kIid = IID_IResultData;
  virtual HRESULT InsertItem(LPRESULTDATAITEM item) = 0;
  virtual HRESULT DeleteItem(HRESULTITEM item, int column) = 0;
  virtual HRESULT FindItemByLParam(LPARAM lparam, HRESULTITEM* item) = 0;
  virtual HRESULT DeleteAllRsltItems() = 0;
  virtual HRESULT SetItem(LPRESULTDATAITEM item) = 0;
  virtual HRESULT GetItem(LPRESULTDATAITEM item) = 0;
  // With RDI_STATE: the next item after nIndex (-1: from the start) whose state has all of nState.
  // S_FALSE when there is none.
  virtual HRESULT GetNextItem(LPRESULTDATAITEM item) = 0;
  virtual HRESULT ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) = 0;
  virtual HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove) = 0;
  virtual HRESULT SetViewMode(LONG mode) = 0;
  virtual HRESULT GetViewMode(LONG* mode) = 0;
  virtual HRESULT UpdateItem(HRESULTITEM item) = 0;
  // Sorts by the text of `column` as the console compares texts (without case).
  virtual HRESULT Sort(int column, DWORD options, LPARAM user) = 0;
  virtual HRESULT SetDescBarText(LPOLESTR text) = 0;
  virtual HRESULT SetItemCount(int count, DWORD options) = 0;

 protected:
  ~IResultData() = default;
};

// Slots 3-8: the columns of one view's result list.
struct IHeaderCtrl : IUnknown {
  static constexpr const IID& kIid = IID_IHeaderCtrl;
  virtual HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) = 0;
  virtual HRESULT DeleteColumn(int column) = 0;
  virtual HRESULT SetColumnText(int column, LPCWSTR title) = 0;
  virtual HRESULT GetColumnText(int column, LPOLESTR* title) = 0;
  virtual HRESULT SetColumnWidth(int column, int width) = 0;
  virtual HRESULT GetColumnWidth(int column, int* width) = 0;

 protected:
  ~IHeaderCtrl() = default;
};

// Slots 3-4: a scope or result image list. Bitmap and icon handles travel as LONG_PTR.
struct IImageList : IUnknown {
  static constexpr const IID& kIid = IID_IImageList;
  virtual HRESULT ImageListSetIcon(LONG_PTR* icon, LONG index) = 0;
  // Images cut from a strip of 16-pixel-high (small) and 32-pixel-high (large) pictures, from
  // `start` on; `mask` is the transparent colour.
  virtual HRESULT ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) = 0;

 protected:
  ~IImageList() = default;
};

// Slots 3-6.
struct IConsoleVerb : IUnknown {
  static constexpr const IID& kIid = IID_IConsoleVerb;
  virtual HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* set) = 0;
  virtual HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL set) = 0;
  virtual HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) = 0;
  virtual HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) = 0;

 protected:
  ~IConsoleVerb() = default;
};

// Slots 3-5: a view's control bar, as one snap-in sees it.
struct IControlbar : IUnknown {
  static constexpr const IID& kIid = IID_IControlbar;
  // A new control (TOOLBAR: an IToolbar) owned by `extension`, which gets its notifications.
  virtual HRESULT Create(MMC_CONTROL_TYPE type, LPEXTENDCONTROLBAR extension, LPUNKNOWN* control) = 0;
  // Shows the control in the view.
  virtual HRESULT Attach(MMC_CONTROL_TYPE type, LPUNKNOWN control) = 0;
  virtual HRESULT Detach(LPUNKNOWN control) = 0;

 protected:
  ~IControlbar() = default;
};

// Slots 3-8.
struct IToolbar : IUnknown {
  static constexpr const IID& kIid = IID_IToolbar;
  virtual HRESULT AddBitmap(int count, HBITMAP bitmap, int width, int height, COLORREF mask) = 0;
  virtual HRESULT AddButtons(int count, LPMMCBUTTON buttons) = 0;
  virtual HRESULT InsertButton(int index, LPMMCBUTTON button) = 0;
  virtual HRESULT DeleteButton(int index) = 0;
  virtual HRESULT GetButtonState(int command, MMC_BUTTON_STATE state, BOOL* set) = 0;
  virtual HRESULT SetButtonState(int command, MMC_BUTTON_STATE state, BOOL set) = 0;

 protected:
  ~IToolbar() = default;
};

// Slots 3-4: a snap-in (or extension) with toolbars.
struct IExtendControlbar : IUnknown {
  static constexpr const IID& kIid = IID_IExtendControlbar;
  // Given when the view starts (NULL when it ends).
  virtual HRESULT SetControlbar(LPCONTROLBAR bar) = 0;
  // MMCN_SELECT (arg as for IComponent, param the data object) and MMCN_BTN_CLICK.
  virtual HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;

 protected:
  ~IExtendControlbar() = default;
};

// Slot 3.
struct IContextMenuCallback : IUnknown {
  static constexpr const IID& kIid = IID_IContextMenuCallback;
  virtual HRESULT AddItem(CONTEXTMENUITEM* item) = 0;

 protected:
  ~IContextMenuCallback() = default;
};

// Slots 3-4.
struct IExtendContextMenu : IUnknown {
  static constexpr const IID& kIid = IID_IExtendContextMenu;
  // `allowed` (in and out): CCM_INSERTIONALLOWED_* flags.
  virtual HRESULT AddMenuItems(LPDATAOBJECT object, LPCONTEXTMENUCALLBACK callback, LONG* allowed) = 0;
  virtual HRESULT Command(LONG command, LPDATAOBJECT object) = 0;

 protected:
  ~IExtendContextMenu() = default;
};

// Slots 3-4.
struct IExtendPropertySheet : IUnknown {
  static constexpr const IID& kIid = IID_IExtendPropertySheet;
  virtual HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) = 0;
  // S_OK when the object has pages.
  virtual HRESULT QueryPagesFor(LPDATAOBJECT object) = 0;

 protected:
  ~IExtendPropertySheet() = default;
};

// Slots 3-7: a sheet the snap-in asks the console for (a wizard, or properties of an item).
struct IPropertySheetProvider : IUnknown {
  static constexpr const IID& kIid = IID_IPropertySheetProvider;
  // `type` TRUE: a property sheet, FALSE: a wizard. `options` MMC_PSO_*.
  virtual HRESULT CreatePropertySheet(LPCWSTR title, BOOLEAN type, MMC_COOKIE cookie, LPDATAOBJECT object,
                                      DWORD options) = 0;
  // S_OK (and the sheet brought forward) when a sheet of the cookie is open.
  virtual HRESULT FindPropertySheet(MMC_COOKIE cookie, LPCOMPONENT component, LPDATAOBJECT object) = 0;
  // The pages of `primary` (an IExtendPropertySheet) for the sheet's data object.
  virtual HRESULT AddPrimaryPages(LPUNKNOWN primary, BOOL create_handle, HWND notify_window, BOOL scope_pane) = 0;
  // The pages of the extensions registered for the data object's node type.
  virtual HRESULT AddExtensionPages() = 0;
  // Shows the sheet at `page` over `window`, modally; the sheet is gone when Show returns.
  virtual HRESULT Show(LONG_PTR window, int page) = 0;

 protected:
  ~IPropertySheetProvider() = default;
};
using LPPROPERTYSHEETPROVIDER = IPropertySheetProvider*;

// Slots 3-7.
struct ISnapinAbout : IUnknown {
  static constexpr const IID& kIid = IID_ISnapinAbout;
  virtual HRESULT GetSnapinDescription(LPOLESTR* text) = 0;
  virtual HRESULT GetProvider(LPOLESTR* text) = 0;
  virtual HRESULT GetSnapinVersion(LPOLESTR* text) = 0;
  virtual HRESULT GetSnapinImage(HICON* icon) = 0;
  virtual HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* small_open, HBITMAP* large, COLORREF* mask) = 0;

 protected:
  ~ISnapinAbout() = default;
};
