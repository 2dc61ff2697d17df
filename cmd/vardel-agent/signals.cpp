/*
 * Turns SIGINT and SIGTERM into the cancellation of a context. Start blocks both signals so that
 * they stay pending for a signalfd, and a watcher thread polls it beside an eventfd that Stop
 * writes to end the thread. Stop joins that thread before it drains and closes the descriptors, so
 * the two never use them at once.
 */
#include "cmd/vardel-agent/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vardel::cmd {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Reads every queued signal; true when there was at least one.
bool Drain(int signal_fd) {
  // The descriptor is non-blocking, so the read after the last pending signal fails and ends the
  // loop. Three SIGINTs before a read merge into one record.
  bool any = false;
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

}  // namespace

Result<std::unique_ptr<SignalStop>> SignalStop::Start(const Context& base) {
  sigset_t set = StopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno("blocking SIGINT and SIGTERM", rc);
  }
  int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    // Saved first, as the cleanup may overwrite errno.
    int err = errno;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Error::FromErrno("watching SIGINT and SIGTERM", err);
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    ::close(signal_fd);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Error::FromErrno("watching SIGINT and SIGTERM", err);
  }
  auto [ctx, cancel] = Context::WithCancel(base);
  std::unique_ptr<SignalStop> stop(new SignalStop(ctx, cancel, signal_fd, wake_fd));
  stop->watcher_ = std::thread([s = stop.get()] { s->Watch(); });
  return stop;
}

SignalStop::SignalStop(Context ctx, Canceller cancel, int signal_fd, int wake_fd)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signal_fd_(signal_fd), wake_fd_(wake_fd) {}

SignalStop::~SignalStop() { Stop(); }

void SignalStop::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop wins over a signal seen in the same round; its own drain takes that signal.
    if (fds[1].revents != 0) return;
    // The first signal cancels; later ones are read and have no effect.
    if (Drain(signal_fd_)) cancel_.Cancel();
  }
}

void SignalStop::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  watcher_.join();
  cancel_.Cancel();
  // Signals that came during the shutdown were part of it, not a new request.
  Drain(signal_fd_);
  ::close(signal_fd_);
  ::close(wake_fd_);
  // Only after the drain: a signal still pending would take its usual effect as soon as it is
  // unblocked.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vardel::cmd
