// Driver modules named by the node's registry.
#include <dlfcn.h>

#include <algorithm>

#include "base/strings.h"
#include "base/trust.h"
#include "kernel/host/host.h"
#include "kernel/kernel.h"

namespace zhk::kernel::host {

namespace {
constexpr char16_t kServicesKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services";
}

std::vector<DriverService> ConfiguredDrivers(zhk::registry::Store* store) {
  std::vector<DriverService> out;
  zhk::registry::KeyId services;
  if (!store || store->OpenKey(zhk::registry::kRegistryKey, kServicesKey, &services) != ERROR_SUCCESS) {
    return out;
  }
  std::u16string name;
  for (std::uint32_t i = 0; store->EnumKey(services, i, &name) == ERROR_SUCCESS; ++i) {
    zhk::registry::KeyId key;
    if (store->OpenKey(services, name, &key) != ERROR_SUCCESS) continue;
    zhk::registry::Value v;
    DriverService s;
    s.name = name;
    std::uint32_t dword;
    if (store->GetValue(key, u"Type", &v) != ERROR_SUCCESS || !v.AsDword(&s.type)) continue;
    if (store->GetValue(key, u"Start", &v) != ERROR_SUCCESS || !v.AsDword(&dword)) continue;
    s.start = dword;
    if (!(s.type & kServiceKernelDriver) || s.start > kStartAuto) continue;
    if (store->GetValue(key, u"ImagePath", &v) != ERROR_SUCCESS || !v.AsString(&s.image_path)) continue;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DriverService& a, const DriverService& b) { return a.start < b.start; });
  return out;
}

NTSTATUS LoadDriverModule(const DriverService& service, std::string* error) {
  std::string path = zhk::ToUtf8(service.image_path);
  // Only an absolute path: a relative one would be looked for along the loader's search path.
  if (path.empty() || path[0] != '/') {
    *error = "ImagePath of " + zhk::ToUtf8(service.name) + " is not an absolute path: " + path;
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  for (char16_t c : service.name) {
    if (c == u'\\' || c == u'/') {
      *error = "service name with a path separator";
      return STATUS_OBJECT_NAME_INVALID;
    }
  }
  // The module runs as the host's user: nobody else may be able to change it or any folder above
  // it, and the file loaded is the one checked.
  void* module = nullptr;
  std::string why;
  const zhk::ModuleLoad load = zhk::LoadTrustedModule(path, "the driver module of " + zhk::ToUtf8(service.name),
                                                      RTLD_NOW | RTLD_LOCAL, &module, &why);
  if (load != zhk::ModuleLoad::kLoaded) {
    *error = why;
    return load == zhk::ModuleLoad::kUntrusted ? STATUS_ACCESS_DENIED : STATUS_DLL_NOT_FOUND;
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
  if (!entry) {
    *error = path + " has no DriverEntry";
    zhk::UnloadTrustedModule(module);
    return STATUS_PROCEDURE_NOT_FOUND;
  }
  NTSTATUS status = STATUS_SUCCESS;
  std::u16string registry_path =
      u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service.name;
  if (!LoadDriver(u"\\Driver\\" + service.name, entry, registry_path, &status)) {
    *error = "DriverEntry of " + zhk::ToUtf8(service.name) + " failed";
    // The module stays loaded: its code may still be named by objects the kernel keeps.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  return STATUS_SUCCESS;  // the module stays loaded for the life of the kernel
}

}  // namespace zhk::kernel::host
