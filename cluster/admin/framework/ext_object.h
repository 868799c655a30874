// The extension framework of the cluster administrator's extensions: the COM object CExtObject that
// the host creates by class id, its registration, and the exports each extension module generates
// from its table (ZHK_CLUADMEX_EXPORTS).
//
// An extension module links this static library; it is built with hidden visibility, so every module
// keeps its own copy (its table, its resource handle, its pages) however many the host loads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cluster/api/clusapi.h"
#include "com/comptr.h"
#include "com/objbase.h"
#include "com/server.h"
#include "ui/cluadmin/cluadmex.h"

class CBasePropertyPage;
class CExtObject;

using PageFactory = CBasePropertyPage* (*)();

// What one extension module is, fixed at build time.
struct CluAdmExTable {
  const char16_t* types;                    // resource-type names, each terminated, the list doubly
  const PageFactory* const* property_pages;  // per type index: page classes, ended by nullptr
  const PageFactory* const* wizard_pages;    // the same for the New Resource wizard
  CLSID clsid;
  const char16_t* prog_id;            // also the version-independent ProgID
  const char16_t* description;        // string 31100 of the module
  const char16_t* threading_model;    // "Apartment", "both"
  const char16_t* help_file;          // the module's help file names
  const char16_t* help_popups;
  void (*register_resources)(HINSTANCE module);  // the module's dialog templates and strings
};

// Defined by each extension module (ZHK_CLUADMEX_EXPORTS): its table and its resource handle, under
// which its dialog templates and strings are registered.
const CluAdmExTable& CluAdmExModuleTable();
HINSTANCE CluAdmExModuleInstance();

// String ids of the framework's texts, registered for each module.
constexpr UINT IDS_CLUADMEX_DESCRIPTION = 31100;
constexpr UINT IDS_REQUIRED_FIELD_EMPTY = 31101;  // "A value must be entered in the '%1' field."
constexpr UINT AFX_IDP_PARSE_INT_RANGE = 61714;   // "Please enter an integer between %1 and %2."
// Registers the module's resources once: its own (the table's register_resources), the description
// and the framework's texts.
void RegisterCluAdmExResources();

// The object data record: what the host shows, as read by the last ReadObjectInfo.
struct CObjData {
  std::u16string name;
  CLUADMEX_OBJECT_TYPE type = CLUADMEX_OT_NONE;
  HRESOURCE handle = nullptr;  // for a resource, its resource handle
  std::u16string type_name;    // for a resource, its type's name
};

// The text of `code` into `text` (256 characters of room): the system's message, else the message of
// "clusapi.dll", else of "ntdll.dll", else "Error 0x%08.8x". Line ends at the end are kept.
void FormatError(std::u16string* text, DWORD code);

class CExtObject final : public IWEExtendPropertySheet, public IWEExtendWizard, public ISupportErrorInfo {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  // How many CExtObjects of this module live (the module's count of live objects).
  static LONG LiveObjects();

  // IUnknown (the three interfaces share it).
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IWEExtendPropertySheet
  HRESULT CreatePropertySheetPages(IUnknown* data, IWCPropertySheetCallback* callback) override;
  // IWEExtendWizard
  HRESULT CreateWizardPages(IUnknown* data, IWCWizardCallback* callback) override;
  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // What the pages use.
  HRESULT ReadObjectInfo();  // again, from the host data kept
  IWCWizardCallback* WizardCallback() const { return wizard_callback_.get(); }
  BOOL BWizard() const { return wizard_ ? TRUE : FALSE; }
  HCLUSTER Hcluster() const { return cluster_; }
  LONG ObjectCount() const { return object_count_; }
  const CObjData* PodObjData() const { return obj_data_.get(); }
  int TypeIndex() const { return type_index_; }
  LCID Lcid() const { return lcid_; }
  HFONT Hfont() const { return font_; }
  HICON Hicon() const { return icon_; }
  size_t PageCount() const { return pages_.size(); }

 private:
  CExtObject();
  ~CExtObject();
  HRESULT CreatePages(IUnknown* data, IUnknown* callback, bool wizard);
  HRESULT ReadHostData(IUnknown* data);
  HRESULT ReadObjectInfo(IUnknown* data);
  void DeletePages();

  std::atomic<ULONG> refs_{1};
  zhk::com::ComPtr<IGetClusterDataInfo> data_;
  zhk::com::ComPtr<IWCWizardCallback> wizard_callback_;
  bool wizard_ = false;
  int type_index_ = -1;
  LCID lcid_ = 0;
  HFONT font_ = nullptr;
  HICON icon_ = nullptr;
  HCLUSTER cluster_ = nullptr;
  LONG object_count_ = 0;
  std::unique_ptr<CObjData> obj_data_;
  std::vector<CBasePropertyPage*> pages_;
};

// Registration. UpdateClassRegistration writes (or removes) the class's keys in the node registry:
// the ProgID with the description and "CLSID", and "CLSID\{id}" with the description, "ProgID",
// "VersionIndependentProgID" and "InprocServer32" (the module's path) with "ThreadingModel".
HRESULT UpdateClassRegistration(bool register_class);
// Enters the class id into "AdminExtensions" of the type's key in the cluster registry (once, compared
// without case), and removes every entry equal to it; 0 or the first failure.
DWORD AddAdminExtension(HCLUSTER cluster, const char16_t* type, const CLSID& clsid);
DWORD RemoveAdminExtension(HCLUSTER cluster, const char16_t* type, const CLSID& clsid);
// For each type of the table: "  NAME\n" on standard output, then Add or Remove; the last failure.
LONG RegisterCluAdminExtension(HCLUSTER cluster, bool add);

// The six exports of an extension module from its table. `table` is a CluAdmExTable.
#define ZHK_CLUADMEX_EXPORTS(table)                                                                         \
  namespace {                                                                                               \
  char zhk_cluadmex_module_anchor;                                                                          \
  }                                                                                                         \
  const CluAdmExTable& CluAdmExModuleTable() { return table; }                                              \
  HINSTANCE CluAdmExModuleInstance() { return reinterpret_cast<HINSTANCE>(&zhk_cluadmex_module_anchor); }   \
  ZHK_COM_EXPORT HRESULT DllCanUnloadNow() {                                                                \
    return CExtObject::LiveObjects() == 0 ? zhk::com::ModuleCanUnloadNow() : S_FALSE;                       \
  }                                                                                                         \
  ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {                   \
    const zhk::com::ClassEntry classes[] = {{table.clsid, &CExtObject::Create}};                            \
    return zhk::com::GetClassObject(classes, clsid, riid, object);                                          \
  }                                                                                                         \
  ZHK_COM_EXPORT HRESULT DllRegisterServer() { return UpdateClassRegistration(true); }                      \
  ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return UpdateClassRegistration(false); }                   \
  ZHK_COM_EXPORT LONG DllRegisterCluAdminExtension(HCLUSTER cluster) {                                      \
    return RegisterCluAdminExtension(cluster, true);                                                        \
  }                                                                                                         \
  ZHK_COM_EXPORT LONG DllUnregisterCluAdminExtension(HCLUSTER cluster) {                                    \
    return RegisterCluAdminExtension(cluster, false);                                                       \
  }
