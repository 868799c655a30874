/*
 * Keeps a node's jobs running at their times and answers the RPC calls that manage them. Start
 * reads the registry, builds the job store, launcher and scheduler, publishes the object in
 * g_service and opens the endpoint; the RPC routines reach the object through that pointer and
 * forward to its methods. Calls and the runner thread share the scheduler and the manual clock
 * under mu_. On the real clock the runner polls the scheduler, then sleeps on an eventfd and a
 * timerfd until the next due slot; Add and SetTime wake it early. On the manual clock Advance
 * walks from slot to slot itself. Stop closes the server, joins the runner, and then ends the
 * runs.
 */
#include "sched/service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/message_resource.h"
#include "base/strings.h"
#include "base/winerror.h"
#include "rpc/rpc.h"
#include "sched/program_path.h"
#include "sched/program_run.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::sched {
namespace {

constexpr char16_t kNodeKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ZhkNode";
// Enumerate charges this per job against the caller's preferred size, which is measured in the
// structures the client unpacks, not in wire bytes.
constexpr size_t kAtEnumCost = sizeof(AT_ENUM);

// Set by Start before the server listens and cleared by Stop after the server has stopped and the
// runner has been joined. It has no lock, so that order is what protects it.
ScheduleService* g_service = nullptr;

// The texts of the source "Schedule" (EventLog\System), carried in the program's own file, which the
// service names as the source's message file when it starts.
constexpr char16_t kEventSource[] = u"Schedule";
// %1 is the first string given to ReportEvent, %2 the second, and so on. A text may use them out
// of order, so changing the order at a call site changes the message.
constexpr zhk::MessageText kScheduleMessages[] = {
    {kEventStartFailed, u"Job %1 (%2) could not be started: error %3.\r\n"},
    {kEventExitCode, u"Job %1 (%2) ended with exit code %3.\r\n"},
    {kEventMissedSlot,
     u"Job %1 (%4) was not run %3 time(s) it was due, the latest at %2: the Schedule service was stopped or the "
     u"clock was set forward, and such runs are not made up.\r\n"},
    {kEventStillRunning, u"Job %1 (%3) was not started at %2: its previous run is still going.\r\n"},
    {kEventMalformedJob, u"The stored job %1 cannot be read (%2); it is not run.\r\n"},
    {kEventStoreFailed, u"The Schedule service could not write its job store (%1): error %2.\r\n"},
};
ZHK_MESSAGE_RESOURCE(kScheduleMessages);

// Names this program as the message file of the service's event source.
void RegisterEventSourceFile(registry::Store* store) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Failing here costs the event texts, not the service: Start goes on either way.
  if (ec) return;
  if (win32::DescribeSystemEventSource(*store, kEventSource, FromUtf8(self)) != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-schedule: cannot register the event source %s\n", ToUtf8(kEventSource).c_str());
  }
}

int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class ProcessLauncher final : public Launcher {
 public:
  // The store is borrowed and must outlive the launcher.
  ProcessLauncher(std::string root, registry::Store* store, uid_t trusted_uid, uint64_t max_log_bytes)
      : root_(std::move(root)), store_(store), trusted_uid_(trusted_uid), max_log_bytes_(max_log_bytes) {}

  DWORD Start(const Job& job, std::unique_ptr<Run>* run) override {
    std::vector<std::u16string> words;
    // A command that cannot be split, or that holds no word at all, fails before any directory or
    // process is made.
    if (!SplitCommand(job.command, &words) || words.empty()) return ERROR_INVALID_PARAMETER;
    std::string program;
    if (DWORD e = ResolveProgram(words[0], NodeProgramPath(store_), trusted_uid_, &program); e) return e;
    std::string dir = root_ + "/log/schedule";
    // The parent comes first because mkdir makes one level at a time. EEXIST is the normal case
    // after the first run.
    for (const std::string& d : {root_ + "/log", dir}) {
      if (mkdir(d.c_str(), 0750) != 0 && errno != EEXIST) return ERROR_PATH_NOT_FOUND;
    }
    std::vector<std::u16string> args(words.begin() + 1, words.end());
    // The log name is a contract with Delete, which finds a job's logs by the same directory and
    // "job-" prefix.
    return StartLoggedProgram(program, args, root_, dir + "/job-" + std::to_string(job.id) + ".log", max_log_bytes_,
                              run);
  }

 private:
  std::string root_;
  registry::Store* store_;
  uid_t trusted_uid_;
  uint64_t max_log_bytes_;
};

// ---- the interface's routines ----

RPC_STATUS Authorize(const RpcInterfaceId&, handle_t binding) {
  // Called for the registered interface before its routines. A handle without a server call, or a
  // moment without a service, is refused, not let through.
  zhk::rpc::ServerCall* call = zhk::rpc::ServerCallFromHandle(binding);
  ScheduleService* s = g_service;
  if (!call || !s) return RPC_S_ACCESS_DENIED;
  return CallerAllowed(s->policy(), call->caller()) ? RPC_S_OK : RPC_S_ACCESS_DENIED;
}

// Gives the routines one answer for a missing service and turns the methods' DWORD codes into the
// LONG the interface returns.
template <class F>
LONG WithService(F&& f) {
  ScheduleService* s = g_service;
  return s ? LONG(f(*s)) : LONG(NERR_ServiceNotInstalled);
}

LONG RoutineAdd(handle_t, AtInfoWire info, const WCHAR* command, LONG length, DWORD* id) {
  // Tested before the cast to size_t, where a length of -1 would become a huge count. The length
  // counts UTF-16 units, so the text needs no terminator.
  if (length <= 0 || !command) return ERROR_INVALID_PARAMETER;
  return WithService([&](ScheduleService& s) { return s.Add(info, std::u16string(command, size_t(length)), id); });
}
LONG RoutineDel(handle_t, DWORD min_id, DWORD max_id) {
  return WithService([&](ScheduleService& s) { return s.Delete(min_id, max_id); });
}
LONG RoutineEnum(handle_t, DWORD prefered, DWORD* resume, UCHAR* buffer, LONG room, DWORD* used, DWORD* read,
                 DWORD* total) {
  return WithService([&](ScheduleService& s) { return s.Enumerate(prefered, resume, buffer, room, used, read, total); });
}
LONG RoutineGetInfo(handle_t, DWORD id, JobStateWire* state, WCHAR* command, LONG room, DWORD* length) {
  return WithService([&](ScheduleService& s) { return s.GetInfo(id, state, command, room, length); });
}
LONG RoutineAdvance(handle_t, LONGLONG time, RunResultWire* results, LONG room, DWORD* count) {
  return WithService([&](ScheduleService& s) { return s.Advance(time, results, room, count); });
}
LONG RoutineSet(handle_t, LONGLONG time) {
  return WithService([&](ScheduleService& s) { return s.SetTime(time); });
}
LONG RoutineGet(handle_t, LONGLONG* time) {
  return WithService([&](ScheduleService& s) { return s.GetTime(time); });
}

RunResultWire ToWire(const SlotResult& r) {
  return RunResultWire{r.job_id, r.started ? 1u : 0u, ToFileTimeUnits(r.slot.instant), r.start_error,
                       r.ended ? 1u : 0u, r.exit_code, 0};
}

// Puts the ended runs into the slots they belong to (or adds them).
void Merge(std::vector<SlotResult>* into, const std::vector<SlotResult>& ended) {
  for (const SlotResult& e : ended) {
    // Asking for an entry that has not ended keeps a finished slot of the same job from being
    // overwritten. With job 3 started in the list and jobs 3 and 7 ended, job 3's entry is
    // replaced and job 7, begun in an earlier step, is appended.
    auto it = std::find_if(into->begin(), into->end(), [&](const SlotResult& r) {
      return r.job_id == e.job_id && r.started && !r.ended;
    });
    if (it != into->end()) {
      *it = e;
    } else {
      into->push_back(e);
    }
  }
}

}  // namespace

CallerPolicy LoadCallerPolicy(registry::Store* store, uid_t owner_uid) {
  CallerPolicy p;
  p.owner_uid = owner_uid;
  std::string group = "zhk-administrators";
  registry::KeyId key;
  registry::Value v;
  std::u16string name;
  // A missing, unreadable or empty value leaves the default group name in place.
  if (store && store->OpenKey(registry::kRegistryKey, kNodeKey, &key) == ERROR_SUCCESS &&
      store->GetValue(key, u"AdministratorsGroup", &v) == ERROR_SUCCESS && v.AsString(&name) && !name.empty()) {
    group = ToUtf8(name);
  }
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  // getgrnam_r returns 0 with a null result when the group does not exist, so both are tested. On
  // any failure, a too small buffer included, have_admin_group stays false and just root and the
  // owner are admitted.
  if (getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found) {
    p.have_admin_group = true;
    p.admin_gid = found->gr_gid;
  }
  return p;
}

bool CallerAllowed(const CallerPolicy& policy, const zhk::rpc::CallerIdentity& caller) {
  // Must come first: the uid of an identity that was not obtained could read as 0 and pass for
  // root.
  if (!caller.valid) return false;
  if (caller.uid == 0 || caller.uid == policy.owner_uid) return true;
  // admin_gid is 0 when no group was found, so without the flag members of group 0 would be
  // admitted.
  return policy.have_admin_group && (caller.gid == policy.admin_gid || caller.HasGroup(policy.admin_gid));
}

std::unique_ptr<Launcher> MakeProcessLauncher(const std::string& root, registry::Store* store, uid_t trusted_uid,
                                              uint64_t max_log_bytes) {
  return std::make_unique<ProcessLauncher>(root, store, trusted_uid, max_log_bytes);
}

ScheduleService::ScheduleService(registry::Store* store, ServiceOptions options)
    : store_(store), options_(std::move(options)) {}

ScheduleService::~ScheduleService() { Stop(); }

int64_t ScheduleService::WallMs() const { return test_clock_ ? manual_.wall() : ClockMs(CLOCK_REALTIME); }
// The scheduler gets both clocks because setting the system time moves the wall clock but not this
// one. Once the server listens, reading the manual clock needs mu_.
int64_t ScheduleService::MonoMs() const { return test_clock_ ? manual_.mono() : ClockMs(CLOCK_MONOTONIC); }

// SaveTestClock calls this with mu_ held, so it must not take that mutex. The pointers in texts
// borrow from strings and last for the call.
void ScheduleService::ReportEvent(WORD type, DWORD id, const std::vector<std::u16string>& strings) {
  std::vector<const WCHAR*> texts;
  std::string line;
  for (const auto& s : strings) {
    texts.push_back(s.c_str());
    line += " " + ToUtf8(s);
  }
  std::fprintf(stderr, "zhk-schedule: event %u type %u:%s\n", id, type, line.c_str());
  if (event_source_) ReportEventW(event_source_, type, 0, id, nullptr, WORD(texts.size()), 0, texts.data(), nullptr);
}

// Callers hold mu_. A failed write is reported but does not fail the operation that moved the
// clock; Start reads the value back.
void ScheduleService::SaveTestClock() {
  registry::KeyId key;
  DWORD e = store_->CreateKey(registry::kRegistryKey, std::u16string(kScheduleServiceKey) + u"\\Parameters", &key);
  if (e == ERROR_SUCCESS) {
    e = store_->SetValue(key, u"TestClockTime", registry::Value::Qword(uint64_t(ToFileTimeUnits(manual_.wall()))));
  }
  if (e != ERROR_SUCCESS) {
    ReportEvent(EVENTLOG_ERROR_TYPE, kEventStoreFailed, {u"TestClockTime", FromUtf8(std::to_string(e))});
  }
}

DWORD ScheduleService::Start(std::string* why) {
  if (g_service) {
    *why = "a service runs in this process already";
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  policy_ = LoadCallerPolicy(store_, options_.owner_uid);
  registry::KeyId key;
  registry::Value v;
  uint32_t flag = 0;
  uint64_t t = 0;
  if (store_->OpenKey(registry::kRegistryKey, std::u16string(kScheduleServiceKey) + u"\\Parameters", &key) ==
      ERROR_SUCCESS) {
    test_clock_ = store_->GetValue(key, u"TestClock", &v) == ERROR_SUCCESS && v.AsDword(&flag) && flag != 0;
    if (test_clock_) {
      // Resumes at the saved time; without a readable one the manual clock begins at the present
      // system time.
      manual_ = ManualClock(store_->GetValue(key, u"TestClockTime", &v) == ERROR_SUCCESS && v.AsQword(&t)
                                ? FromFileTimeUnits(int64_t(t))
                                : ClockMs(CLOCK_REALTIME));
    }
  }
  RegisterEventSourceFile(store_);
  event_source_ = RegisterEventSourceW(nullptr, kEventSource);
  jobs_ = std::make_unique<JobStore>(store_);
  launcher_ = MakeProcessLauncher(options_.root, store_, options_.owner_uid, options_.max_log_bytes);
  // The scheduler gets raw pointers to the store and launcher, so both are built before it. Their
  // member order in the class also destroys the scheduler first.
  scheduler_ = std::make_unique<Scheduler>(jobs_.get(), launcher_.get(), [this](WORD type, DWORD id, const auto& s) {
    ReportEvent(type, id, s);
  });
  // No other thread exists yet, so the scheduler is used without mu_.
  if (DWORD e = scheduler_->Load(WallMs(), MonoMs()); e != ERROR_SUCCESS) {
    *why = "cannot load the jobs (error " + std::to_string(e) + ")";
    return e;
  }
  // Non-blocking, because the runner reads its descriptors after each poll without checking which
  // one fired.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // TFD_TIMER_CANCEL_ON_SET works with a realtime timer; a monotonic one would not notice a clock
  // change.
  timer_fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (wake_fd_ < 0 || timer_fd_ < 0) {
    *why = std::string("eventfd/timerfd: ") + std::strerror(errno);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  epv_.SchJobAdd = &RoutineAdd;
  epv_.SchJobDel = &RoutineDel;
  epv_.SchJobEnum = &RoutineEnum;
  epv_.SchJobGetInfo = &RoutineGetInfo;
  epv_.SchTestClockAdvance = &RoutineAdvance;
  epv_.SchTestClockSet = &RoutineSet;
  epv_.SchTestClockGet = &RoutineGet;
  // Both are set before listening: a call can arrive as soon as the server listens, and Stop does
  // nothing unless started_ is true, so the failure path below depends on it.
  g_service = this;
  started_ = true;
  RPC_STATUS s = server_.UseEndpoint(options_.root, kSchedEndpoint);
  if (s == RPC_S_OK) s = server_.RegisterInterface(&SchedRpcServerInterface(), &epv_, &Authorize);
  if (s == RPC_S_OK) s = server_.Listen({});
  if (s != RPC_S_OK) {
    *why = "cannot serve " + ToUtf8(kSchedEndpoint) + " (status " + std::to_string(s) + ")";
    Stop();
    return DWORD(s);
  }
  // Comes last. A Wake from a call that arrives before the thread runs stays counted in the
  // eventfd.
  runner_ = std::thread([this] { RunnerLoop(); });
  return ERROR_SUCCESS;
}

void ScheduleService::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!started_) return;
  started_ = false;
  server_.Stop();
  // Set before Wake. In the other order the runner could wake, see false and go back to an
  // unlimited sleep, and the join would hang.
  stopping_ = true;
  Wake();
  // Joined without mu_, which the runner takes in each round; holding it here would deadlock.
  if (runner_.joinable()) runner_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    scheduler_->StopRuns(options_.stop_timeout_ms);
    if (test_clock_) SaveTestClock();
  }
  if (g_service == this) g_service = nullptr;
  if (event_source_) DeregisterEventSource(event_source_);
  event_source_ = nullptr;
  // Closed after the join, since the runner polls these descriptors.
  if (wake_fd_ >= 0) close(wake_fd_);
  if (timer_fd_ >= 0) close(timer_fd_);
  wake_fd_ = timer_fd_ = -1;
}

void ScheduleService::Wake() {
  uint64_t one = 1;
  // Wakes add up in the counter, so several before one read become a single wake. A write refused
  // because the counter is full loses nothing: it is already readable.
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
  }
}

void ScheduleService::RunnerLoop() {
  while (!stopping_) {
    int64_t next = 0;
    bool have = false, running = false;
    {
      // Released before sleeping so that calls can go on. A job added between here and poll is not
      // missed, because its Wake makes poll return at once.
      std::lock_guard<std::mutex> lock(mu_);
      scheduler_->Poll(WallMs(), MonoMs());
      have = scheduler_->NextDue(&next);
      running = scheduler_->AnyRunning();
    }
    if (!test_clock_) {
      // Armed even without a job, so that a change of the system clock still wakes the runner.
      int64_t at = have ? next : ClockMs(CLOCK_REALTIME) + 24LL * 3600 * 1000;
      itimerspec spec{};
      // The absolute time is split into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000
      // ns.
      spec.it_value.tv_sec = time_t(at / 1000);
      spec.it_value.tv_nsec = long(at % 1000) * 1000000;
      // An all-zero time would disarm the timer instead of firing it, so the smallest positive
      // value stands in.
      if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0) spec.it_value.tv_nsec = 1;
      timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
    // The manual clock leaves the timer out. A child's exit signals neither descriptor, hence the
    // 200 ms rounds while a job runs; otherwise the wait has no limit.
    int n = poll(fds, test_clock_ ? 1 : 2, running ? 200 : -1);
    if (n < 0 && errno != EINTR) break;
    uint64_t count;
    // Empties the counter, without which poll would return at once from then on. Failing with
    // EAGAIN is normal after a timer or time-out wake.
    if (read(wake_fd_, &count, sizeof count) < 0) {
    }
    if (!test_clock_ && read(timer_fd_, &count, sizeof count) < 0) {
      // ECANCELED: the system clock was set; the next Poll sees how far it moved.
    }
  }
}

DWORD ScheduleService::Add(const AtInfoWire& info, std::u16string command, DWORD* id) {
  if (info.reserved) return ERROR_INVALID_PARAMETER;
  AT_INFO at{info.job_time, info.days_of_month, info.days_of_week, info.flags, command.data()};
  DWORD e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // AT_INFO carries the command as a bare pointer without a length, so an embedded null would
    // silently cut it short there.
    if (command.find(u'\0') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
    e = scheduler_->Add(at, WallMs(), id);
  }
  // The new job may be due before the time the runner sleeps until. Waking it after the lock is
  // released spares it from blocking on mu_.
  if (e == ERROR_SUCCESS) Wake();
  return e;
}

DWORD ScheduleService::Delete(DWORD min_id, DWORD max_id) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD e = scheduler_->Delete(min_id, max_id);
  // Ids are never given again: a deleted job's logs would stay for good. Those of every job of the
  // range that is gone go, also after a delete that stopped part way.
  const std::string logs = options_.root + "/log/schedule";
  JobView view;
  // Goes by the log files present, not by the id range, which may span all 32-bit values. The lock
  // is still held, so no job is added meanwhile.
  for (int64_t id : LogIds(logs, "job-")) {
    // The range test precedes the cast to DWORD, so the cast cannot lose bits.
    if (id >= min_id && id <= max_id && !scheduler_->Get(DWORD(id), WallMs(), &view)) RemoveLog(logs, "job-", id);
  }
  return e;
}

DWORD ScheduleService::Enumerate(DWORD prefered, DWORD* resume, UCHAR* buffer, LONG room, DWORD* used, DWORD* read,
                                 DWORD* total) {
  *used = *read = *total = 0;
  std::vector<JobView> views;
  {
    std::lock_guard<std::mutex> lock(mu_);
    views = scheduler_->List(WallMs());
  }
  // The resume value is the last id returned, not an index, so deletes between two calls neither
  // skip nor repeat jobs. This relies on List giving ascending ids.
  const DWORD after = *resume;
  views.erase(std::remove_if(views.begin(), views.end(), [&](const JobView& v) { return v.job.id <= after; }),
              views.end());
  *total = DWORD(views.size());
  const size_t limit = std::min<size_t>(prefered, kMaxEnumBytes);
  size_t cost = 0, bytes = 0;
  std::vector<uint8_t> out;
  zhk::rpc::Encoder e(&out);
  DWORD last = 0;
  for (const JobView& v : views) {
    const size_t units = v.job.command.size();
    // c is the job's size in the client's structures, terminator included; b is its size on the
    // wire. A three-unit command costs kAtEnumCost + 8 and kEnumEntryHeader + 6. The header
    // constant must match the bytes put before the units below.
    const size_t c = kAtEnumCost + 2 * (units + 1), b = kEnumEntryHeader + 2 * units;
    // The preferred size is soft: the first job goes out even when it exceeds it, so the caller
    // makes progress. The buffer's room, tested next, is a hard limit.
    if (*read > 0 && cost + c > limit) break;
    if (room < 0 || bytes + b > size_t(room)) break;
    e.PutU32(v.job.id);
    e.PutU32(v.job.job_time);
    e.PutU32(v.job.days_of_month);
    e.PutU8(v.job.days_of_week);
    e.PutU8(v.flags);
    e.PutU16(uint16_t(units));
    e.PutUnits(v.job.command.data(), units);
    cost += c;
    bytes += b;
    last = v.job.id;
    ++*read;
  }
  if (!out.empty()) std::memcpy(buffer, out.data(), out.size());
  *used = DWORD(out.size());
  // With jobs 2, 5 and 9 and room for two, the first call returns total 3, read 2 and resume 5;
  // the next one starts after 5 with total 1. If not even one fits, resume is left as it was.
  if (*read < *total) {
    if (*read == 0) return NERR_BufTooSmall;
    *resume = last;
    return ERROR_MORE_DATA;
  }
  *resume = 0;
  return NERR_Success;
}

DWORD ScheduleService::GetInfo(DWORD id, JobStateWire* state, WCHAR* command, LONG room, DWORD* length) {
  JobView v;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!scheduler_->Get(id, WallMs(), &v)) return NERR_JobNotFound;
  }
  *state = JobStateWire{v.job.id, v.job.job_time, v.job.days_of_month, v.job.days_of_week, v.flags,
                        uint8_t(v.running), uint8_t(v.has_next), v.has_next ? ToFileTimeUnits(v.next_ms) : 0,
                        v.job.last_run_time, v.job.last_exit_code, v.job.last_start_error};
  // A longer command is cut to the room, and no terminator is written. Ten units with room for
  // four give length 4 and still success.
  const size_t n = std::min<size_t>(v.job.command.size(), room > 0 ? size_t(room) : 0);
  std::copy_n(v.job.command.data(), n, command);
  *length = DWORD(n);
  return NERR_Success;
}

DWORD ScheduleService::Advance(int64_t time, RunResultWire* results, LONG room, DWORD* count) {
  *count = 0;
  if (!test_clock_) return ERROR_NOT_SUPPORTED;
  // Held through the waits for runs too, so other calls and the runner stand still until the
  // advance is done.
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t target = FromFileTimeUnits(time);
  // Going back is left to SetTime. A target equal to the present time is accepted and handles what
  // is due now.
  if (target < manual_.wall()) return ERROR_INVALID_PARAMETER;
  std::vector<SlotResult> all;
  auto step = [&] {
    std::vector<SlotResult> rs = scheduler_->Poll(manual_.wall(), manual_.mono());
    for (const SlotResult& r : rs) {
      // Waiting lets the result carry the exit code. A run that outlasts the bound is returned as
      // started but not ended.
      if (r.started && !r.ended) scheduler_->WaitRun(r.job_id, options_.run_bound_ms);
    }
    Merge(&rs, scheduler_->Reap());
    all.insert(all.end(), rs.begin(), rs.end());
  };
  // Stops at each due slot in turn: from 10:00 to 12:00 with slots at 10:30 and 11:30, the clock
  // halts at both, then moves to 12:00 below. The count bounds the work of one call.
  for (uint32_t i = 0; i < 16 * kMaxRunResults; ++i) {
    int64_t next = 0;
    if (!scheduler_->NextDue(&next) || next > target) break;
    // A slot already overdue is handled at the present time, since the clock must not step back.
    if (next > manual_.wall()) manual_.Advance(next - manual_.wall());
    step();
  }
  manual_.Advance(target - manual_.wall());
  step();
  SaveTestClock();
  // Results beyond the room are dropped, though their runs did take place; count tells how many
  // were written.
  for (const SlotResult& r : all) {
    if (room >= 0 && *count < DWORD(room)) results[(*count)++] = ToWire(r);
  }
  return NERR_Success;
}

DWORD ScheduleService::SetTime(int64_t time) {
  if (!test_clock_) return ERROR_NOT_SUPPORTED;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moves the wall time but not the monotonic time, so the scheduler sees a clock that was set,
    // not time that passed.
    manual_.Set(FromFileTimeUnits(time));
    scheduler_->Poll(manual_.wall(), manual_.mono());
    SaveTestClock();
  }
  // The poll above may have started runs while the runner sleeps without limit; waking it begins
  // the short rounds that collect them.
  Wake();
  return NERR_Success;
}

DWORD ScheduleService::GetTime(int64_t* time) {
  if (!test_clock_) return ERROR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(mu_);
  *time = ToFileTimeUnits(manual_.wall());
  return NERR_Success;
}

}  // namespace zhk::sched
