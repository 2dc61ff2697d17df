#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vardel {

struct ContextState {
  bool never_cancelled = false;  // Background()
  std::mutex mu;
  std::condition_variable cv;  // signalled on cancel and when a callback finishes
  bool cancelled = false;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback that Cancel is running right now, and on which thread.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the registration on the parent alive for as long as the child lives.
  CancelCallback parent_link;

  void Cancel() {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    cv.notify_all();
    // Callbacks run without the lock held, one at a time, so that they may
    // take other locks and so that Stop can tell whether one is running.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }
};

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CancelCallback::Stop() {
  if (!state_) return false;
  auto state = std::move(state_);
  std::uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id) > 0) return true;
  if (state->running_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return state->running_id != id; });
  }
  return false;
}

void Canceller::Cancel() const {
  if (state_) state_->Cancel();
}

Context::Context() : Context(Background()) {}

Context Context::Background() {
  // Never destroyed, so that threads still running at exit can use it.
  static const std::shared_ptr<ContextState>& background = *new std::shared_ptr<ContextState>([] {
    auto state = std::make_shared<ContextState>();
    state->never_cancelled = true;
    return state;
  }());
  return Context(background);
}

std::pair<Context, Canceller> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  if (parent.state_->never_cancelled) return {Context(state), Canceller(state)};
  std::weak_ptr<ContextState> weak = state;
  state->parent_link = parent.OnCancel([weak] {
    if (auto child = weak.lock()) child->Cancel();
  });
  return {Context(state), Canceller(state)};
}

bool Context::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Error Context::Err() const { return Cancelled() ? Error::Cancelled() : Error(); }

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  if (state_->never_cancelled) return {};
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelCallback(state_, id);
}

bool Context::WaitFor(Duration timeout) const {
  // Beyond about a century the deadline arithmetic would overflow; such a
  // wait is a wait for cancellation.
  constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);
  if (timeout >= kForever) {
    Wait();
    return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

}  // namespace vardel
