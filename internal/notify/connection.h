// A private connection to the D-Bus session bus, and the one thread that
// uses it.
//
// sd-bus objects may be used by one thread only, so one thread, the bus
// thread, does everything with the connection: it sends the calls, reads
// what comes in, runs each reply's callback and hands each signal on, in
// the order the messages arrive. Other threads never touch sd-bus: they
// Post work to the bus thread (and, for a result, wait on something of
// their own that the work completes). The bus thread sleeps in one poll on
// the bus socket and a wake-up eventfd, with a timeout only while a reply
// or a timer (At) is due, so an idle connection makes no wake-ups.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vardel::notify {

// One value of a signal's body. Type is the value's complete D-Bus type
// ("u", "s", "as", "a{sv}", ...). Basic values are kept: unsigned integers
// and booleans as uint64, signed integers as int64, "d" as double, strings,
// object paths and signatures as text. Containers, variants and file
// descriptors keep their type only.
struct BusValue {
  std::string Type;
  std::variant<std::monostate, std::uint64_t, std::int64_t, double, std::string> Value;
};

// A signal as it reached the connection. Sender is the unique name of the
// connection that sent it ("org.freedesktop.DBus" for the bus itself); Name
// is the interface, a point and the member.
struct Signal {
  std::string Sender;
  std::string Path;
  std::string Name;
  std::vector<BusValue> Body;
};

// A method call to send.
struct MethodCall {
  std::string destination;  // a well-known or a unique bus name
  const char* path;
  const char* interface;
  const char* member;
  // Appends the arguments; returns a negative errno on failure.
  std::function<int(sd_bus_message*)> append;
  // The reply's expected signature: "" (values not looked at), "u" or "as".
  const char* reply = "";
};

// The outcome of a method call.
struct Reply {
  Error err;              // an error reply, an unexpected reply, the end of the connection
  std::string errorName;  // the D-Bus name of an error reply
  std::string sender;     // the unique name of the connection that answered
  std::uint32_t u = 0;                // a "u" reply
  std::vector<std::string> strings;  // an "as" reply
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // What the bus thread hands on. Both run on the bus thread.
  struct Handlers {
    // Every signal that reaches the connection, in arrival order.
    std::function<void(const Signal&)> signal;
    // Once, as the bus thread ends: the empty error after Close, otherwise
    // why the connection ended.
    std::function<void(const Error&)> ended;
  };

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
  // runtime directory). sd-bus authenticates and registers with the bus in
  // the background; calls sent meanwhile go out once that is done.
  static Result<std::unique_ptr<Connection>> Open();
  // Starts the bus thread, which hands on what comes in to `handlers`.
  // Call once, before anything else.
  void Start(Handlers handlers);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From any thread: runs fn on the bus thread, after what was posted
  // before. Work posted before the connection ended still runs, with every
  // call failing at once; false when the bus thread has ended, and fn is
  // then dropped.
  bool Post(std::function<void()> fn);

  // Ends the bus thread after the work posted before, and closes the
  // connection. Calls already sent get a moment (`kDrain`) for their
  // replies, so that a notification the service put on screen is known to
  // whoever sent it; those still unanswered then fail. Acts once; later
  // calls return at once. Not from the bus thread.
  void Close();
  static constexpr Duration kDrain = std::chrono::milliseconds(500);

  // Bus thread only.

  // Sends a call; done runs exactly once, on the bus thread, with the
  // reply, or with the error that it got none within `timeout` (a NoReply
  // error of sd-bus's own) or that the connection ended. When the call
  // cannot be sent, done runs before Send returns.
  void Send(const MethodCall& call, Duration timeout, std::function<void(Reply)> done);
  // Runs fn at `when`, unless another At replaces it first. One timer.
  void At(Clock::time_point when, std::function<void()> fn);
  // Whether a timer is set.
  bool TimerSet() const { return timer_.has_value(); }
  // The bus's own id (128 bits as 32 hex digits): another bus, another
  // session. Empty until the connection is ready.
  std::string BusID();
  // Whether the bus ever accepted the connection. From any thread.
  bool EverReady() const { return everReady_.load(); }

 private:
  struct Pending {
    Connection* conn = nullptr;
    std::uint64_t number = 0;
    std::string reply;  // expected signature
    std::function<void(Reply)> done;
    sd_bus_slot* slot = nullptr;
  };
  struct Timer {
    Clock::time_point when;
    std::function<void()> fn;
  };

  Connection(sd_bus* bus, int wake_fd);

  void run();
  // Runs what was posted; false once Close was asked for.
  bool runPosted();
  // Sleeps until the connection, a poster, the timer or `by` needs
  // attention.
  int wait(std::optional<Clock::time_point> by);
  void wake();
  void shutdown(int err);
  Error closedError() const;

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  const int wakeFd_;  // eventfd: wakes the bus thread from its poll
  Handlers handlers_;
  std::thread thread_;
  std::once_flag closeOnce_;

  // Guards posted_, closing_ and ended_: the only state that other threads
  // share with the bus thread.
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;
  bool closing_ = false;  // Close was asked for
  bool ended_ = false;    // the bus thread has ended; Post drops work

  std::atomic<bool> everReady_{false};  // written by the bus thread only

  // The bus thread's own.
  std::vector<std::function<void()>> running_;  // what runPosted took from posted_
  sd_bus* bus_;
  bool closed_ = false;
  int closedErrno_ = 0;  // why the connection ended, when it was not Close
  std::uint64_t nextNumber_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;  // sent, no reply yet
  std::optional<Timer> timer_;
};

}  // namespace vardel::notify
