// The README's walk through, run as it stands: the indented lines of its section "A first walk
// through" that start with "$ " are the commands, in order; the indented lines after each are what
// it must print, each found in its output after the one before ("..." in a line stands for any
// text). Every command must exit 0.
//
// The commands are read as a shell would read them, within a small part of its syntax that means the
// same here: words split at blanks, '...' taken as it stands, "..." and bare words with $NAME and
// ${NAME} replaced from the walk's environment (inside "...", a backslash keeps the $, `, " or \ after
// it as it stands), leading NAME=value words set for that command alone, one ">> FILE" appending the
// command's standard output to FILE, and "export NAME=value ..." setting the environment of the
// commands after it. A line with any other shell syntax fails the test, so that the README shows
// nothing this test does not run. No shell runs: each program is found on the walk's PATH and
// started with its arguments.
//
// The walk keeps its nodes in /var/lib/zhk and makes its network namespaces, bridge and veth pairs
// with ip; this test runs it in a private mount namespace where /var/lib/zhk is a folder of its own
// and /run/netns a fresh one, and in a network namespace of its own, so that the names it gives
// devices cannot meet those of anything else on the machine. ZHK_BUILD is this build, whatever the
// walk's export says. Needs root and iproute2's ip; skips without them, or without mount or network
// namespaces.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kCommandSeconds = 90;
const char kSection[] = "## A first walk through";

struct Step {
  int line = 0;             // in README.md, from 1
  std::string text;         // the command as written
  std::vector<std::string> expected;
};

// The section's commands and the lines each must print.
std::vector<Step> ReadWalk(const std::string& readme, std::string* why) {
  std::ifstream in(readme);
  if (!in) {
    *why = "cannot read " + readme;
    return {};
  }
  std::vector<Step> steps;
  bool inside = false, found = false, after_command = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("## ", 0) == 0) {
      inside = line == kSection;
      found = found || inside;
      after_command = false;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("    ", 0) != 0) {
      if (!line.empty()) after_command = false;  // prose ends what a command prints
      continue;
    }
    std::string body = line.substr(4);
    while (!body.empty() && (body.back() == ' ' || body.back() == '\r')) body.pop_back();
    if (body.rfind("$ ", 0) == 0) {
      steps.push_back({number, body.substr(2), {}});
      after_command = true;
    } else if (after_command && !body.empty()) {
      steps.back().expected.push_back(body);
    }
  }
  if (!found) *why = std::string("README.md has no section \"") + kSection + "\"";
  return steps;
}

bool NameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// Splits a command line into words as a shell would, within the syntax the header names; the file of
// a ">> FILE" goes to *append_to (empty without one). Empty with *why set when the line uses anything
// else or an unknown variable.
std::vector<std::string> Words(const std::string& text, const std::map<std::string, std::string>& env,
                               std::string* append_to, std::string* why) {
  std::vector<std::string> words;
  std::optional<std::string> word;
  append_to->clear();
  bool redirect = false;  // the next word is the file of ">>"
  auto end_word = [&] {
    if (!word) return;
    if (redirect) {
      *append_to = *word;
      redirect = false;
    } else {
      words.push_back(*word);
    }
    word.reset();
  };
  auto expand = [&](size_t* i) -> bool {  // at '$'
    size_t start = *i + 1;
    bool braced = start < text.size() && text[start] == '{';
    if (braced) ++start;
    size_t end = start;
    while (end < text.size() && NameChar(text[end], end == start)) ++end;
    if (end == start || (braced && (end >= text.size() || text[end] != '}'))) {
      *why = "a '$' that is not a variable";
      return false;
    }
    const std::string name = text.substr(start, end - start);
    auto it = env.find(name);
    if (it == env.end()) {
      *why = "the variable " + name + " is not set in the walk";
      return false;
    }
    word = word.value_or("") + it->second;
    *i = braced ? end : end - 1;
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '>' && !word && !redirect && append_to->empty() && i + 1 < text.size() && text[i + 1] == '>') {
      redirect = true;  // ">>" as a word of its own ("2>>" would name a descriptor)
      ++i;
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        *why = "an unclosed quote";
        return {};
      }
      word = word.value_or("") + text.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      word = word.value_or("");
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '$') {
          if (!expand(&i)) return {};
        } else if (text[i] == '\\' && i + 1 < text.size() && std::strchr("$`\"\\", text[i + 1])) {
          *word += text[++i];
        } else if (text[i] == '\\' || text[i] == '`') {
          *why = "a backslash that keeps nothing, or a backquote, inside double quotes";
          return {};
        } else {
          *word += text[i];
        }
      }
      if (i >= text.size()) {
        *why = "an unclosed quote";
        return {};
      }
    } else if (c == '$') {
      if (!expand(&i)) return {};
    } else if (std::strchr("\\`|&;<>()*?[]{}~#!", c)) {
      *why = std::string("shell syntax this test does not run: '") + c + "'";
      return {};
    } else {
      word = word.value_or("") + c;
    }
  }
  end_word();
  if (redirect) {
    *why = "a '>>' without a file";
    return {};
  }
  return words;
}

bool IsAssignment(const std::string& word) {
  size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    if (!NameChar(word[i], i == 0)) return false;
  }
  return true;
}

// The executable `name` on `path` (a name with a '/' as it stands); empty when there is none.
std::string FindProgram(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Runs `argv` with `env` (NAME=value), standard output and error together into *output, or standard
// output appended to the file `append_to` when it is not empty; its exit code, -1 when it could not
// start (or open that file), -2 when it ran past the limit (then killed).
int RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output, const std::string& append_to = "") {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (append_to.empty()) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, append_to.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  // Read until every holder of the pipe has closed it: a node's supervisor gets its own output file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCommandSeconds);
  bool late = false;
  for (char buf[4096];;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, size_t(n));
  }
  close(fds[0]);
  if (late) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether `expected` ("..." for any text) is found in `output` from *at; moves *at past it.
bool FindLine(const std::string& output, const std::string& expected, size_t* at) {
  size_t pos = *at;
  size_t from = 0;
  bool first = true;
  while (from <= expected.size()) {
    size_t dots = expected.find("...", from);
    const std::string piece = expected.substr(from, dots == std::string::npos ? std::string::npos : dots - from);
    if (!piece.empty()) {
      size_t found = output.find(piece, pos);
      // The pieces of one line stay on one line of the output.
      if (found == std::string::npos || (!first && output.find('\n', pos) < found)) return false;
      pos = found + piece.size();
      first = false;
    }
    if (dots == std::string::npos) break;
    from = dots + 3;
  }
  *at = pos;
  return true;
}

class ReadmeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the walk makes nodes in /var/lib/zhk and network namespaces";
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
    }
    char dir[] = "/tmp/zhk-walk-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
    chmod(scratch_.c_str(), 0755);
    std::filesystem::create_directories(scratch_ + "/zhk");
    chmod((scratch_ + "/zhk").c_str(), 0755);
    std::error_code ec;
    if (!std::filesystem::exists("/var/lib/zhk")) {
      // The machine's /var/lib stays as it was: the folder is made in an overlay that only this
      // namespace sees (its upper layer on a tmpfs, as the root file system may itself be an
      // overlay). Without overlays the folder is made on the machine and removed at the end.
      const std::string lib = scratch_ + "/lib";
      std::filesystem::create_directories(lib);
      if (mount("tmpfs", lib.c_str(), "tmpfs", 0, "mode=0755") == 0) {
        mounted_.push_back(lib);
        std::filesystem::create_directories(lib + "/upper");
        std::filesystem::create_directories(lib + "/work");
        const std::string layers = "lowerdir=/var/lib,upperdir=" + lib + "/upper,workdir=" + lib + "/work";
        if (mount("overlay", "/var/lib", "overlay", 0, layers.c_str()) == 0) mounted_.push_back("/var/lib");
      }
      made_var_lib_zhk_ = std::filesystem::create_directories("/var/lib/zhk", ec) &&
                          std::find(mounted_.begin(), mounted_.end(), "/var/lib") == mounted_.end();
    }
    std::filesystem::create_directories("/run/netns", ec);
    if (mount((scratch_ + "/zhk").c_str(), "/var/lib/zhk", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount a folder of the test's on /var/lib/zhk: " << std::strerror(errno);
    }
    mounted_.push_back("/var/lib/zhk");
    if (mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a private /run/netns: " << std::strerror(errno);
    }
    mounted_.push_back("/run/netns");
    // The walk's bridge and veth pairs are made here, where no other test's devices are.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
    const char* path = std::getenv("PATH");
    const std::string ip_program = FindProgram("ip", path ? path : "");
    if (ip_program.empty()) GTEST_SKIP() << "needs iproute2's ip on PATH: the walk makes its network namespaces with it";
    std::string out;
    auto ip = [&](std::vector<std::string> args) {
      args.insert(args.begin(), ip_program);
      return RunCommand(args, {}, &out) == 0;
    };
    const bool veth = ip({"link", "add", "probe0", "type", "veth", "peer", "name", "probe1"});
    const bool bridge = veth && ip({"link", "add", "probebr0", "type", "bridge"});
    if (!bridge) GTEST_SKIP() << "the kernel makes no veth pair or bridge here: " << out;
    ip({"link", "del", "probe0"});
    ip({"link", "del", "probebr0"});
  }

  void TearDown() override {
    for (const std::string& root : roots_) {
      std::string ignored;
      RunCommand({ZHK_NODE_PROGRAM, "stop", "--root", root}, env_, &ignored);
    }
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (made_var_lib_zhk_) rmdir("/var/lib/zhk");
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  std::string scratch_;
  std::vector<std::string> mounted_;
  bool made_var_lib_zhk_ = false;  // on the machine itself, for want of an overlay
  std::map<std::string, std::string> env_;
  std::vector<std::string> roots_;  // of the nodes the walk made
};

// The value after `option` among `words`, empty when it is not there.
std::string OptionValue(const std::vector<std::string>& words, const std::string& option) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option) return words[i + 1];
  }
  return "";
}

TEST_F(ReadmeWalk, EveryCommandRunsAndPrintsWhatTheReadmeShows) {
  std::string why;
  const std::vector<Step> steps = ReadWalk(ZHK_README, &why);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_FALSE(steps.empty()) << "the walk has no commands";

  // The walk's environment: this one's, without the settings that place a node, and this build.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.rfind("ZHK_", 0) == 0) continue;
    env_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env_["ZHK_BUILD"] = ZHK_BUILD_DIR;
  env_["PWD"] = std::filesystem::current_path().string();

  // A first pass reads every line, so that a line the test cannot run fails before anything ran.
  // Variables are expanded in the second.
  for (const Step& s : steps) {
    std::map<std::string, std::string> loose;
    for (const char* name : {"ZHK_BUILD", "PATH", "PWD", "ZHK_MODULE_DIR", "ZHK_NODE_ROOT", "ZHK_NODE_NAME"}) {
      loose[name] = "";
    }
    std::string problem, append_to;
    std::vector<std::string> words = Words(s.text, loose, &append_to, &problem);
    ASSERT_TRUE(problem.empty()) << "README.md:" << s.line << ": " << problem << ": " << s.text;
    ASSERT_FALSE(words.empty()) << "README.md:" << s.line << ": an empty command";
  }

  for (const Step& s : steps) {
    SCOPED_TRACE("README.md:" + std::to_string(s.line) + ": $ " + s.text);
    std::string problem, append_to;
    std::vector<std::string> words = Words(s.text, env_, &append_to, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    if (words[0] == "export") {
      ASSERT_TRUE(append_to.empty()) << "export with '>>'";
      for (size_t i = 1; i < words.size(); ++i) {
        ASSERT_TRUE(IsAssignment(words[i])) << "export of " << words[i];
        const size_t eq = words[i].find('=');
        const std::string name = words[i].substr(0, eq);
        if (name != "ZHK_BUILD") env_[name] = words[i].substr(eq + 1);  // this build, always
      }
      continue;
    }
    std::map<std::string, std::string> env = env_;
    size_t first = 0;
    for (; first < words.size() && IsAssignment(words[first]); ++first) {
      const size_t eq = words[first].find('=');
      env[words[first].substr(0, eq)] = words[first].substr(eq + 1);
    }
    ASSERT_LT(first, words.size()) << "no program";
    std::vector<std::string> argv(words.begin() + long(first), words.end());
    const std::string program = FindProgram(argv[0], env["PATH"]);
    ASSERT_FALSE(program.empty()) << argv[0] << " is not on the walk's PATH";
    argv[0] = program;

    if (words[first] == "zhk-node" && argv.size() > 1 && argv[1] == "create") {
      roots_.push_back(OptionValue(argv, "--root"));
    }

    std::string output;
    const int code = RunCommand(argv, env, &output, append_to);
    ASSERT_EQ(code, 0) << (code == -1 && !append_to.empty() ? "cannot start it or open " + append_to + "\n" : "")
                       << output;
    size_t at = 0;
    for (const std::string& line : s.expected) {
      EXPECT_TRUE(FindLine(output, line, &at)) << "does not print, in this order: " << line << "\n" << output;
    }
  }
}

}  // namespace
