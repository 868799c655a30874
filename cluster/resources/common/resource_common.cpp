/*
 * Gives the resource modules their common startup check, registry and disk reads, counted worker
 * threads, and ways to stop work that may hang in a driver. A stop first waits for a set bound,
 * then alternates between looking at the work and asking whether the host still holds its cluster
 * lease. It ends when the work does, when the lease has lapsed, or when the host has been silent
 * too long. kAnswered lets the caller go on as usual; the other two results leave the resource to
 * the host's fence.
 */
#include "resources/common/resource_common.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "cluster/resmon/resapi.h"
#include "kernel/diskio.h"
#include "kernel/lease_watchdog.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace zhk::resources {

// These are loaded at each use, so a changed bound or query function takes effect from the next
// wait or lease query.
std::atomic<DWORD> g_health_query_bound_ms{kHealthQueryBoundMs};
std::atomic<DWORD> g_terminate_bound_ms{kTerminateBoundMs};
std::atomic<DWORD> g_host_silence_fenced_ms{kHostSilenceFencedMs};
std::atomic<DWORD (*)(BOOL*)> g_query_cluster_lease{&QueryClusterLease};
namespace {
std::atomic<int> g_live_workers{0};
}  // namespace

DWORD CheckStartup(const WCHAR* resource_type, const WCHAR* dll_type, DWORD min_version, DWORD max_version) {
  // The offered range must include version 1.0; a range wholly above or below it is refused.
  if (min_version > CLRES_VERSION_V1_00 || max_version < CLRES_VERSION_V1_00) return ERROR_REVISION_MISMATCH;
  if (!resource_type || !EqualNoCase(resource_type, dll_type)) return ERROR_MOD_NOT_FOUND;
  return ERROR_SUCCESS;
}

// The set keeps bare addresses: it neither owns nor reads the records, so Contains can be asked
// about a pointer whose record is already gone.
void RecordSet::Add(const void* record) {
  std::lock_guard lock(mu_);
  records_.insert(record);
}

void RecordSet::Remove(const void* record) {
  std::lock_guard lock(mu_);
  records_.erase(record);
}

bool RecordSet::Contains(const void* record) const {
  std::lock_guard lock(mu_);
  return records_.count(record) != 0;
}

DWORD StartWorker(CLUS_WORKER* worker, PWORKER_START_ROUTINE routine, void* context) {
  DWORD e = ClusWorkerCreate(worker, routine, context);
  // Counted only once the thread exists, so a failed create needs no matching stop.
  if (!e) g_live_workers++;
  return e;
}

void StopWorker(CLUS_WORKER* worker) {
  // Noted before the call, which clears the handle. Stopping the same worker twice therefore
  // lowers the count once.
  bool had = worker->hThread != nullptr;
  ClusWorkerTerminate(worker);
  if (had && !worker->hThread) g_live_workers--;
}

DWORD StopWorkerWithin(CLUS_WORKER* worker, DWORD timeout_ms) {
  bool had = worker->hThread != nullptr;
  DWORD e = ClusWorkerTerminateEx(worker, timeout_ms, FALSE);
  // After a timeout the handle remains, so the worker stays counted and can be waited for again.
  if (had && !worker->hThread) g_live_workers--;
  return e;
}

int LiveWorkers() { return g_live_workers.load(); }

std::atomic<void (*)(std::mutex*)> g_freeing_record{nullptr};

void FreeingRecord(std::mutex* lock) {
  // Loaded once into a local, so a hook cleared meanwhile cannot turn into a null call.
  if (auto hook = g_freeing_record.load()) hook(lock);
}

bool ReadString(HKEY key, const WCHAR* name, std::u16string* out, DWORD* error) {
  DWORD type = 0, size = 0;
  *error = DWORD(ClusterRegQueryValue(key, name, &type, nullptr, &size));
  if (*error) return false;
  // The two spare bytes give even an empty value a real buffer; a null one would only ask for the
  // size again.
  std::vector<BYTE> data(size + 2, 0);
  *error = DWORD(ClusterRegQueryValue(key, name, &type, data.data(), &size));
  if (*error) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    *error = ERROR_INVALID_DATA;
    return false;
  }
  out->clear();
  // Stops at the first null or the last whole character. The bytes 45 00 00 00 give "E"; an odd
  // byte at the end is ignored.
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (!c) break;
    out->push_back(c);
  }
  return true;
}

DWORD ReadDiskSignature(HANDLE device, DWORD first_size, DWORD* signature) {
  DWORD size = std::max<DWORD>(first_size, sizeof(DRIVE_LAYOUT_INFORMATION));
  for (;;) {
    std::vector<BYTE> layout(size, 0);
    DWORD returned = 0;
    if (DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout.data(), size, &returned, nullptr)) {
      *signature = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION*>(layout.data())->Signature;
      return ERROR_SUCCESS;
    }
    DWORD e = GetLastError();
    // Only a buffer that is too small is worth another try. Once the size has reached the cap the
    // error is returned, which ends the loop.
    if (e != ERROR_INSUFFICIENT_BUFFER || size >= kMaxDriveLayoutBytes) return e;
    size = std::min<DWORD>(size * 2, kMaxDriveLayoutBytes);
  }
}

DWORD QueryClusterLease(BOOL* held) {
  HANDLE device = CreateFileW(u"\\\\.\\CLUSLEASE", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return GetLastError();
  kernel::CLUSTER_LEASE_HOLD hold{};
  DWORD returned = 0;
  DWORD e = ERROR_SUCCESS;
  if (!DeviceIoControl(device, kernel::IOCTL_CLUSTER_LEASE_QUERY, nullptr, 0, &hold, sizeof hold, &returned, nullptr)) {
    // Taken before CloseHandle, which may change the last error.
    e = GetLastError();
  } else if (returned < sizeof hold) {
    e = ERROR_INVALID_DATA;
  }
  CloseHandle(device);
  // Written only on success; on failure the caller's value stays as it was.
  if (!e) *held = hold.Held != 0;
  return e;
}

HostFence WaitForAnswerOrFence(zhk::cluster::BoundedCall& probe, const std::function<bool(DWORD)>& answered) {
  using Clock = std::chrono::steady_clock;
  constexpr DWORD kQueryBoundMs = 1000;
  constexpr DWORD kLookMs = 200;
  // Silence is counted from entry, as if the host had just answered.
  auto heard = Clock::now();  // the host last answered that it holds the lease
  for (;;) {
    // Looked at before the lease, so work that has ended wins over a lease that lapsed in the same
    // round.
    if (answered(kLookMs)) return HostFence::kAnswered;
    struct Answer {
      DWORD error = ERROR_TIMEOUT;
      BOOL held = TRUE;
    };
    // Shared with the query, which may outlast its bound and write its answer after this round is
    // over. The answer is read only when the call is done.
    auto answer = std::make_shared<Answer>();
    DWORD (*query)(BOOL*) = g_query_cluster_lease.load();
    auto outcome = probe.Run([answer, query] { answer->error = query(&answer->held); }, kQueryBoundMs);
    if (outcome == zhk::cluster::BoundedCall::Outcome::kDone && answer->error == ERROR_SUCCESS) {
      // A clear "not held" ends the wait at once. Errors and timeouts merely let the silence run
      // on, and one good answer restarts it.
      if (!answer->held) return HostFence::kLapsed;
      heard = Clock::now();
    } else if (Clock::now() - heard >= std::chrono::milliseconds(g_host_silence_fenced_ms.load())) {
      return HostFence::kSilent;
    }
  }
}

void OnlineCall::Begin() {
  std::lock_guard lock(mu_);
  returned_ = given_up_ = false;
}

bool OnlineCall::Returned() {
  std::lock_guard lock(mu_);
  returned_ = true;
  return !given_up_;
}

// Both sides decide under one mutex, so they agree on who came first. If the call returned first,
// both get true and the worker keeps the result; if it was given up first, both get false.
bool OnlineCall::GiveUp() {
  std::lock_guard lock(mu_);
  given_up_ = true;
  return returned_;
}

HostFence StopWorkerOrFence(CLUS_WORKER* worker, OnlineCall& call, zhk::cluster::BoundedCall& probe) {
  // Any result but a timeout counts as ended.
  auto ended = [worker](DWORD ms) { return StopWorkerWithin(worker, ms) != WAIT_TIMEOUT; };
  for (int round = 0;; ++round) {
    if (ended(g_terminate_bound_ms.load())) return HostFence::kAnswered;
    const HostFence how = WaitForAnswerOrFence(probe, ended);
    // A call that returned before the worker was given up on is kept by it: the driver answered, the
    // worker ends soon, and the caller takes the resource out of service as usual. Waited for once
    // more; a worker stuck again after its call leaves the resource to the host's fence.
    if (how == HostFence::kAnswered || round > 0 || !call.GiveUp()) return how;
  }
}

void StopWorkerGivingUp(CLUS_WORKER* worker, OnlineCall& call) {
  StopWorkerWithin(worker, 0);  // told to stop first: a worker that has not begun its call yet ends
  call.GiveUp();
  // This wait has no bound: the function returns only when the worker has ended.
  StopWorker(worker);
}

// The caller enters holding the lock and gets it back only with kAnswered; after kLapsed or
// kSilent it is not held. *ran tells whether the stop was started, not whether it finished.
HostFence StopOrFence(zhk::cluster::BoundedCall& call, zhk::cluster::BoundedCall& probe, std::function<void()> stop,
                      std::unique_lock<std::mutex>& lock, bool* ran) {
  using Outcome = zhk::cluster::BoundedCall::Outcome;
  const Outcome outcome = call.Run(std::move(stop), g_terminate_bound_ms.load());
  *ran = outcome == Outcome::kDone || outcome == Outcome::kTimedOut;
  // Without a thread the stop has not run: kAnswered comes with *ran false, and the lock is still
  // held.
  if (outcome == Outcome::kDone || outcome == Outcome::kNoThread) return HostFence::kAnswered;
  // Released for the long wait, so that other holders of the lock are not blocked behind a stuck
  // driver.
  lock.unlock();
  const HostFence how = WaitForAnswerOrFence(probe, [&call](DWORD ms) { return call.WaitIdle(ms); });
  if (how == HostFence::kAnswered) lock.lock();
  return how;
}

bool CloseWithin(std::function<void()> teardown) {
  zhk::cluster::BoundedCall closer;  // its thread keeps what it needs after Close returns
  using Outcome = zhk::cluster::BoundedCall::Outcome;
  // Passed as a copy, because the teardown is needed again below if no thread could be had.
  Outcome outcome = closer.Run(teardown, g_terminate_bound_ms.load());
  if (outcome == Outcome::kNoThread) {
    // Runs on the caller's own thread, so here the bound does not apply.
    teardown();
    return true;
  }
  // False means the teardown is still running, so whatever it uses must outlive this call.
  return outcome == Outcome::kDone;
}

}  // namespace zhk::resources
