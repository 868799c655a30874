/*
 * Turns the scheduler server's answers into local processes and sends their results back. The
 * polling thread repeats PollOnce, which moves ended runs from runs_ to pending_, reports them,
 * fetches work and starts it. A run that cannot start goes straight to pending_ with its error. An
 * entry leaves pending_ once the server has taken it or does not find the run. mu_ guards both
 * maps and stopping_, and it is not held during calls to the server.
 */
#include "jobsched/agent.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "base/winerror.h"
#include "sched/program_path.h"
#include "sched/program_run.h"

namespace zhk::jobsched {

// in_word tells an empty quoted argument from mere blanks. The text a "b c"d "" gives three
// arguments: a, then b cd, then an empty one. On failure args keeps the words completed before the
// open quote.
bool SplitParameters(const std::string& text, std::vector<std::string>* args) {
  args->clear();
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) args->push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return false;
  if (in_word) args->push_back(word);
  return true;
}

DWORD ResolveJobProgram(const std::string& name, registry::Store* store, uid_t trusted_uid, std::string* path) {
  return sched::ResolveProgram(FromUtf8(name), sched::NodeProgramPath(store), trusted_uid, path);
}

DWORD ResolveRunUser(const std::string& name, win32::ProcessUser* user, std::string* home) {
  if (name.empty()) return ERROR_ACCESS_DENIED;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // The strings in pw point into buf, so buf has to live until the home folder is copied below. It
  // doubles from 16384 bytes up to 1 MiB; an entry that still does not fit ends as
  // ERROR_NO_SUCH_USER.
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // For an unknown name getpwnam_r returns 0 and leaves found null, so both have to be tested.
  if (rc != 0 || !found) return ERROR_NO_SUCH_USER;
  // Root's rights only for the account the administrator bound to root by that name.
  if (found->pw_uid == 0 && name != "root") return ERROR_ACCESS_DENIED;
  std::vector<gid_t> groups(32);
  int n = int(groups.size());
  // When the array is too small, n comes back as the size needed: with 40 groups the first call
  // fails with n = 40 and the second fits.
  while (getgrouplist(name.c_str(), found->pw_gid, groups.data(), &n) < 0) {
    // Without growth in n the loop would repeat the same failing call for ever.
    if (size_t(n) <= groups.size() || n > 65536) return ERROR_NOT_ENOUGH_MEMORY;
    groups.resize(size_t(n));
  }
  groups.resize(size_t(n));
  *user = win32::ProcessUser{found->pw_uid, found->pw_gid, std::move(groups)};
  *home = found->pw_dir ? found->pw_dir : "/";
  return ERROR_SUCCESS;
}

// The store is kept as a plain pointer and not owned, so it must outlive the agent.
Agent::Agent(registry::Store* store, AgentOptions options) : store_(store), options_(std::move(options)) {}

// Destroying a std::thread that is still joinable would end the whole process, so the thread is
// joined here at the latest.
Agent::~Agent() { Stop(); }

DWORD Agent::Start(std::string* why) {
  if (DWORD e = client_.Bind(options_.server); e != ERROR_SUCCESS) {
    *why = "cannot bind to the scheduler server " + options_.server;
    return e;
  }
  // Needs no lock, as the thread that reads it is created on the next line. The reset lets an
  // agent be started again after Stop.
  stopping_ = false;
  thread_ = std::thread([this] { Loop(); });
  return ERROR_SUCCESS;
}

void Agent::Stop() {
  {
    // Set under mu_ so that Loop cannot test the flag, miss the notification and then sleep a full
    // interval.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // An agent that was never started or is already stopped returns here, so the destructor may call
  // Stop a second time.
  if (!thread_.joinable()) return;
  thread_.join();
  // The runs still going end with the agent; their ends are reported while the server listens.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, run] : runs_) {
      run->Terminate();
      DWORD code = 1;
      // A run that does not end in time, or gives no exit code, is reported with code 1.
      if (!run->Wait(5000) || !run->Ended(&code)) code = 1;
      pending_[id] = Pending{code, false};
    }
    runs_.clear();
  }
  ReportPending();
}

// Counts a run until a polling round notices its end, so the number can lag behind the processes.
size_t Agent::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_.size();
}

void Agent::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  DWORD last = ERROR_SUCCESS;
  while (!stopping_) {
    // PollOnce locks mu_ itself, and a std::mutex cannot be locked twice by one thread.
    lock.unlock();
    DWORD e = PollOnce();
    // Each change of the server's answer is logged once.
    if (e != last) {
      if (e == ERROR_SUCCESS) {
        std::fprintf(stderr, "zhk-vigant: machine %s is registered with the scheduler server\n",
                     options_.machine.c_str());
      } else {
        std::fprintf(stderr, "zhk-vigant: the scheduler server %s does not take machine %s (error %u)\n",
                     options_.server.empty() ? "of this node" : options_.server.c_str(), options_.machine.c_str(), e);
      }
      last = e;
    }
    lock.lock();
    // Makes the next round register the machine again before it polls. After ERROR_ACCESS_DENIED
    // the registration is left as it was.
    if (e != ERROR_SUCCESS && e != ERROR_ACCESS_DENIED) registered_ = false;
    cv_.wait_for(lock, std::chrono::milliseconds(options_.poll_ms), [&] { return stopping_; });
  }
}

DWORD Agent::Connect() {
  if (registered_) return ERROR_SUCCESS;
  if (!client_.bound()) {
    if (DWORD e = client_.Bind(options_.server)) return e;
  }
  if (DWORD e = client_.RegisterMachine(options_.machine)) return e;
  registered_ = true;
  return ERROR_SUCCESS;
}

// Reports the ends kept in pending_; one the server did not take stays for the next round.
void Agent::ReportPending() {
  // Works on a copy so that a slow server does not block running() or Stop on mu_.
  std::map<int64_t, Pending> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending = pending_;
  }
  for (const auto& [id, p] : pending) {
    // The cast keeps the bits: a code of 0xFFFFFFFF goes out as -1.
    DWORD e = client_.ReportRun(options_.machine, id, int32_t(p.code), p.start_error);
    if (e == ERROR_SUCCESS || e == ERROR_NOT_FOUND) {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.erase(id);
    }
  }
}

DWORD Agent::PollOnce() {
  if (DWORD e = Connect()) return e;
  // Ends first: a run that ended is reported before new work is taken.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      DWORD code = 0;
      if (it->second->Ended(&code)) {
        pending_[it->first] = Pending{code, false};
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ReportPending();
  Work work;
  if (DWORD e = client_.PollWork(options_.machine, &work)) return e;
  for (const WorkItem& item : work.start) {
    std::string program, home;
    std::vector<std::string> words;
    win32::ProcessUser user;
    // The first failing step decides the error and skips the rest, so an unknown user is reported
    // even when the program name is bad too.
    DWORD e = ResolveRunUser(item.user, &user, &home);
    if (e == ERROR_SUCCESS) e = ResolveJobProgram(item.program, store_, options_.trusted_uid, &program);
    if (e == ERROR_SUCCESS && !SplitParameters(item.parameters, &words)) e = ERROR_INVALID_PARAMETER;
    std::unique_ptr<sched::Run> run;
    if (e == ERROR_SUCCESS) {
      std::string dir = options_.root;
      struct stat st {};
      // A folder that is absolute but missing is no start error; the run then uses the node's
      // root.
      if (!item.working_directory.empty() && item.working_directory[0] == '/' &&
          stat(item.working_directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dir = item.working_directory;
      }
      std::string logs = options_.root + "/log/vigant";
      // mkdir makes one level at a time, so the parent comes first. On later runs both calls
      // simply find the folder there.
      for (const std::string& d : {options_.root + "/log", logs}) mkdir(d.c_str(), 0750);
      // The newest runs' logs stay, this run's among them.
      std::vector<int64_t> kept = sched::LogIds(logs, "run-");
      // The search and the removal below rely on ids in ascending order. With 200 logs on disk, a
      // new highest id and max_run_logs at 200, kept has 201 entries and just kept[0] is removed.
      auto at = std::lower_bound(kept.begin(), kept.end(), item.run);
      if (at == kept.end() || *at != item.run) kept.insert(at, item.run);
      for (size_t i = 0; i + options_.max_run_logs < kept.size(); ++i) sched::RemoveLog(logs, "run-", kept[i]);
      std::vector<std::u16string> args;
      for (const std::string& w : words) args.push_back(FromUtf8(w));
      std::vector<std::u16string> env = {u"HOME=" + FromUtf8(home), u"USER=" + FromUtf8(item.user),
                                         u"LOGNAME=" + FromUtf8(item.user)};
      // An agent that is not root runs only what is bound to its own user, as itself.
      std::optional<win32::ProcessUser> as;
      if (geteuid() == 0 || user.uid != geteuid()) as = user;
      e = sched::StartLoggedProgram(program, args, dir, logs + "/run-" + std::to_string(item.run) + ".log",
                                    options_.max_log_bytes, &run, as, env);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (e != ERROR_SUCCESS) {
      std::fprintf(stderr, "zhk-vigant: run %lld of %s (process %d): %s not started as user \"%s\" (error %u)\n",
                   static_cast<long long>(item.run), item.schedule.c_str(), item.process, item.program.c_str(),
                   item.user.c_str(), e);
      pending_[item.run] = Pending{e, true};
    } else {
      runs_[item.run] = std::move(run);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only asks the run to end; its entry stays in runs_ until a later round collects the exit
    // code. Coming after the starts, this also reaches a run started from the same answer. Ids not
    // in runs_ are skipped.
    for (int64_t id : work.terminate) {
      auto it = runs_.find(id);
      if (it != runs_.end()) it->second->Terminate();
    }
  }
  ReportPending();  // start errors at once
  return ERROR_SUCCESS;
}

}  // namespace zhk::jobsched
