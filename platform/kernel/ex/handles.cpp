#include "kernel/handles.h"

#include <mutex>
#include <unordered_map>

#include "kernel/ke.h"

namespace zhk::kernel {
namespace {

// Handle values start high and step by four, as the platform's do; a value is never handed out
// twice in one process.
constexpr ULONG_PTR kFirstHandle = 0x80000004;

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<ULONG_PTR, std::shared_ptr<HandleObject>> objects;
  ULONG_PTR next = kFirstHandle;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may be closed at exit
  return *table;
}

}  // namespace

HandleObject::~HandleObject() = default;

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  if (!object) BugCheck("InsertHandle called without an object");
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  ULONG_PTR value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

ULONG OpenHandleCount() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return ULONG(t.objects.size());
}

}  // namespace zhk::kernel

NTSTATUS ZwClose(HANDLE handle) {
  zhk::kernel::AssertIrqlAtMost(APC_LEVEL, "ZwClose");
  auto& t = zhk::kernel::Table();
  std::shared_ptr<zhk::kernel::HandleObject> object;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end()) return STATUS_INVALID_HANDLE;
    object = std::move(it->second);
    t.objects.erase(it);
  }
  // The object may go away here, outside the table's lock: its destructor may close other handles.
  object.reset();
  return STATUS_SUCCESS;
}
