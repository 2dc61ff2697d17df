#include "cmd/vardel-agent/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/link/link.h"

extern char** environ;

namespace vardel::cmd {
namespace {

constexpr char kOpener[] = "xdg-open";
constexpr char kNullDevice[] = "/dev/null";
// Variables of the agent's environment that the child does not get:
//  - the agent may be given its token in VARDEL_TOKEN; the token goes to the
//    server alone, never to the browser that xdg-open starts, nor to
//    whatever that browser starts in turn;
//  - an activation token is good for one window of one program: the agent's
//    own (from whoever started the agent) is stale, and only the one the
//    notification service gave for this press may be handed on;
//  - NOTIFY_SOCKET is systemd's channel to the agent alone;
//  - CREDENTIALS_DIRECTORY names the agent's own systemd credentials, which
//    may hold its token: a program that reads credentials would take the
//    agent's for its own, and the directory goes away when the agent stops,
//    while the browser lives on.
constexpr std::string_view kWithheld[] = {"VARDEL_TOKEN=", "XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=",
                                          "NOTIFY_SOCKET=", "CREDENTIALS_DIRECTORY="};

// A file we could hand to execve: it exists, is not a directory, and this
// process (by its effective ids) may execute it.
bool isExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Owns the spawn attributes and file actions so that every way out of
// startDetached releases them.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_err_ = posix_spawnattr_init(&attr_);
    actions_err_ = posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    if (attr_err_ == 0) posix_spawnattr_destroy(&attr_);
    if (actions_err_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Fills in the child's set-up; returns 0 or an errno value.
  int Prepare() {
    if (attr_err_ != 0) return attr_err_;
    if (actions_err_ != 0) return actions_err_;
    // The agent blocks SIGINT, SIGTERM and SIGCHLD (they arrive through its
    // event loop) and ignores SIGPIPE; the child must start without either.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    if (int err = posix_spawnattr_setsigdefault(&attr_, &defaults)) return err;
    if (int err = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
      return err;
    }
    if (int err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, kNullDevice, O_RDONLY, 0)) {
      return err;
    }
    if (int err = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, kNullDevice, O_WRONLY, 0)) {
      return err;
    }
    if (int err = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, kNullDevice, O_WRONLY, 0)) {
      return err;
    }
    // Nothing else of the agent's reaches the child, even a descriptor
    // opened without close-on-exec (libcurl makes some that way): a browser
    // that xdg-open starts would keep the agent's connections open for its
    // whole life.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  int attr_err_ = 0;
  int actions_err_ = 0;
};

// The environment a child starts with: the agent's, without what is
// withheld, and with the activation token of the press, when there is one,
// under both names that programs look for it by (Wayland's and X11's).
class ChildEnvironment {
 public:
  explicit ChildEnvironment(std::string_view activation_token) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view e(*entry);
      if (std::none_of(std::begin(kWithheld), std::end(kWithheld), [&](auto w) { return e.starts_with(w); })) {
        entries_.push_back(*entry);
      }
    }
    if (!activation_token.empty()) {
      own_[0].append("XDG_ACTIVATION_TOKEN=").append(activation_token);
      own_[1].append("DESKTOP_STARTUP_ID=").append(activation_token);
      for (std::string& e : own_) entries_.push_back(e.data());
    }
    entries_.push_back(nullptr);
  }

  char* const* Entries() const { return entries_.data(); }

 private:
  std::string own_[2];
  std::vector<char*> entries_;
};

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const std::string quoted = "exec: " + Quote(name);
  const char* env = std::getenv("PATH");
  const std::string_view path = env == nullptr ? std::string_view() : std::string_view(env);
  // An unset or empty PATH names no directory at all.
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string file = dir;
    if (file.back() != '/') file.push_back('/');
    file.append(name);
    if (!isExecutable(file)) continue;
    if (dir.front() != '/') {
      return Error::New(quoted + ": cannot run executable found relative to current directory");
    }
    return file;
  }
  return Error::New(quoted + ": executable file not found in $PATH", ErrorKind::kNotFound);
}

Result<ProcessCommand> browserCommand(std::string_view link) {
  if (Error err = link::Check(link)) return err;
  ProcessCommand command;
  command.argv = {kOpener, std::string(link)};
  Result<std::string> path = lookPath(kOpener);
  if (path.ok()) {
    command.path = std::move(path.value());
  } else {
    command.lookup_error = path.error();
  }
  return command;
}

Result<pid_t> startDetached(const ProcessCommand& command, std::string_view activation_token) {
  if (command.lookup_error) return command.lookup_error;

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // posix_spawn, not posix_spawnp: the program was looked up by lookPath,
  // which refuses relative PATH entries and never falls back to a default
  // search path.
  SpawnSetup setup;
  int err = setup.Prepare();
  pid_t pid = 0;
  if (err == 0) {
    const ChildEnvironment env(activation_token);
    err = posix_spawn(&pid, command.path.c_str(), setup.actions(), setup.attr(), argv.data(), env.Entries());
  }
  if (err != 0) return Error::FromErrno("exec: " + Quote(command.path), err);
  return pid;
}

Error Browser::Open(std::string_view link, std::string_view activation_token) {
  Result<ProcessCommand> command = browserCommand(link);
  if (!command.ok()) return command.error();
  Result<pid_t> pid = startDetached(*command, activation_token);
  if (!pid.ok()) return Wrapf("starting xdg-open: ", pid.error());
  sd_event_source* s = nullptr;
  if (sd_event_add_child(loop_.get(), &s, *pid, WEXITED, &Browser::onExit, this) >= 0) children_[*pid].reset(s);
  return {};
}

// sd-event has reaped the process; its exit status is of no interest.
int Browser::onExit(sd_event_source*, const siginfo_t* info, void* self) {
  static_cast<Browser*>(self)->children_.erase(info->si_pid);  // this callback's own source
  return 0;
}

}  // namespace vardel::cmd
