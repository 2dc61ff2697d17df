/*
 * Wraps sd-event so that timers, deferred calls and descriptor watches become objects that own
 * their event source. Each object registers its own address with sd-event, and a static callback
 * turns that address back into the object and calls its stored function. Timer and Deferred make
 * their source on first use, then switch the same one on and off, with a flag that tells whether a
 * call is due. The callbacks clear that flag before calling out, because the function may set the
 * object again or destroy it.
 */
#include "internal/loop/loop.h"

#include <algorithm>
#include <utility>

namespace vardel::loop {

namespace {

std::uint64_t usecSinceBoot(Clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // sd-event takes an unsigned time, so a negative count would turn into one far in the future. As
  // 0 it is already past and the timer fires at once.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0));
}

}  // namespace

Error SdError(std::string_view what, int r) { return Error::FromErrno(what, r < 0 ? -r : r); }

Result<std::unique_ptr<Loop>> Loop::New() {
  sd_event* event = nullptr;
  if (const int r = sd_event_new(&event); r < 0) return SdError("making the event loop", r);
  return std::unique_ptr<Loop>(new Loop(event));
}

Loop::~Loop() { sd_event_unref(event_); }

Result<int> Loop::Run() {
  // A negative result means failure, so a code given to Exit has to be zero or more to come back
  // as a code.
  const int r = sd_event_loop(event_);
  if (r < 0) return SdError("running the event loop", r);
  return r;
}

void Loop::Exit(int code) { sd_event_exit(event_, code); }

bool Loop::RunUntil(const std::function<bool()>& done, Duration limit) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, since half a microsecond cut to 0 would make sd_event_run return without
    // waiting. With 25 ms left and no events, the waits are about 10, 10 and 5 ms.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
    if (sd_event_run(event_, static_cast<std::uint64_t>(std::min<std::int64_t>(left, 10'000))) < 0) return false;
    // A finished loop cannot be run again, so done() is asked one last time.
    if (sd_event_get_state(event_) == SD_EVENT_FINISHED) return done();
  }
  return true;
}

Error Timer::At(Clock::time_point when) {
  const std::uint64_t usec = usecSinceBoot(when);
  if (!source_) {
    sd_event_source* s = nullptr;
    // An accuracy of 1 µs: sd-event would otherwise let a timer fire up to
    // 250 ms late, to coalesce wake-ups, and the agent's deadlines are its
    // own to keep.
    if (const int r = sd_event_add_time(event_, &s, CLOCK_MONOTONIC, usec, 1, &Timer::onTime, this); r < 0) {
      return SdError("setting a timer", r);
    }
    source_.reset(s);
  } else if (const int r = sd_event_source_set_time(source_.get(), usec); r < 0) {
    return SdError("setting a timer", r);
  }
  // A source that has fired or been stopped is off, and a new time alone does not turn it on
  // again.
  if (const int r = sd_event_source_set_enabled(source_.get(), SD_EVENT_ONESHOT); r < 0) {
    return SdError("setting a timer", r);
  }
  armed_ = true;
  return {};
}

void Timer::Stop() {
  // Also covers a timer that was never set, whose source_ is still null.
  if (!armed_) return;
  sd_event_source_set_enabled(source_.get(), SD_EVENT_OFF);
  armed_ = false;
}

int Timer::onTime(sd_event_source*, std::uint64_t, void* self) {
  auto* t = static_cast<Timer*>(self);
  t->armed_ = false;  // one-shot: sd-event has disabled the source
  t->fn_();           // may set the timer again, or destroy it
  return 0;
}

Error Deferred::Schedule() {
  if (scheduled_) return {};
  if (!source_) {
    sd_event_source* s = nullptr;
    if (const int r = sd_event_add_defer(event_, &s, &Deferred::onDefer, this); r < 0) {
      return SdError("deferring work", r);
    }
    source_.reset(s);
  }
  if (const int r = sd_event_source_set_enabled(source_.get(), SD_EVENT_ONESHOT); r < 0) {
    return SdError("deferring work", r);
  }
  scheduled_ = true;
  return {};
}

void Deferred::Cancel() {
  if (!scheduled_) return;
  sd_event_source_set_enabled(source_.get(), SD_EVENT_OFF);
  scheduled_ = false;
}

int Deferred::onDefer(sd_event_source*, void* self) {
  auto* d = static_cast<Deferred*>(self);
  // Cleared before fn: with the flag still set, a Schedule from inside fn would return early and
  // its request would be lost.
  d->scheduled_ = false;  // one-shot: sd-event has disabled the source
  d->fn_();               // may schedule again, or destroy this
  return 0;
}

Result<std::unique_ptr<Io>> Io::Watch(Loop& loop, int fd, std::uint32_t events,
                                      std::function<void(std::uint32_t)> fn) {
  // Made before the source, which needs its address. It lives on the heap, so that address holds
  // when the pointer is handed to the caller.
  std::unique_ptr<Io> io(new Io(std::move(fn)));
  sd_event_source* s = nullptr;
  if (const int r = sd_event_add_io(loop.get(), &s, fd, events, &Io::onIo, io.get()); r < 0) {
    return SdError("watching a descriptor", r);
  }
  io->source_.reset(s);
  // epoll reports EPOLLERR and EPOLLHUP even for an empty mask, so an empty watch has to be
  // switched off to stay quiet.
  if (events == 0) sd_event_source_set_enabled(s, SD_EVENT_OFF);
  return io;
}

Error Io::SetEvents(std::uint32_t events) {
  if (events == 0) {
    sd_event_source_set_enabled(source_.get(), SD_EVENT_OFF);
    return {};
  }
  // The mask goes in before the source is enabled, so a paused watch does not wake up with its old
  // events.
  int r = sd_event_source_set_io_events(source_.get(), events);
  if (r >= 0) r = sd_event_source_set_enabled(source_.get(), SD_EVENT_ON);
  if (r < 0) return SdError("watching a descriptor", r);
  return {};
}

int Io::onIo(sd_event_source*, int, std::uint32_t revents, void* self) {
  static_cast<Io*>(self)->fn_(revents);  // may destroy this
  return 0;
}

}  // namespace vardel::loop
