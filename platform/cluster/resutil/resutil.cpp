/*
 * Moves typed values between a cluster registry key, property lists and a caller's parameter
 * block, driven by a table of items, and runs worker threads that can be told to stop. The table
 * functions walk the items up to the null name; reads go through ReadItem, while lists handed in
 * pass Verify before TakeProperty stores them. String fields own LocalAlloc memory, so a new copy
 * is made before the old one is freed. A worker's thread state hangs on hThread from
 * ClusWorkerCreate until ClusWorkerTerminateEx has joined the thread.
 */
#include "cluster/resutil/resutil.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/memory.h"

namespace {

using zhk::cluster::Property;

bool IsString(DWORD format) { return format == CLUSPROP_FORMAT_SZ || format == CLUSPROP_FORMAT_EXPAND_SZ; }

// Returns a reference to the pointer itself, so callers can free and replace the string in place.
WCHAR*& StringField(BYTE* block, const RESUTIL_PROPERTY_ITEM& item) {
  return *reinterpret_cast<WCHAR**>(block + item.Offset);
}
DWORD& DwordField(BYTE* block, const RESUTIL_PROPERTY_ITEM& item) {
  return *reinterpret_cast<DWORD*>(block + item.Offset);
}

// A LocalAlloc copy of `text`, or nullptr (ERROR_NOT_ENOUGH_MEMORY as the last error).
WCHAR* Dup(std::u16string_view text) {
  // One more WCHAR than the text, for the terminator: three characters take (3 + 1) * 2 = 8 bytes.
  auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  out[text.size()] = 0;
  return out;
}

// The string of a value's bytes, read within its length (a missing terminator is no fault).
DWORD StringOfBytes(const std::vector<BYTE>& data, std::u16string* out) {
  // An odd byte count cannot be whole UTF-16 units.
  if (data.size() % 2) return ERROR_INVALID_DATA;
  out->clear();
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    // Low byte first: 0x41 0x00 gives 0x0041, 'A'. The first zero unit ends the string, and bytes
    // after it are ignored.
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (!c) break;
    out->push_back(c);
  }
  return ERROR_SUCCESS;
}

// Reads one item's value: ERROR_FILE_NOT_FOUND when it (or its subkey) is missing.
DWORD ReadItem(HKEY key, const RESUTIL_PROPERTY_ITEM& item, DWORD* type, std::vector<BYTE>* data) {
  HKEY sub = nullptr;
  if (item.KeyName) {
    // The open error goes back unchanged, so a missing subkey looks to callers just like a missing
    // value and leads to the default.
    if (LONG e = ClusterRegOpenKey(key, item.KeyName, KEY_READ, &sub)) return DWORD(e);
    key = sub;
  }
  DWORD size = 0;
  // Asks for the size first, then reads into a buffer of that size. The final resize keeps the
  // length the second query reported, should the value have changed in between.
  LONG e = ClusterRegQueryValue(key, item.Name, type, nullptr, &size);
  if (e == ERROR_SUCCESS) {
    data->assign(size, 0);
    e = ClusterRegQueryValue(key, item.Name, type, data->empty() ? nullptr : data->data(), &size);
    data->resize(size);
  }
  if (sub) ClusterRegCloseKey(sub);
  return DWORD(e);
}

// The result points into the table, which must therefore outlive the pairs Verify builds from it.
const RESUTIL_PROPERTY_ITEM* FindItem(const RESUTIL_PROPERTY_ITEM* table, std::u16string_view name) {
  for (; table->Name; ++table) {
    if (zhk::EqualNoCase(table->Name, name)) return table;
  }
  return nullptr;
}

// Copies a built list into the caller's room.
DWORD Answer(const std::vector<uint8_t>& list, void* out, DWORD out_size, DWORD* bytes_returned, DWORD* required) {
  if (bytes_returned) *bytes_returned = 0;
  // Set whether or not the list fits, so a caller can pass a null `out` to learn the size and then
  // call again with enough room.
  if (required) *required = DWORD(list.size());
  if (!out || out_size < list.size()) return ERROR_MORE_DATA;
  std::memcpy(out, list.data(), list.size());
  if (bytes_returned) *bytes_returned = DWORD(list.size());
  return ERROR_SUCCESS;
}

// Checks one property against its item.
DWORD CheckProperty(const RESUTIL_PROPERTY_ITEM& item, const Property& p) {
  if (item.Flags & RESUTIL_PROPITEM_READ_ONLY) return ERROR_INVALID_PARAMETER;
  if (IsString(item.Format)) {
    std::u16string text;
    return p.AsString(&text) ? ERROR_SUCCESS : DWORD(ERROR_INVALID_PARAMETER);
  }
  DWORD v = 0;
  if (item.Format != CLUSPROP_FORMAT_DWORD || !p.AsDword(&v)) return ERROR_INVALID_PARAMETER;
  // Both bounds are inclusive, and equal ones switch the check off: with 1 and 10, 0 and 11 are
  // refused; with 0 and 0, any DWORD passes.
  if (item.Maximum > item.Minimum && (v < item.Minimum || v > item.Maximum)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Takes one checked property into the block.
DWORD TakeProperty(BYTE* block, const RESUTIL_PROPERTY_ITEM& item, const Property& p) {
  if (IsString(item.Format)) {
    std::u16string text;
    p.AsString(&text);
    WCHAR* copy = Dup(text);
    if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
    // Freed only once the copy exists, so a failed allocation leaves the old string in place. The
    // field must hold a LocalAlloc string or nullptr on entry, never uninitialized memory.
    LocalFree(StringField(block, item));
    StringField(block, item) = copy;
  } else {
    // The result needs no check here because CheckProperty has already read the same property as a
    // DWORD.
    p.AsDword(&DwordField(block, item));
  }
  return ERROR_SUCCESS;
}

// Parses and checks a list; the properties found in the table, with their items.
DWORD Verify(const RESUTIL_PROPERTY_ITEM* table, BOOL allow_unknown, const void* in, DWORD in_size,
             std::vector<std::pair<const RESUTIL_PROPERTY_ITEM*, Property>>* known) {
  std::vector<Property> props;
  if (!in) return ERROR_INVALID_DATA;
  if (DWORD e = zhk::cluster::ParsePropertyList(in, in_size, &props)) return e;
  for (auto& p : props) {
    const RESUTIL_PROPERTY_ITEM* item = FindItem(table, p.name);
    if (!item) {
      if (!allow_unknown) return ERROR_INVALID_PARAMETER;
      continue;
    }
    if (DWORD e = CheckProperty(*item, p)) return e;
    // A property named twice is kept twice in list order, so the callers apply both and the last
    // one wins.
    known->emplace_back(item, std::move(p));
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Fills the fields in table order and stops at the first error, leaving the earlier fields already
// replaced. String fields are freed as they are replaced, so the block must start out zeroed or
// validly filled.
DWORD ResUtilGetPropertiesToParameterBlock(HKEY key, const RESUTIL_PROPERTY_ITEM* table, BYTE* block,
                                           BOOL check_required, const WCHAR** name_of_property_in_error) {
  if (name_of_property_in_error) *name_of_property_in_error = nullptr;
  if (!table || !block) return ERROR_INVALID_PARAMETER;
  for (const RESUTIL_PROPERTY_ITEM* item = table; item->Name; ++item) {
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD e = ReadItem(key, *item, &type, &data);
    auto fail = [&](DWORD error) {
      // Hands out the table's own name pointer, not a copy; the caller must not free it.
      if (name_of_property_in_error) *name_of_property_in_error = item->Name;
      return error;
    };
    if (e == ERROR_FILE_NOT_FOUND) {
      if (check_required && (item->Flags & RESUTIL_PROPITEM_REQUIRED)) return fail(ERROR_FILE_NOT_FOUND);
      if (IsString(item->Format)) {
        // Stays nullptr when the item has no default, which then clears the field.
        WCHAR* copy = nullptr;
        if (item->Default && !(copy = Dup(reinterpret_cast<const WCHAR*>(item->Default))))
          return fail(ERROR_NOT_ENOUGH_MEMORY);
        LocalFree(StringField(block, *item));
        StringField(block, *item) = copy;
      } else {
        DwordField(block, *item) = DWORD(item->Default);
      }
      continue;
    }
    if (e) return fail(e);
    if (IsString(item->Format)) {
      std::u16string text;
      // Either registry string type will do, whichever of the two string formats the item names.
      if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(ERROR_INVALID_PARAMETER);
      if (DWORD s = StringOfBytes(data, &text)) return fail(s);
      WCHAR* copy = Dup(text);
      if (!copy) return fail(ERROR_NOT_ENOUGH_MEMORY);
      LocalFree(StringField(block, *item));
      StringField(block, *item) = copy;
    } else {
      if (type != REG_DWORD || data.size() != 4) return fail(ERROR_INVALID_PARAMETER);
      std::memcpy(&DwordField(block, *item), data.data(), 4);
    }
  }
  return ERROR_SUCCESS;
}

DWORD ResUtilEnumProperties(const RESUTIL_PROPERTY_ITEM* table, void* out, DWORD out_size, DWORD* bytes_returned,
                            DWORD* required) {
  if (!table) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> names;
  for (; table->Name; ++table) names.emplace_back(table->Name);
  return Answer(zhk::cluster::PropertyListBuilder::StringValueList(names), out, out_size, bytes_returned, required);
}

// Builds the whole list before Answer copies it, so a short buffer receives nothing. Unlike the
// read into a block, it does not look at the required flag.
DWORD ResUtilGetAllProperties(HKEY key, const RESUTIL_PROPERTY_ITEM* table, void* out, DWORD out_size,
                              DWORD* bytes_returned, DWORD* required) {
  if (!table) return ERROR_INVALID_PARAMETER;
  zhk::cluster::PropertyListBuilder list;
  for (const RESUTIL_PROPERTY_ITEM* item = table; item->Name; ++item) {
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD e = ReadItem(key, *item, &type, &data);
    if (e == ERROR_FILE_NOT_FOUND) {
      if (IsString(item->Format)) {
        // A missing string without a default is left out of the list, whereas a missing DWORD is
        // always listed with its default.
        if (item->Default) list.AddString(item->Name, reinterpret_cast<const WCHAR*>(item->Default), item->Format);
      } else {
        list.AddDword(item->Name, DWORD(item->Default));
      }
      continue;
    }
    if (e) return e;
    if (IsString(item->Format)) {
      std::u16string text;
      if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
      if (DWORD s = StringOfBytes(data, &text)) return s;
      // Listed under the item's format, not the stored type: a REG_SZ value of an expandable item
      // comes out as expandable.
      list.AddString(item->Name, text, item->Format);
    } else {
      DWORD v = 0;
      if (type != REG_DWORD || data.size() != 4) return ERROR_INVALID_PARAMETER;
      std::memcpy(&v, data.data(), 4);
      list.AddDword(item->Name, v);
    }
  }
  return Answer(list.Finish(), out, out_size, bytes_returned, required);
}

DWORD ResUtilVerifyPropertyTable(const RESUTIL_PROPERTY_ITEM* table, void*, BOOL allow_unknown, const void* in,
                                 DWORD in_size, BYTE* out_block) {
  if (!table) return ERROR_INVALID_PARAMETER;
  std::vector<std::pair<const RESUTIL_PROPERTY_ITEM*, Property>> known;
  // Every property is checked before the block is touched, so a refused list changes no field.
  // Only a failed allocation further down can leave the block partly updated.
  if (DWORD e = Verify(table, allow_unknown, in, in_size, &known)) return e;
  if (out_block) {
    for (auto& [item, p] : known) {
      if (DWORD e = TakeProperty(out_block, *item, p)) return e;
    }
  }
  return ERROR_SUCCESS;
}

// Writes the values one by one after the check of the whole list. A registry error midway ends the
// loop, and values written before it stay written.
DWORD ResUtilSetPropertyTable(HKEY key, const RESUTIL_PROPERTY_ITEM* table, void*, BOOL allow_unknown,
                              const void* in, DWORD in_size, BYTE* out_block) {
  if (!table) return ERROR_INVALID_PARAMETER;
  std::vector<std::pair<const RESUTIL_PROPERTY_ITEM*, Property>> known;
  if (DWORD e = Verify(table, allow_unknown, in, in_size, &known)) return e;
  for (auto& [item, p] : known) {
    HKEY target = key, sub = nullptr;
    if (item->KeyName) {
      if (LONG e = ClusterRegCreateKey(key, item->KeyName, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr)) return DWORD(e);
      target = sub;
    }
    // The stored type follows the format given in the list, not the item's, and the data bytes go
    // in as they were parsed.
    DWORD e = ClusterRegSetValue(target, item->Name, zhk::cluster::RegistryTypeOfFormat(p.format), p.data.data(),
                                 DWORD(p.data.size()));
    // Closed before the error is looked at, so a failed write does not leak the subkey handle.
    if (sub) ClusterRegCloseKey(sub);
    if (e) return e;
    if (out_block) {
      // Reached only after the registry took the value, so the block does not run ahead of the
      // key.
      if (DWORD t = TakeProperty(out_block, *item, p)) return t;
    }
  }
  return ERROR_SUCCESS;
}

// Overwrites the fields of `out` without freeing them, so strings it already owns must be released
// first.
DWORD ResUtilDupParameterBlock(BYTE* out, const BYTE* in, const RESUTIL_PROPERTY_ITEM* table) {
  if (!out || !in || !table) return ERROR_INVALID_PARAMETER;
  for (const RESUTIL_PROPERTY_ITEM* item = table; item->Name; ++item) {
    if (!IsString(item->Format)) {
      DwordField(out, *item) = DwordField(const_cast<BYTE*>(in), *item);
      continue;
    }
    const WCHAR* source = StringField(const_cast<BYTE*>(in), *item);
    // Cleared before the copy, so that a null source, or a failed copy, leaves nullptr here and
    // not a stale pointer.
    StringField(out, *item) = nullptr;
    if (!source) continue;
    WCHAR* copy = Dup(source);
    if (!copy) {
      // Free what this call made: the fields before this one.
      for (const RESUTIL_PROPERTY_ITEM* done = table; done != item; ++done) {
        if (IsString(done->Format)) {
          LocalFree(StringField(out, *done));
          StringField(out, *done) = nullptr;
        }
      }
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    StringField(out, *item) = copy;
  }
  return ERROR_SUCCESS;
}

void ResUtilFreeParameterBlock(BYTE* block, const BYTE* in_block, const RESUTIL_PROPERTY_ITEM* table) {
  if (!block || !table) return;
  for (const RESUTIL_PROPERTY_ITEM* item = table; item->Name; ++item) {
    if (!IsString(item->Format)) continue;
    WCHAR*& field = StringField(block, *item);
    // Compares pointers, not text: a string shared with `in_block` is left to that block, while an
    // equal string at another address is freed. The field is cleared either way, so a second call
    // finds nothing to free.
    if (field && (!in_block || field != StringField(const_cast<BYTE*>(in_block), *item))) LocalFree(field);
    field = nullptr;
  }
}

// ---- workers ----

namespace {

// What a worker's hThread points to. The done flag with its condition variable exists because
// std::thread::join has no timeout; it lets a caller wait for a bounded time and join only once
// the routine has returned.
struct WorkerThread {
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

DWORD ClusWorkerCreate(PCLUS_WORKER worker, PWORKER_START_ROUTINE routine, void* context) {
  if (!worker || !routine || worker->hThread) return ERROR_INVALID_PARAMETER;
  // Must come before the thread starts: a flag left over from an earlier termination would
  // otherwise stop the new routine at its first poll.
  worker->Terminate = FALSE;
  auto* w = new (std::nothrow) WorkerThread;
  if (!w) return ERROR_NOT_ENOUGH_MEMORY;
  try {
    // The thread keeps plain pointers to both the state and the worker, so the CLUS_WORKER must
    // stay in place until the routine has returned. The routine's return value is dropped.
    w->thread = std::thread([w, worker, routine, context] {
      routine(worker, context);
      std::lock_guard lock(w->mu);
      w->done = true;
      w->cv.notify_all();
    });
  } catch (...) {
    // hThread has not been set yet, so the worker can be created again after this failure.
    delete w;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  worker->hThread = w;
  return ERROR_SUCCESS;
}

BOOL ClusWorkerCheckTerminate(PCLUS_WORKER worker) { return worker && worker->Terminate.load(); }

DWORD ClusWorkerTerminateEx(PCLUS_WORKER worker, DWORD timeout_ms, BOOL wait_only) {
  if (!worker) return ERROR_INVALID_PARAMETER;
  // Raised before the wait, since a routine that polls the flag would otherwise never learn that
  // it should return.
  if (!wait_only) worker->Terminate = TRUE;
  auto* w = static_cast<WorkerThread*>(worker->hThread);
  if (!w) return ERROR_SUCCESS;
  // Waiting here would never end, because done is set only after the routine returns. hThread
  // stays set, so another thread still has to call in to join and free the state.
  if (w->thread.get_id() == std::this_thread::get_id()) return ERROR_SUCCESS;  // the worker itself
  {
    std::unique_lock lock(w->mu);
    auto ended = [&] { return w->done; };
    // Taken as no limit; as a count of milliseconds it would run out after about 49.7 days.
    if (timeout_ms == 0xFFFFFFFF) {
      w->cv.wait(lock, ended);
    } else if (!w->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended)) {
      // The state and hThread are left untouched, so a later call can wait again.
      return WAIT_TIMEOUT;
    }
  }
  // Join comes before the delete, because the thread may still be leaving the mutex in `w`, and
  // destroying a joinable std::thread ends the process. The lock's own scope has closed by now, so
  // the mutex is not held when it is destroyed.
  w->thread.join();
  delete w;
  worker->hThread = nullptr;
  return ERROR_SUCCESS;
}

// Returns only once the routine has, however long that takes, except when called on the worker's
// own thread.
void ClusWorkerTerminate(PCLUS_WORKER worker) { ClusWorkerTerminateEx(worker, 0xFFFFFFFF, FALSE); }
