/*
 * Keeps each job as one value in the registry store and hands out job ids. Open must succeed
 * first, since it sets the two keys that the other calls use. A new job takes its id from NewId
 * and is then written with Put, under the name that ValueName derives from the id; Load reads the
 * values back through DecodeJob and sets malformed ones apart.
 */
#include "sched/job_store.h"

#include <cstdio>

#include "base/strings.h"

namespace zhk::sched {

using registry::Value;

std::u16string JobStore::ValueName(DWORD id) {
  char buf[16];
  // Ten digits hold the largest 32-bit id, and the leading zeros make the order of names the order
  // of ids: 9 becomes 0000000009 and sorts before 0000000010.
  std::snprintf(buf, sizeof buf, "%010u", id);
  return FromUtf8(buf);
}

DWORD JobStore::Open() {
  DWORD e = store_->CreateKey(registry::kRegistryKey, kScheduleServiceKey, &service_);
  if (e == ERROR_SUCCESS) e = store_->CreateKey(service_, u"Jobs", &jobs_);
  return e;
}

DWORD JobStore::Load(std::vector<Job>* jobs, std::vector<Malformed>* bad) {
  jobs->clear();
  bad->clear();
  registry::NamedValue v;
  for (uint32_t i = 0;; ++i) {
    DWORD e = store_->EnumValue(jobs_, i, &v);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) return e;
    Job job;
    std::string why;
    if (v.value.type != REG_BINARY) {
      bad->push_back({v.name, "not a binary value"});
    } else if (!DecodeJob(v.value.data.data(), v.value.data.size(), &job, &why)) {
      bad->push_back({v.name, why});
    } else if (ValueName(job.id) != v.name) {
      // Put and Remove find a value by the job's id, so a record under another name could not be
      // updated or deleted through them.
      bad->push_back({v.name, "value name differs from the job id"});
    } else {
      jobs->push_back(std::move(job));
    }
  }
  return ERROR_SUCCESS;
}

DWORD JobStore::NewId(DWORD* id) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Value current;
    bool present = false, swapped = false;
    // Passes no desired value: this call only reads the current one.
    DWORD e = store_->CompareAndSetValue(service_, u"NextJobId", nullptr, nullptr, &swapped, &current, &present);
    if (e != ERROR_SUCCESS) return e;
    uint32_t next = 1;
    if (present && !current.AsDword(&next)) return ERROR_REGISTRY_CORRUPT;
    // At 0xFFFFFFFF the increment below would wrap to 0 and ids would repeat.
    if (next == 0 || next == 0xFFFFFFFF) return ERROR_NOT_ENOUGH_MEMORY;  // ids run out
    Value desired = Value::Dword(next + 1);
    // Swaps only if the value is still the one just read. When another writer was faster, the loop
    // reads again, up to 100 times before ERROR_BUSY.
    e = store_->CompareAndSetValue(service_, u"NextJobId", present ? &current : nullptr, &desired, &swapped);
    if (e != ERROR_SUCCESS) return e;
    if (swapped) {
      *id = next;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_BUSY;
}

DWORD JobStore::Put(const Job& job) {
  return store_->SetValue(jobs_, ValueName(job.id), Value::Binary(EncodeJob(job)));
}

DWORD JobStore::Remove(DWORD id) {
  DWORD e = store_->DeleteValue(jobs_, ValueName(id));
  // A value already gone counts as removed, so a repeated call succeeds.
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

}  // namespace zhk::sched
