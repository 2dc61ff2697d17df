// The stop context: a cancellation handle shared by every task of the agent.
//
// A Context is cheap to copy; copies share one state. Background() is never
// cancelled. WithCancel() derives a context that is cancelled when its
// Canceller fires or when its parent is cancelled, whichever comes first.
//
// Blocking calls bind to a context in one of two ways:
//  - they wait on it directly (WaitFor, Wait), or
//  - they register a wake-up callback with OnCancel that interrupts whatever
//    they block in (curl_multi_wakeup, an eventfd write, a condition variable),
//    so that they return at once, without polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace vardel {

class Context;
struct ContextState;

// The handle returned by OnCancel. Destroying it (or calling Stop) removes the
// callback; when the callback is already running on another thread, Stop
// waits for it to finish, so that whatever the callback touches may be
// destroyed right after Stop returns.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept { *this = std::move(other); }
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Stop(); }

  // True when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  CancelCallback(std::shared_ptr<ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<ContextState> state_;
  std::uint64_t id_ = 0;
};

// Cancels the context it was made with. Safe from any thread, any number of
// times; only the first call has an effect.
class Canceller {
 public:
  Canceller() = default;
  void Cancel() const;

 private:
  friend class Context;
  explicit Canceller(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A child of parent, and the Canceller that cancels it.
  static std::pair<Context, Canceller> WithCancel(const Context& parent);

  // The default context is Background().
  Context();

  bool Cancelled() const;
  // The cancellation error once cancelled, else the empty value.
  Error Err() const;

  // Runs fn once when the context is cancelled, on the cancelling thread.
  // When the context is already cancelled, runs fn at once on this thread.
  // fn must not block and must not call Stop on its own handle.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  // Waits until the context is cancelled or `timeout` has passed, whichever
  // comes first, with one timed wait (no periodic wake-ups). Returns true
  // when the context was cancelled.
  bool WaitFor(Duration timeout) const;
  // Waits until the context is cancelled.
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

}  // namespace vardel
