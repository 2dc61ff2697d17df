/*
 * Runs a child process with its three standard streams on pipes. A collector thread reads stdout
 * and stderr into raw_ and lines_ under mu_ and wakes waiters through cv_. WaitLine, and NextLine
 * through it, move one cursor per stream over those lines, while Lines and Output copy everything
 * and leave the cursors alone. Wait reaps the child once and keeps its status, which the
 * destructor relies on before it joins the thread.
 */
#include "tests/testutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vardel::testutil {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& program) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The dup2 copies survive the exec, the O_CLOEXEC originals do not. So the child holds no write
  // end of its own stdin, and CloseStdin reaches it as end of file.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child starts with no signal blocked and default dispositions, as
  // from a shell, whatever this test process has changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Pointers are taken only once envs is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // posix_spawn does not search PATH. With no program given, an empty argv throws out_of_range
  // here.
  const std::string path = program.empty() ? argv.at(0) : program;
  int rc = ::posix_spawn(&pid_, path.c_str(), &fa, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
  }
  in_ = in[1];
  // The thread owns both read ends from here on and closes them. It starts last because an
  // exception after it would destroy a joinable thread, which ends the program.
  collector_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
}

Process::~Process() {
  CloseStdin();
  // A zero timeout still checks once. A child already reaped gives its stored status, so no signal
  // goes to a pid that is no longer ours.
  if (!Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::hours(1));
  }
  if (collector_.joinable()) collector_.join();
}

void Process::Collect(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  std::string partial[2];
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // poll skips negative descriptors; otherwise a stream that has ended would wake the loop again
    // and again while the other is open.
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hangup shows up there as 0 bytes.
      if (p[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        open[i] = false;
        // Text after the last LF still counts as a line once the stream ends.
        if (!partial[i].empty()) lines_[i].push_back(partial[i]);
        ended_[i] = true;
      } else {
        raw_[i].append(buf, static_cast<std::size_t>(n));
        partial[i].append(buf, static_cast<std::size_t>(n));
        std::size_t lf;
        // A chunk may hold several lines or part of one: "a\nb" stores "a" and keeps "b" until its
        // LF comes.
        while ((lf = partial[i].find('\n')) != std::string::npos) {
          lines_[i].push_back(partial[i].substr(0, lf));
          partial[i].erase(0, lf + 1);
        }
      }
      cv_.notify_all();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

void Process::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("writing to the child failed");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

std::optional<std::string> Process::WaitLine(Stream which, const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so wake-ups for the other stream do not extend it.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    while (cursor_[which] < lines_[which].size()) {
      // The cursor moves before the test, so lines that do not match are gone for later calls.
      // match runs with mu_ held and must not call methods of this object that lock it.
      const std::string& line = lines_[which][cursor_[which]++];
      if (match(line)) return line;
    }
    // Checked only after the stored lines are used up, so the last lines of an ended stream are
    // still returned.
    if (ended_[which]) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && cursor_[which] >= lines_[which].size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::NextLine(Stream which, std::chrono::milliseconds timeout) {
  return WaitLine(which, [](const std::string&) { return true; }, timeout);
}

std::vector<std::string> Process::Lines(Stream which) {
  std::lock_guard lock(mu_);
  return lines_[which];
}

std::string Process::Output(Stream which) {
  std::lock_guard lock(mu_);
  return raw_[which];
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls must answer from the stored status.
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the collector take in what the process wrote before it ended.
      std::unique_lock lock(mu_);
      // The collector gets at least five seconds even if the timeout is spent, so Wait(0) may take
      // that long after an exit.
      cv_.wait_until(lock, std::max(deadline, Clock::now() + std::chrono::seconds(5)),
                     [&] { return ended_[0] && ended_[1]; });
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Test-side polling for a child's exit, bounded by the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vardel::testutil
