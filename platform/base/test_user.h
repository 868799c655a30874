// For tests that act as an unprivileged local user: a user made with useradd (no home, no login
// shell) and removed with userdel when the object goes, and a local group made with groupadd and
// removed with groupdel. Needs root; Available() is false where the tools or rights are missing, and
// Why() then says so. Names end in the process id, so that runs at once do not meet.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zhk::testing {

class TestUser {
 public:
  // `stem` is the start of the user's name; the process id makes it unique. The user is a member
  // of `groups` (names of groups that exist) besides its own.
  explicit TestUser(const std::string& stem = "zhktest", const std::vector<std::string>& groups = {}) {
    if (::geteuid() != 0) {
      why_ = "needs root to make a test user";
      return;
    }
    std::string tool = Find("useradd");
    if (tool.empty()) {
      why_ = "useradd is missing";
      return;
    }
    name_ = stem + std::to_string(::getpid() % 100000);
    Run(Find("userdel"), {"userdel", name_});  // a leftover of an earlier run
    std::vector<std::string> add = {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group"};
    if (!groups.empty()) {
      std::string list;
      for (const std::string& g : groups) list += (list.empty() ? "" : ",") + g;
      add.insert(add.end(), {"--groups", list});
    }
    add.push_back(name_);
    if (Run(tool, add) != 0) {
      why_ = "useradd " + name_ + " failed";
      name_.clear();
      return;
    }
    passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
      why_ = "the new user " + name_ + " is unknown";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    made_ = true;
  }
  ~TestUser() {
    if (!name_.empty()) Run(Find("userdel"), {"userdel", name_});
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool Available() const { return made_; }
  const std::string& Why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // In a child process: becomes the user (its own group only, or `groups` as well). False on failure.
  bool Become(const std::vector<gid_t>& groups = {}) const {
    std::vector<gid_t> all = groups;
    all.push_back(gid_);
    return ::setgroups(all.size(), all.data()) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
  }

  // Runs `path` with `argv` (no shell); answers its exit code, -1 when it could not run.
  static int Run(const std::string& path, const std::vector<std::string>& argv) {
    if (path.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* env[] = {nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  static std::string Find(const char* tool) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
      std::string path = std::string(dir) + tool;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
  }

  std::string name_, why_;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
  bool made_ = false;

  friend class TestGroup;
};

class TestGroup {
 public:
  explicit TestGroup(const std::string& stem = "zhkgroup") {
    if (::geteuid() != 0) {
      why_ = "needs root to make a test group";
      return;
    }
    std::string tool = TestUser::Find("groupadd");
    if (tool.empty()) {
      why_ = "groupadd is missing";
      return;
    }
    name_ = stem + std::to_string(::getpid() % 100000);
    TestUser::Run(TestUser::Find("groupdel"), {"groupdel", name_});  // a leftover of an earlier run
    if (TestUser::Run(tool, {"groupadd", name_}) != 0) {
      why_ = "groupadd " + name_ + " failed";
      name_.clear();
      return;
    }
    group* g = ::getgrnam(name_.c_str());
    if (!g) {
      why_ = "the new group " + name_ + " is unknown";
      return;
    }
    gid_ = g->gr_gid;
    made_ = true;
  }
  ~TestGroup() {
    if (!name_.empty()) TestUser::Run(TestUser::Find("groupdel"), {"groupdel", name_});
  }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  bool Available() const { return made_; }
  const std::string& Why() const { return why_; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_, why_;
  gid_t gid_ = gid_t(-1);
  bool made_ = false;
};

}  // namespace zhk::testing
