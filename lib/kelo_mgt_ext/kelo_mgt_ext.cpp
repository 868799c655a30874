// The subnet list in the node registry and the scan of the TCP/IP adapter settings.
#include "kelo_mgt_ext/kelo_mgt_ext.h"

#include <new>
#include <string>
#include <vector>

#include "base/winerror.h"
#include "kelo_mgt_ext/ipconfig.h"
#include "registry/store.h"

using zhk::registry::KeyId;
using zhk::registry::Root;
using zhk::registry::Store;
using zhk::registry::Value;

namespace zhk::kelo {
namespace {

constexpr std::u16string_view kLinkagePath = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";
constexpr std::u16string_view kServicesPath = u"System\\CurrentControlSet\\Services\\";
constexpr std::u16string_view kAdapterTcpipPath = u"\\Parameters\\Tcpip";

// HKEY_LOCAL_MACHINE of this process's node. Without a node registry there is nothing to open.
DWORD LocalMachine(Store** store, KeyId* hklm) {
  *store = registry::NodeStore();
  if (*store == nullptr) return ERROR_CANTOPEN;
  return (*store)->RootKey(Root::LocalMachine, hklm);
}

// Reads one value below HKEY_LOCAL_MACHINE whole, in one registry operation (so a concurrent writer
// cannot change it between a size query and the read). A key or value that cannot be opened or read
// answers ERROR_CANTOPEN; memory running out answers ERROR_NOT_ENOUGH_MEMORY.
DWORD ReadHklmValue(std::u16string_view keyPath, std::u16string_view valueName, Value* value) {
  try {
    Store* store;
    KeyId hklm, key;
    if (LocalMachine(&store, &hklm) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    if (store->OpenKey(hklm, keyPath, &key) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    if (store->GetValue(key, valueName, value) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The texts of a REG_MULTI_SZ, or of a REG_SZ as a list of one; false for any other type.
bool TextList(const Value& value, std::vector<std::u16string>* texts) {
  if (value.AsMultiString(texts)) return true;
  std::u16string one;
  if (!value.AsString(&one)) return false;
  texts->assign(1, one);
  return true;
}

// The adapter service names of the TCP/IP linkage "Route" list: every non-empty text between a pair
// of double quotes, in order. A name with a backslash would reach another key than the adapter's own
// and is passed over.
std::vector<std::u16string> AdapterNames(const std::vector<std::u16string>& routes) {
  std::vector<std::u16string> names;
  for (const auto& route : routes) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t open = route.find(u'"', pos);
      if (open == std::u16string::npos) break;
      const std::size_t close = route.find(u'"', open + 1);
      if (close == std::u16string::npos) break;
      std::u16string name = route.substr(open + 1, close - open - 1);
      if (!name.empty() && name.find(u'\\') == std::u16string::npos) names.push_back(std::move(name));
      pos = close + 1;
    }
  }
  return names;
}

// Collects the records of the scan: every one is counted, and stored while the table has room.
class RecordSink {
 public:
  RecordSink(PKELOSUBNETINFORMATION table, DWORD length) : table_(table), length_(length) {}

  void Add(DWORD address, DWORD mask, DWORD broadcast) {
    if (table_ != nullptr && count_ < length_) {
      table_[count_] = KELOSUBNETINFORMATION{sizeof(KELOSUBNETINFORMATION), address, mask, broadcast};
    }
    ++count_;
  }
  DWORD count() const { return count_; }
  bool held_all() const { return table_ != nullptr && count_ <= length_; }

 private:
  PKELOSUBNETINFORMATION table_;
  DWORD length_;
  DWORD count_ = 0;
};

// A DHCP lease gives the subnet itself: address AND mask.
void MakeDhcpSubnetRecord(DWORD address, DWORD mask, RecordSink* sink) {
  const DWORD subnet = address & mask;
  sink->Add(subnet, mask, subnet | ~mask);
}

// A static address is kept as given; its broadcast address is address OR NOT mask.
void MakeStaticSubnetRecord(DWORD address, DWORD mask, RecordSink* sink) {
  sink->Add(address, mask, address | ~mask);
}

// Reads one adapter's settings. ERROR_CANTOPEN means "this adapter gives no record"; any other error
// ends the scan. Texts that are not dotted addresses give no record.
DWORD ScanAdapter(const std::u16string& name, RecordSink* sink) {
  std::u16string key(kServicesPath);
  key += name;
  key += kAdapterTcpipPath;

  Value value;
  DWORD status = ReadHklmValue(key, u"EnableDHCP", &value);
  if (status != ERROR_SUCCESS && status != ERROR_CANTOPEN) return status;
  std::uint32_t dhcp = 0;
  if (status == ERROR_SUCCESS && value.AsDword(&dhcp) && dhcp != 0) {
    Value address_value, mask_value;
    if ((status = ReadHklmValue(key, u"DhcpIPAddress", &address_value)) != ERROR_SUCCESS) return status;
    if ((status = ReadHklmValue(key, u"DhcpSubnetMask", &mask_value)) != ERROR_SUCCESS) return status;
    std::vector<std::u16string> address_text, mask_text;
    DWORD address, mask;
    if (TextList(address_value, &address_text) && TextList(mask_value, &mask_text) && !address_text.empty() &&
        !mask_text.empty() && ParseDottedAddress(address_text[0], &address) &&
        ParseDottedAddress(mask_text[0], &mask)) {
      MakeDhcpSubnetRecord(address, mask, sink);
    }
    return ERROR_SUCCESS;
  }

  Value addresses_value, masks_value;
  if ((status = ReadHklmValue(key, u"IPAddress", &addresses_value)) != ERROR_SUCCESS) return status;
  if ((status = ReadHklmValue(key, u"SubnetMask", &masks_value)) != ERROR_SUCCESS) return status;
  std::vector<std::u16string> addresses, masks;
  if (!TextList(addresses_value, &addresses) || !TextList(masks_value, &masks)) return ERROR_SUCCESS;
  for (std::size_t i = 0; i < addresses.size() && i < masks.size(); ++i) {
    if (addresses[i].empty() || masks[i].empty()) break;
    DWORD address, mask;
    if (ParseDottedAddress(addresses[i], &address) && ParseDottedAddress(masks[i], &mask)) {
      MakeStaticSubnetRecord(address, mask, sink);
    }
  }
  return ERROR_SUCCESS;
}

DWORD GetSubnetInformation(PKELOSUBNETINFORMATION table, DWORD tableLength, DWORD* entryCount) {
  if (entryCount == nullptr) return ERROR_INVALID_PARAMETER;
  Store* store;
  KeyId hklm, parameters, sm;
  DWORD status = LocalMachine(&store, &hklm);
  if (status != ERROR_SUCCESS) return status;
  if ((status = store->OpenKey(hklm, kKeloParametersPath, &parameters)) != ERROR_SUCCESS) return status;
  if ((status = store->OpenKey(parameters, kSubnetKeyName, &sm)) != ERROR_SUCCESS) return status;

  // One read of the whole value: the checks below see exactly the bytes that were stored together.
  Value value;
  if ((status = store->GetValue(sm, kIpConfigValueName, &value)) != ERROR_SUCCESS) return status;
  DWORD count;
  if (CheckIpConfig(value.data.data(), value.data.size(), &count) != ERROR_SUCCESS) {
    return ERROR_INVALID_DATA;
  }
  *entryCount = count;
  if (table == nullptr) return ERROR_SUCCESS;
  if (tableLength < count) return ERROR_MORE_DATA;
  for (DWORD i = 0; i < count; ++i) {
    const IpConfigEntry e = IpConfigEntryAt(value.data.data(), i);
    table[i] = KELOSUBNETINFORMATION{sizeof(KELOSUBNETINFORMATION), e.address, e.mask, e.broadcast};
  }
  return ERROR_SUCCESS;
}

DWORD SetSubnetInformation(const KELOSUBNETINFORMATION* table, DWORD count) {
  Store* store;
  KeyId hklm, sm;
  if (LocalMachine(&store, &hklm) != ERROR_SUCCESS) return ERROR_CANTOPEN;
  if (store->OpenKey(hklm, kSubnetKeyPath, &sm) != ERROR_SUCCESS) return ERROR_CANTOPEN;
  if (count != 0) {
    if (table == nullptr) return ERROR_INVALID_PARAMETER;
    // A list the registry could not hold is refused before anything is read from the table.
    if (count > (registry::kMaxValueDataSize - kIpConfigHeaderSize) / kIpConfigEntrySize) {
      return ERROR_INVALID_PARAMETER;
    }
    // Every record is checked before anything is written: a refused list leaves the stored one as it was.
    for (DWORD i = 0; i < count; ++i) {
      if (table[i].dwSize != sizeof(KELOSUBNETINFORMATION)) return ERROR_INVALID_DATA;
    }
  }
  const std::vector<BYTE> value = BuildIpConfig(table, count);
  return store->SetValue(sm, kIpConfigValueName, REG_BINARY, value.data(), value.size());
}

DWORD GetScannedSubnetInformation(PKELOSUBNETINFORMATION table, DWORD tableLength, DWORD* entryCount) {
  if (entryCount == nullptr) return ERROR_INVALID_PARAMETER;
  Value route;
  DWORD status = ReadHklmValue(kLinkagePath, u"Route", &route);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> routes;
  if (!TextList(route, &routes)) return ERROR_CANTOPEN;

  RecordSink sink(table, tableLength);
  for (const auto& name : AdapterNames(routes)) {
    if ((status = ScanAdapter(name, &sink)) != ERROR_SUCCESS && status != ERROR_CANTOPEN) return status;
  }
  *entryCount = sink.count();
  return sink.held_all() ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

// The exports answer a status for every failure; nothing may leave them as an exception.
template <typename F>
DWORD Guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

}  // namespace
}  // namespace zhk::kelo

extern "C" DWORD KELOGetSubnetInformation(PKELOSUBNETINFORMATION table, DWORD tableLength,
                                          DWORD* entryCount) {
  return zhk::kelo::Guarded([&] { return zhk::kelo::GetSubnetInformation(table, tableLength, entryCount); });
}

extern "C" DWORD KELOSetSubnetInformation(const KELOSUBNETINFORMATION* table, DWORD count) {
  return zhk::kelo::Guarded([&] { return zhk::kelo::SetSubnetInformation(table, count); });
}

extern "C" DWORD KELOGetScannedSubnetInformation(PKELOSUBNETINFORMATION table, DWORD tableLength,
                                                 DWORD* entryCount) {
  return zhk::kelo::Guarded(
      [&] { return zhk::kelo::GetScannedSubnetInformation(table, tableLength, entryCount); });
}
