// The export block, whether its disk is served, stopping it, and the connections to the owner nodes of
// clustered objects.
#include <algorithm>
#include <cstring>
#include <list>

#include "base/strings.h"
#include "base/winerror.h"
#include "com/objbase.h"
#include "netdisk/data_object.h"
#include "netdisk/errors.h"
#include "netdisk_ext/keloext.h"
#include "ui/shell/shlobj.h"
#include "win32/memory.h"

namespace zhk::netdisk_ext {

namespace {

constexpr ULONG kNotServed = 0xE0010004;
constexpr ULONG kCallFailed = 0x8000FFFF;

// The owner connections of the module and the first console that initialised it.
// (Emptied at the first console's end, before the management object's module goes.)
std::list<std::unique_ptr<CNodePtrHolder>>& Owners() {
  static std::list<std::unique_ptr<CNodePtrHolder>> owners;
  return owners;
}
IUnknown* g_first_console = nullptr;

template <typename T>
void ReleaseInterface(T** p) {
  if (*p != nullptr) (*p)->Release();
  *p = nullptr;
}

// The text of a field of `room` characters, read within the field.
std::u16string FieldText(const WCHAR* field, std::size_t room) {
  std::size_t n = 0;
  while (n < room && field[n] != 0) ++n;
  return std::u16string(field, n);
}

}  // namespace

// ---- the export block ----

std::unique_ptr<SnapshotExportData> GetExportData(IDataObject* object) {
  static const UINT format = RegisterClipboardFormatW(kSnapshotExportFormat);
  HGLOBAL block = zhk::netdisk::GetDataFromObject(object, format, sizeof(SnapshotExportData));
  if (block == nullptr) return nullptr;
  std::unique_ptr<SnapshotExportData> data;
  // A block shorter than the record (GetData's own) is no export.
  if (GlobalSize(block) >= sizeof(SnapshotExportData)) {
    data = std::make_unique<SnapshotExportData>();
    std::memcpy(data.get(), GlobalLock(block), sizeof(SnapshotExportData));
    GlobalUnlock(block);
    data->ObjectName[32] = 0;
    data->OwnerNodeName[32] = 0;
  }
  GlobalFree(block);
  return data;
}

IDurivivozu* ExportObject(const SnapshotExportData& data) {
  IDurivivozu* object = nullptr;
  if (data.Durivivozu == 0 ||
      FAILED(zhk::com::ResolveInterfaceHandle(data.Durivivozu, IID_IDurivivozu, reinterpret_cast<void**>(&object)))) {
    return nullptr;
  }
  return object;
}

// ---- served state ----

namespace {

int AskServedState(SnapshotExportData* data, IDiskServicesMgr** out) {
  IDurivivozu* object = ExportObject(*data);
  if (object == nullptr) return 0;
  if (data->ClusterFlag != 0) {
    // The node that owns the object's pool answers for it.
    IQuilletMgr* pools = nullptr;
    HRESULT hr = object->QueryInterface(IID_IQuilletMgr, reinterpret_cast<void**>(&pools));
    object->Release();
    object = nullptr;
    if (FAILED(hr) || pools == nullptr) return 0;
    _qlresourcename pool{}, node{};
    ULONG status = 0;
    hr = pools->MQlQueryNameSpace(data->ObjectName, &pool, &node, &status);
    pools->Release();
    // The answer is a success code for some failures (0x20000003): only S_OK with status 0 names a node.
    if (hr != S_OK || status != 0) return 0;
    node.Name[32] = 0;
    object = FindOwnerConnection(node.Name);
    if (object == nullptr) return 0;
    object->AddRef();
  }
  IDiskServicesMgr* services = nullptr;
  HRESULT hr = object->QueryInterface(IID_IDiskServicesMgr, reinterpret_cast<void**>(&services));
  object->Release();
  if (FAILED(hr) || services == nullptr) return 0;
  struct Keep {
    IDiskServicesMgr* services;
    IDiskServicesMgr** out;
    ~Keep() {
      if (out != nullptr) {
        *out = services;
      } else {
        services->Release();
      }
    }
  } keep{services, out};

  ULONG mask = 0, status = 0;
  hr = services->MDCGetConfiguration(&mask, &status);
  if (FAILED(hr) || status != 0 || (mask & 0x2) == 0) return 0;
  ULONG disks = 0, configured = 0;
  hr = services->MDSGetDiskCount(&disks, &configured, &status);
  // A count that cannot be had tells nothing.
  if (FAILED(hr) || status != 0) return 0;
  const ULONG total = disks + configured;
  if (total == 0) return 1;
  std::vector<_DISK_INFO> records(total);
  ULONG entries = 0, change = 0;
  hr = services->MDSGetDiskStatus(records.data(), total, &entries, &change, 0, &status);
  if (FAILED(hr) || status != 0) return 0;
  for (ULONG i = 0; i < std::min(entries, total); ++i) {
    if (records[i].DiskNumber != data->UnitNumber) continue;
    if ((records[i].Flags & 0x08) == 0) return 1;
    std::u16string name = FieldText(records[i].ServiceName, std::size(records[i].ServiceName));
    std::memset(data->ObjectName, 0, sizeof data->ObjectName);
    std::memcpy(data->ObjectName, name.data(), std::min<std::size_t>(name.size(), 32) * sizeof(WCHAR));
    return 2;
  }
  return 1;
}

}  // namespace

int ServedState(SnapshotExportData* data, IDiskServicesMgr** services) {
  if (services != nullptr) *services = nullptr;
  if (data == nullptr) return 0;
  try {
    return AskServedState(data, services);
  } catch (...) {
    // A failed remote call: nothing can be told.
    return 0;
  }
}

// ---- stop serving ----

void StopServing(SnapshotExportData* data, IConsole* console) {
  IDiskServicesMgr* services = nullptr;
  if (ServedState(data, &services) != 2 || services == nullptr) {
    ReleaseInterface(&services);
    zhk::netdisk::ShowErrorUnparented(zhk::netdisk::LoadText(IDS_STOP_FAILED).GetString(), kNotServed);
    return;
  }
  CStringW question = zhk::netdisk::FormatText(IDS_ASK_STOP, {zhk::win32::FormatArg(std::u16string(data->ObjectName))});
  CStringW caption = zhk::netdisk::LoadText(IDS_WARNING);
  int answer = IDNO;
  if (console == nullptr ||
      FAILED(console->MessageBox(question.GetString(), caption.GetString(), MB_YESNO | MB_ICONQUESTION, &answer))) {
    answer = IDNO;
  }
  if (answer != IDYES) {
    services->Release();
    return;
  }
  ULONG status = 0;
  try {
    HRESULT hr = data->ClusterFlag == 0 ? services->MDSStopService(data->UnitNumber, nullptr, 0, &status)
                                        : services->MDSStopService(0xFFFFFFFF, data->ObjectName, 0, &status);
    if (FAILED(hr) && status == 0) status = ULONG(hr);
  } catch (...) {
    status = kCallFailed;
  }
  services->Release();
  if (status != 0) zhk::netdisk::ShowErrorUnparented(zhk::netdisk::LoadText(IDS_STOP_FAILED).GetString(), status);
}

// ---- owner connections ----

CNodePtrHolder::CNodePtrHolder(const WCHAR* node) : zhk::netdisk::CNodePtrHolder(node) {
  Drop(reinterpret_cast<IUnknown**>(&m_pDurivivozu2));
}

IDurivivozu* FindOwnerConnection(const WCHAR* node) {
  std::u16string name = node != nullptr ? node : u"";
  for (auto& holder : Owners()) {
    if (EqualNoCase(std::u16string(holder->m_szNodeName), name)) return holder->m_pDurivivozu;
  }
  auto holder = std::make_unique<CNodePtrHolder>(name.c_str());
  // Only a holder that connected is kept: the next question tries again.
  if (!holder->IsValid()) return nullptr;
  IDurivivozu* object = holder->m_pDurivivozu;
  Owners().push_back(std::move(holder));
  return object;
}

void FreeOwnerConnections() { Owners().clear(); }
std::size_t OwnerConnectionCount() { return Owners().size(); }

// ---- the first console ----

void RememberFirstConsole(IUnknown* console) {
  if (g_first_console != nullptr || console == nullptr) return;
  g_first_console = console;
  g_first_console->AddRef();
}

IUnknown* FirstConsole() { return g_first_console; }

void ForgetFirstConsole(IUnknown* console) {
  if (console == nullptr || console != g_first_console) return;
  // The first console's end: its connections end while the management object's module is still loaded.
  FreeOwnerConnections();
  ReleaseInterface(&g_first_console);
}

}  // namespace zhk::netdisk_ext
