/*
 * Serves a cluster administration host as a COM object that supplies property and wizard pages for
 * one resource. CreatePages reads the host's interfaces, finds the resource's type in the module
 * table, and runs that type's page factories, handing each finished page to the host's callback.
 * The object owns the pages and keeps the data they draw on, so it must outlive their use. The
 * rest writes registrations: the COM class on the machine, and its class id in the AdminExtensions
 * value of the resource types in the cluster.
 */
#include "ext_object.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/guid.h"
#include "base/strings.h"
#include "base_page.h"
#include "ui/resources/resources.h"
#include "win32/errors.h"
#include "win32/message.h"

namespace {

// Raised in the constructor and lowered in the destructor of CExtObject.
std::atomic<LONG> g_live_objects{0};

// A text read from the host in two calls: its length, then the text.
template <class F>
HRESULT ReadText(F&& call, std::u16string* out) {
  // The first call passes no buffer and may answer with success or with ERROR_MORE_DATA; both are
  // taken as having set the length.
  LONG cch = 0;
  HRESULT hr = call(nullptr, &cch);
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) return hr;
  // Bounds the host's figure before it becomes an allocation size and before cch + 1 is computed.
  if (cch < 0 || cch > 32767) return E_INVALIDARG;
  std::vector<WCHAR> buffer(size_t(cch) + 1, 0);
  LONG room = cch + 1;
  if (FAILED(hr = call(buffer.data(), &room))) return hr;
  // Ends the text even if the host filled the whole room; the assignment then stops at the first
  // null character.
  buffer.back() = 0;
  *out = buffer.data();
  return S_OK;
}

}  // namespace

void RegisterCluAdmExResources() {
  static std::atomic<HINSTANCE> registered{nullptr};
  HINSTANCE module = CluAdmExModuleInstance();
  // Each CExtObject constructor comes through here; exchange returns the previous module, so
  // repeated calls for the same module stop at this line.
  if (registered.exchange(module) == module) return;
  if (CluAdmExModuleTable().register_resources) CluAdmExModuleTable().register_resources(module);
  zhk::ui::RegisterStrings(module, {
                                       {IDS_CLUADMEX_DESCRIPTION, CluAdmExModuleTable().description},
                                       {IDS_REQUIRED_FIELD_EMPTY, u"A value must be entered in the '%1' field."},
                                       {AFX_IDP_PARSE_INT_RANGE, u"Please enter an integer between %1 and %2."},
                                   });
}

// Looks for the text in the system messages, then in clusapi.dll, then in ntdll. Inserts are
// ignored because no arguments are passed for them.
void FormatError(std::u16string* text, DWORD code) {
  WCHAR buffer[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, 256,
                           nullptr);
  if (n == 0) {
    if (HMODULE clusapi = zhk::win32::FindMessageModule(u"clusapi.dll"))
      n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, clusapi, code, 0, buffer, 256,
                         nullptr);
  }
  if (n == 0)
    n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, zhk::win32::NtdllMessageModule(),
                       code, 0, buffer, 256, nullptr);
  // With no text found, the code itself is shown: 5024 becomes "Error 0x000013a0".
  if (n == 0) {
    char ascii[32];
    std::snprintf(ascii, sizeof ascii, "Error 0x%.8x", unsigned(code));  // "Error 0x%08.8x"
    *text = zhk::FromUtf8(ascii);
    return;
  }
  text->assign(buffer, n);
}

// ---- CExtObject ----

HRESULT CExtObject::Create(IUnknown* outer, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CExtObject* o = new (std::nothrow) CExtObject();
  if (!o) return E_OUTOFMEMORY;
  HRESULT hr = o->QueryInterface(riid, object);
  // Gives up the creating reference. After a successful QueryInterface the caller's reference
  // remains; after a failed one this deletes the object.
  o->Release();
  return hr;
}

LONG CExtObject::LiveObjects() { return g_live_objects.load(); }

CExtObject::CExtObject() {
  // Holds the module for the object's lifetime; the destructor's UnlockModule is the counterpart.
  zhk::com::LockModule();
  ++g_live_objects;
  RegisterCluAdmExResources();
}

CExtObject::~CExtObject() {
  // Pages go first because they hold a pointer to this object and read its data; the module is
  // unlocked last, after the members are released.
  DeletePages();
  wizard_callback_.Reset();
  data_.Reset();
  obj_data_.reset();
  --g_live_objects;
  zhk::com::UnlockModule();
}

// Each interface needs its own cast, since the base subobjects lie at different addresses.
// IUnknown is answered with the same pointer each time, as COM's identity rule demands.
HRESULT CExtObject::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IWEExtendPropertySheet) {
    *object = static_cast<IWEExtendPropertySheet*>(this);
  } else if (riid == IID_IWEExtendWizard) {
    *object = static_cast<IWEExtendWizard*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    *object = static_cast<ISupportErrorInfo*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CExtObject::AddRef() { return ++refs_; }

ULONG CExtObject::Release() {
  // The count is kept in a local because the member no longer exists after `delete this`.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CExtObject::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IWEExtendPropertySheet || riid == IID_IWEExtendWizard ? S_OK : S_FALSE;
}

HRESULT CExtObject::CreatePropertySheetPages(IUnknown* data, IWCPropertySheetCallback* callback) {
  return CreatePages(data, callback, false);
}

HRESULT CExtObject::CreateWizardPages(IUnknown* data, IWCWizardCallback* callback) {
  return CreatePages(data, callback, true);
}

void CExtObject::DeletePages() {
  for (CBasePropertyPage* page : pages_) delete page;
  // Clearing the list lets CreatePages and the destructor both call this without deleting a page
  // twice.
  pages_.clear();
}

// Serves both kinds of page; `wizard` selects the factory row and the type `callback` is cast to,
// so the two must agree. The first failure ends the loop, and pages made so far stay in pages_
// until the next DeletePages.
HRESULT CExtObject::CreatePages(IUnknown* data, IUnknown* callback, bool wizard) {
  if (!data || !callback) return E_INVALIDARG;
  HRESULT hr = ReadHostData(data);
  // This also sets obj_data_ and type_index_, which the steps below use without further checks.
  if (SUCCEEDED(hr)) hr = ReadObjectInfo(data);
  HPROPSHEETPAGE unhanded = nullptr;  // made here, not taken by the host
  if (SUCCEEDED(hr)) {
    // Pages of an earlier call are dropped only once the new host data has been read successfully.
    DeletePages();
    wizard_ = wizard;
    wizard_callback_.Reset();
    if (wizard) {
      callback->AddRef();
      wizard_callback_ = zhk::com::ComPtr<IWCWizardCallback>(static_cast<IWCWizardCallback*>(callback));
    }
    if (obj_data_->type != CLUADMEX_OT_RESOURCE) hr = E_NOTIMPL;
  }
  if (SUCCEEDED(hr)) {
    const CluAdmExTable& table = CluAdmExModuleTable();
    const PageFactory* factories = (wizard ? table.wizard_pages : table.property_pages)[type_index_];
    // The row ends with a null factory; a null row gives no pages and still succeeds.
    for (const PageFactory* f = factories; f && *f; ++f) {
      CBasePropertyPage* page = nullptr;
      try {
        page = (*f)();
      } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        break;
      }
      if (!page) {
        hr = E_OUTOFMEMORY;
        break;
      }
      // Listed before InitPage, so a page that fails to initialize is still owned and gets deleted
      // later.
      pages_.push_back(page);
      if (!page->InitPage(this)) {
        // A status of 5 becomes 0x80070005. Status 0 is mapped to E_FAIL, because
        // HRESULT_FROM_WIN32(0) would be S_OK and hide the failure.
        hr = page->InitStatus() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY
                                                           : (page->InitStatus() ? HRESULT_FROM_WIN32(page->InitStatus()) : E_FAIL);
        break;
      }
      HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page->m_psp);
      if (!handle) {
        hr = GetLastError() ? HRESULT_FROM_WIN32(GetLastError()) : E_FAIL;
        break;
      }
      page->SetHpage(handle);
      hr = wizard ? static_cast<IWCWizardCallback*>(callback)->AddWizardPage(handle)
                  : static_cast<IWCPropertySheetCallback*>(callback)->AddPropertySheetPage(handle);
      if (FAILED(hr)) {
        unhanded = handle;
        break;
      }
    }
  }
  if (FAILED(hr)) {
    if (unhanded) {
      // Only the refused handle is destroyed here; those the host accepted belong to its sheet.
      // The loop stopped at the refusal, so pages_.back() is the page that must forget this
      // handle.
      DestroyPropertySheetPage(unhanded);
      pages_.back()->SetHpage(nullptr);
    }
    // Releases the host's objects after a failure; ReadObjectInfo() without an argument then
    // returns E_UNEXPECTED.
    data_.Reset();
    wizard_callback_.Reset();
  }
  return hr;
}

HRESULT CExtObject::ReadHostData(IUnknown* data) {
  zhk::com::ComPtr<IGetClusterUIInfo> ui;
  HRESULT hr = data->QueryInterface(IID_IGetClusterUIInfo, reinterpret_cast<void**>(ui.Put()));
  if (FAILED(hr)) return hr;
  lcid_ = ui->GetLocale();
  font_ = ui->GetFont();
  icon_ = ui->GetIcon();
  return S_OK;
}

HRESULT CExtObject::ReadObjectInfo() {
  if (!data_) return E_UNEXPECTED;
  // The overload assigns data_ while still using its argument, so this extra reference keeps the
  // object alive meanwhile.
  zhk::com::ComPtr<IGetClusterDataInfo> kept = data_;
  return ReadObjectInfo(kept.get());
}

HRESULT CExtObject::ReadObjectInfo(IUnknown* data) {
  zhk::com::ComPtr<IGetClusterDataInfo> info;
  HRESULT hr = data->QueryInterface(IID_IGetClusterDataInfo, reinterpret_cast<void**>(info.Put()));
  if (FAILED(hr)) return hr;
  data_ = info;
  cluster_ = info->GetClusterHandle();
  object_count_ = info->GetObjectCount();
  // Only a selection of exactly one object is served; for none or several the answer is E_NOTIMPL.
  if (object_count_ != 1) return E_NOTIMPL;

  zhk::com::ComPtr<IGetClusterObjectInfo> object;
  if (FAILED(hr = data->QueryInterface(IID_IGetClusterObjectInfo, reinterpret_cast<void**>(object.Put())))) return hr;
  CLUADMEX_OBJECT_TYPE type = object->GetObjectType(0);
  if (type != CLUADMEX_OT_RESOURCE) return E_NOTIMPL;

  // The record is filled aside and moved into obj_data_ after every read has succeeded, so a
  // failure on the way leaves the previous record in place.
  auto record = std::make_unique<CObjData>();
  record->type = type;
  zhk::com::ComPtr<IGetClusterResourceInfo> resource;
  if (FAILED(hr = data->QueryInterface(IID_IGetClusterResourceInfo, reinterpret_cast<void**>(resource.Put()))))
    return hr;
  record->handle = resource->GetResourceHandle(0);
  if (!record->handle) return E_INVALIDARG;
  hr = ReadText([&](WCHAR* b, LONG* n) { return resource->GetResourceTypeName(0, b, n); }, &record->type_name);
  if (FAILED(hr)) return hr;
  hr = ReadText([&](WCHAR* b, LONG* n) { return object->GetObjectName(0, b, n); }, &record->name);
  if (FAILED(hr)) return hr;
  obj_data_ = std::move(record);

  type_index_ = -1;
  int i = 0;
  // `types` is a run of null-terminated names closed by an empty one. The position found also
  // indexes the page tables: with "A", "B" and a resource of type "b", the index is 1, as case is
  // ignored.
  for (const char16_t* t = CluAdmExModuleTable().types; t && *t; t += std::char_traits<char16_t>::length(t) + 1, ++i) {
    if (zhk::EqualNoCase(t, obj_data_->type_name)) {
      type_index_ = i;
      break;
    }
  }
  return type_index_ < 0 ? E_NOTIMPL : S_OK;
}

// ---- registration ----

HRESULT UpdateClassRegistration(bool register_class) {
  // One record serves both directions, so removal names the same class that registration wrote.
  const CluAdmExTable& table = CluAdmExModuleTable();
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration c;
  c.clsid = table.clsid;
  c.description = table.description;
  c.prog_id = table.prog_id;
  c.version_independent_prog_id = table.prog_id;
  c.threading_model = table.threading_model;
  // The address of a function in this module is passed to identify the module.
  c.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&CluAdmExModuleTable));
  r.classes.push_back(c);
  if (register_class) return zhk::com::RegisterServer(r);
  zhk::com::UnregisterServer(r);
  return S_OK;
}

namespace {

// Reads the list, changes it in memory and writes it back whole. An add keeps the existing order
// and puts the id last; a removal drops every entry equal to the id, whatever its case.
DWORD UpdateAdminExtensions(HCLUSTER cluster, const char16_t* type, const CLSID& clsid, bool add) {
  HKEY key = GetClusterResourceTypeKey(cluster, type, KEY_ALL_ACCESS);
  // The fallback code keeps a failed open from being reported as 0, which means success.
  if (!key) return GetLastError() ? GetLastError() : ERROR_INVALID_FUNCTION;
  const std::u16string id = zhk::GuidToString(clsid);
  DWORD value_type = 0, size = 0;
  std::vector<BYTE> bytes;
  LONG e = ClusterRegQueryValue(key, u"AdminExtensions", &value_type, nullptr, &size);
  if (e == ERROR_SUCCESS && size) {
    bytes.resize(size);
    e = ClusterRegQueryValue(key, u"AdminExtensions", &value_type, bytes.data(), &size);
    // The value may have become shorter between the two calls; min ensures the resize never
    // lengthens the buffer.
    bytes.resize(std::min<size_t>(size, bytes.size()));
  }
  if (e == LONG(ERROR_FILE_NOT_FOUND)) {
    e = ERROR_SUCCESS;  // a missing value counts as empty
    bytes.clear();
  }
  DWORD result = DWORD(e);
  if (result == ERROR_SUCCESS) {
    std::vector<std::u16string> entries = ReadAdminExtensionEntries(bytes.data(), bytes.size());
    bool present = false;
    std::vector<std::u16string> kept;
    for (auto& entry : entries) {
      if (zhk::EqualNoCase(entry, id)) {
        present = true;
      } else {
        kept.push_back(entry);
      }
    }
    // Adding an id already present, or removing one that is absent, writes nothing and succeeds.
    bool write = add ? !present : present;
    if (write) {
      if (add) {
        kept = std::move(entries);
        kept.push_back(id);
      }
      std::u16string image;
      // Each entry gets its terminator, and the line below adds the closing one: "A" and "B" give
      // 5 characters, 10 bytes.
      for (auto& entry : kept) image += entry + u'\0';
      if (!image.empty()) image += u'\0';  // nothing left: a value of length 0
      result = ClusterRegSetValue(key, u"AdminExtensions", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(image.data()),
                                  DWORD(image.size() * sizeof(char16_t)));
    }
  }
  LONG closed = ClusterRegCloseKey(key);
  // An error from closing the key is returned only when the earlier steps succeeded.
  return result ? result : DWORD(closed);
}

}  // namespace

DWORD AddAdminExtension(HCLUSTER cluster, const char16_t* type, const CLSID& clsid) {
  return UpdateAdminExtensions(cluster, type, clsid, true);
}

DWORD RemoveAdminExtension(HCLUSTER cluster, const char16_t* type, const CLSID& clsid) {
  return UpdateAdminExtensions(cluster, type, clsid, false);
}

LONG RegisterCluAdminExtension(HCLUSTER cluster, bool add) {
  const CluAdmExTable& table = CluAdmExModuleTable();
  LONG result = 0;
  // A failure does not stop the walk: the remaining types are still handled, and the last error
  // met is returned.
  for (const char16_t* t = table.types; t && *t; t += std::char_traits<char16_t>::length(t) + 1) {
    std::printf("  %s\n", zhk::ToUtf8(t).c_str());
    // Flushed so that the type's name is visible before the cluster calls begin.
    std::fflush(stdout);
    DWORD e = add ? AddAdminExtension(cluster, t, table.clsid) : RemoveAdminExtension(cluster, t, table.clsid);
    if (e) result = LONG(e);
  }
  return result;
}
