/*
 * Maps numeric handle values to shared objects through one process-wide table guarded by a mutex.
 * InsertHandle issues the value, ReferenceHandle copies out a shared reference, and CloseHandle
 * takes the entry out first, then calls Close on the object with the lock already released. A
 * reference obtained earlier keeps its object alive after the handle is gone.
 */
#include "win32/handles.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "win32/errors.h"

namespace zhk::win32 {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
  std::uintptr_t next = 4;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

HandleObject::~HandleObject() = default;

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  std::uintptr_t value = t.next;
  // Values run 4, 8, 12 and a closed one is not issued again, so a stale handle finds no entry.
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  auto object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

ULONG OpenHandleCount() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  return ULONG(t.objects.size());
}

}  // namespace zhk::win32

BOOL CloseHandle(HANDLE handle) {
  auto object = zhk::win32::RemoveHandle(handle);
  if (!object) return zhk::win32::Fail(ERROR_INVALID_HANDLE);
  return object->Close();
}
