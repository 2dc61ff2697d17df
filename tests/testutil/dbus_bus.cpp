/*
 * Starts two helper processes for D-Bus tests and talks to them over pipes: a dbus-daemon, which
 * prints its address, and a Python stub, which takes commands on stdin. Output of both is read
 * through ReadLineFrom, which leaves bytes after the first LF in the caller's buffer for the next
 * call. The stub mixes command answers and call reports on one stdout, so after its first "ready"
 * line the readers pass lines through keepCall, which moves reports into the queue calls_. The bus
 * must be up first, since the stub is started with its address.
 */
#include "tests/testutil/dbus_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vardel::testutil {

namespace {

// How long to wait for a line from a helper before failing the test rather
// than hanging it. Nothing waits this long when things work.
constexpr int kReadTimeoutMs = 30000;

// Reads one line (without its LF) from fd into line, keeping the rest in
// buffer.
std::string ReadLineFrom(int fd, std::string& buffer, const char* who) {
  // The buffer is searched before polling, because poll says nothing about bytes already taken in.
  // If "a\nb\n" arrives in one read, the first call returns "a" and the second returns "b" without
  // touching fd.
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kReadTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // Zero from poll is the timeout. It starts afresh for each chunk, so it bounds the silence
    // between chunks, not the whole line.
    if (r <= 0) throw std::runtime_error(std::string(who) + ": no answer");
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero from read is end of file: no process holds the write end any more, so the line can
    // never be completed.
    if (n <= 0) throw std::runtime_error(std::string(who) + ": has gone away");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void Reap(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait; without the retry the child would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Blocks until the daemon has printed its address. With "unix:dir=" the daemon picks the socket's
// name itself, so its output is the only place to learn where to connect.
DbusBus::DbusBus(const std::string& extra_config, Type type) {
  const std::string config = dir_.Sub("bus.conf");
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>" + std::string(type == Type::kSystem ? "system" : "session") + "</type>\n"
            "  <listen>unix:dir=" + dir_.path() + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n" +
                extra_config +
                "</busconfig>\n");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The arguments are built before the fork, so that the child has nothing to allocate between
  // fork and exec. The strings must live until then, as argv only points into them.
  std::string config_arg = "--config-file=" + config;
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                             const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                             const_cast<char*>("--nosyslog"),
                             const_cast<char*>("--print-address=1"), nullptr};
  // The daemon's complaints (it cannot raise its fd limit as a normal user)
  // go to a log that is shown only when it fails to start.
  const std::string log = dir_.Sub("daemon.log");
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot create " + log);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(log_fd);
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The daemon dies with the test process, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come. The child
    // then has another parent than the one noted before the fork, and gives up.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(log_fd, 2);
    ::execve("/usr/bin/dbus-daemon", argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(log_fd);
  std::string buffer;
  try {
    // The parent's copy of the write end is closed by now, so a daemon that fails at once gives
    // end of file here instead of using up the whole timeout.
    address_ = ReadLineFrom(out[0], buffer, "dbus-daemon");
  } catch (const std::exception& e) {
    ::close(out[0]);
    // The destructor does not run when a constructor throws, so the child is reaped here. Killing
    // it before the log is read also means that nothing more is written to it.
    Kill();
    throw std::runtime_error(std::string(e.what()) + "; its log: " + ReadFile(log));
  }
  ::close(out[0]);
  if (address_.empty()) {
    Kill();
    throw std::runtime_error("dbus-daemon printed no address; its log: " + ReadFile(log));
  }
}

DbusBus::~DbusBus() { Kill(); }

void DbusBus::Kill() {
  // This makes a second call, such as the destructor's after an explicit Kill, do nothing. It also
  // keeps -1 from reaching kill, where it would mean every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(pid_);
  pid_ = -1;
}

StubNotifyd::StubNotifyd(const std::string& bus_address, std::vector<std::string> startup_commands) {
  // A write to a stub that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 survive the exec while the O_CLOEXEC originals do not. The stub thus
  // never holds the write end of its own stdin, and closing in_ really gives it end of file.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = std::string(VARDEL_SOURCE_DIR) + "/tests/notify/stub_notifyd.py";
  std::string address = bus_address;
  // Debian's interpreter: the first python3 on PATH may lack dbus and gi.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), address.data()};
  for (std::string& command : startup_commands) argv.push_back(command.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(in_);
    ::close(out_);
    throw std::runtime_error(std::string("starting the stub: ") + std::strerror(rc));
  }
  std::string line;
  try {
    line = readLine();
  } catch (...) {
    stop();
    throw;
  }
  if (line.rfind("ready ", 0) != 0) {
    stop();
    throw std::runtime_error("stub: unexpected first line: " + line);
  }
  // The name follows the six characters of "ready ": "ready :1.5" gives ":1.5".
  unique_name_ = line.substr(6);
}

StubNotifyd::~StubNotifyd() { stop(); }

// Stdin must be closed before the wait, since end of file is what ends the stub; the other way
// round Reap would block for ever. The members go back to -1, so a second call does nothing.
void StubNotifyd::stop() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) Reap(pid_);
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::string StubNotifyd::readLine() { return ReadLineFrom(out_, buffer_, "stub_notifyd"); }

std::string StubNotifyd::Command(const std::string& line) {
  const std::string text = line + "\n";
  std::string_view rest = text;
  // A pipe may take only part of the text, so the rest is sent until none is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("stub_notifyd: has gone away");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Reads up to one answer, so line must be a single command. "ok" gives an empty string, "ok 5"
  // gives "5", and anything else that is not a call report throws.
  for (;;) {
    std::string answer = readLine();
    if (keepCall(answer)) continue;
    if (answer == "ok") return "";
    if (answer.rfind("ok ", 0) == 0) return answer.substr(3);
    throw std::runtime_error("stub: " + line + ": " + answer);
  }
}

// A report has five fields parted by tabs: "call\t:1.7\tNotify\tu\t5" gives sender ":1.7", member
// "Notify", signature "u" and args "5". Whatever follows the fourth tab is args, further tabs
// included.
bool StubNotifyd::keepCall(const std::string& line) {
  if (line.rfind("call\t", 0) != 0) return false;
  StubCall call;
  std::string_view v = line;
  v.remove_prefix(5);
  std::string* fields[] = {&call.sender, &call.member, &call.signature};
  for (std::string* f : fields) {
    const auto tab = v.find('\t');
    if (tab == std::string_view::npos) throw std::runtime_error("stub: bad call line: " + line);
    f->assign(v.substr(0, tab));
    v.remove_prefix(tab + 1);
  }
  call.args.assign(v);
  calls_.push_back(std::move(call));
  return true;
}

StubCall StubNotifyd::NextCall() {
  // Outside a command the stub writes nothing but call reports.
  while (calls_.empty()) {
    const std::string line = readLine();
    if (!keepCall(line)) throw std::runtime_error("stub: unexpected line: " + line);
  }
  StubCall call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

std::optional<StubCall> StubNotifyd::TryNextCall() {
  for (;;) {
    if (!calls_.empty()) return NextCall();
    // A whole line may already be in buffer_, where poll cannot see it. readLine returns such a
    // line without blocking.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      const std::string line = readLine();
      if (!keepCall(line)) throw std::runtime_error("stub: unexpected line: " + line);
      continue;
    }
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    // Nothing to read now. An unfinished line stays in buffer_ for the next call to complete.
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("stub_notifyd: has gone away");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<StubCall> StubNotifyd::TakeCalls() {
  // The ping serves as a barrier: reports the stub wrote before its answer are read on the way to
  // it and land in calls_.
  Command("ping");
  std::vector<StubCall> calls(std::make_move_iterator(calls_.begin()),
                              std::make_move_iterator(calls_.end()));
  calls_.clear();
  return calls;
}

// Returns once the stub has answered "ok", and throws through Command if it answers otherwise.
void StubNotifyd::Emit(const std::string& destination, const std::string& member,
                       const std::string& args) {
  Command("signal " + destination + " /org/freedesktop/Notifications org.freedesktop.Notifications " +
          member + (args.empty() ? "" : " " + args));
}

}  // namespace vardel::testutil
