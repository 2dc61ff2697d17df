// The agent's one event loop, and small owners of what waits on it.
//
// The agent lives on one thread that runs one sd-event loop: the session
// and system buses are attached to it, and every socket, timer, signal and
// child process it waits for is a source of it. Nothing here is safe to
// use from another thread, and nothing needs to be: there is no other.
//
// Each source has one owner object, which removes the source when it goes.
// A callback may destroy its own owner (sd-event frees a source that is
// being dispatched only after its callback has returned), but must then
// return at once without touching it again.
#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace vardel::loop {

// CLOCK_MONOTONIC, the clock of the loop's timers.
using Clock = std::chrono::steady_clock;

struct SourceUnref {
  void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); }
};
// An owned sd-event source: disabled and released with its owner.
using Source = std::unique_ptr<sd_event_source, SourceUnref>;

class Loop {
 public:
  static Result<std::unique_ptr<Loop>> New();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  sd_event* get() const { return event_; }

  // Runs until Exit is called; returns Exit's code, or the error that
  // ended the loop itself.
  Result<int> Run();
  // Ends Run after the events of this iteration.
  void Exit(int code);
  // Runs the loop until done() holds or `limit` has passed; true when
  // done() held. done() is asked at least every 10 ms, so it may also
  // watch what happens outside the loop (a test's peer process). For
  // tests, which wait for a callback to have run; the agent itself never
  // polls.
  bool RunUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(30));

 private:
  explicit Loop(sd_event* event) : event_(event) {}
  sd_event* event_;
};

// A one-shot timer: runs fn once at the time it was set for. It runs only
// while it is set, so an idle agent is never woken by it.
class Timer {
 public:
  Timer(Loop& loop, std::function<void()> fn) : event_(loop.get()), fn_(std::move(fn)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Sets the timer, replacing an earlier setting; also from fn. Fails only
  // when sd-event cannot make its source (out of memory).
  Error At(Clock::time_point when);
  Error After(Duration d) { return At(Clock::now() + std::chrono::duration_cast<Clock::duration>(d)); }
  void Stop();
  bool Armed() const { return armed_; }

 private:
  static int onTime(sd_event_source* s, std::uint64_t usec, void* self);

  sd_event* event_;
  std::function<void()> fn_;
  Source source_;  // made at the first setting
  bool armed_ = false;
};

// Runs fn once, on a later iteration of the loop, after the events being
// handled now: for work that must not run inside a library's callback
// (libcurl forbids removing a transfer from its own callbacks).
class Deferred {
 public:
  Deferred(Loop& loop, std::function<void()> fn) : event_(loop.get()), fn_(std::move(fn)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // Scheduling again before fn has run changes nothing. Fails only when
  // sd-event cannot make its source (out of memory).
  Error Schedule();
  void Cancel();

 private:
  static int onDefer(sd_event_source* s, void* self);

  sd_event* event_;
  std::function<void()> fn_;
  Source source_;
  bool scheduled_ = false;
};

// Watches a descriptor; fn gets the epoll events that came (EPOLLIN,
// EPOLLOUT, EPOLLERR, EPOLLHUP). The descriptor stays the caller's.
class Io {
 public:
  static Result<std::unique_ptr<Io>> Watch(Loop& loop, int fd, std::uint32_t events,
                                           std::function<void(std::uint32_t)> fn);
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // 0 stops the watch until events are set again.
  Error SetEvents(std::uint32_t events);

 private:
  explicit Io(std::function<void(std::uint32_t)> fn) : fn_(std::move(fn)) {}
  static int onIo(sd_event_source* s, int fd, std::uint32_t revents, void* self);

  std::function<void(std::uint32_t)> fn_;
  Source source_;
};

// sd-event's and sd-bus's negative errno results as errors.
Error SdError(std::string_view what, int r);

}  // namespace vardel::loop
