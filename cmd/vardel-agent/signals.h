// The stop context of a run: cancelled on the first SIGINT or SIGTERM.
#pragma once

#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vardel::cmd {

// Watches SIGINT and SIGTERM on a thread of its own, through a signalfd;
// nothing runs inside a signal handler. The first signal cancels the
// context; later ones have no effect until Stop.
class SignalStop {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so call it before any
  // other thread starts (threads inherit the mask), and starts the watch.
  static Result<std::unique_ptr<SignalStop>> Start(const Context& base);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  const Context& context() const { return ctx_; }

  // Ends the watch, cancels the context if no signal did, and unblocks the
  // two signals in the calling thread: from then on they have their usual
  // effect again. Idempotent; call it from the thread that called Start.
  void Stop();

 private:
  SignalStop(Context ctx, Canceller cancel, int signal_fd, int wake_fd);
  void Watch();

  Context ctx_;
  Canceller cancel_;
  int signal_fd_;
  int wake_fd_;
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace vardel::cmd
