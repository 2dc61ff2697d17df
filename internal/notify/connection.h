// A private connection to the D-Bus session bus, on the agent's loop.
//
// The connection is attached to the loop (sd_bus_attach_event): sd-bus
// reads and writes when the bus socket is ready, and keeps the calls' time
// limits with a timer of the loop, so nothing here ever waits. Each reply
// runs its call's callback and each signal goes to Handlers::signal, in the
// order the messages arrive. An idle connection wakes nobody.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/loop/loop.h"

namespace vardel::notify {

// Work handed over on a later iteration of the loop, in the order given:
// for results known at once, which must not reach a caller inside the call
// that asked for them. Each piece runs on an iteration of its own, and may
// destroy the Later's owner; what is left then never runs.
class Later {
 public:
  explicit Later(loop::Loop& loop) : deferred_(loop, [this] { runOne(); }) {}
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void Run(std::function<void()> fn);

 private:
  void runOne();

  std::deque<std::function<void()>> queue_;
  loop::Deferred deferred_;
};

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
  struct Handlers {
    // Every signal that reaches the connection, in arrival order.
    std::function<void(const Signal&)> signal;
    // Once, on an iteration of its own, when the connection was lost (the
    // bus went away); never after Close. Calls still out have failed.
    std::function<void(const Error&)> lost;
  };

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
  // runtime directory) and attaches the connection to the loop. sd-bus
  // authenticates and registers with the bus as the loop runs; calls sent
  // meanwhile go out once that is done.
  static Result<std::unique_ptr<Connection>> Open(loop::Loop& loop, Handlers handlers);
  // Closes the connection at once; callbacks that have not run never do.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  using CallID = std::uint64_t;
  // Sends a call; done runs exactly once, never inside Send: with the
  // reply, or with the error that it got none within `timeout` (a NoReply
  // error of sd-bus's own), that it could not be sent, that it was
  // cancelled or that the connection ended. A callback may send calls,
  // Cancel and Close, but must not destroy the connection.
  CallID Send(const MethodCall& call, Duration timeout, std::function<void(Reply)> done);
  // Sends a call whose reply still counts after its time limit: when none
  // has come within `limit`, overdue runs, once, on an iteration of its
  // own, and the call stays out until `timeout` after it was sent. done
  // runs as for Send, with the reply whenever it comes. A call that could
  // not be sent fails without overdue.
  CallID SendLate(const MethodCall& call, Duration limit, Duration timeout, std::function<void()> overdue,
                  std::function<void(Reply)> done);
  // Gives up waiting for a call's reply: its done runs on a later
  // iteration with Error::Cancelled(). Nothing when it was answered.
  void Cancel(CallID call);

  // Stops the connection: calls already sent get up to kDrain for their
  // replies (a reply's callback still runs, and may send more; those get
  // the same deadline), so that a notification the service put on screen
  // is known to whoever sent it; those still unanswered then fail, the
  // connection is closed and done runs, on a later iteration. With nothing
  // outstanding it does not wait. Call once. done may destroy the
  // connection.
  void Close(std::function<void()> done);
  static constexpr Duration kDrain = std::chrono::milliseconds(500);

  // Whether the bus ever accepted the connection.
  bool EverReady();
  // The bus's own id (128 bits as 32 hex digits): another bus, another
  // session. Empty until the connection is ready.
  std::string BusID();

 private:
  struct Pending {
    Connection* conn = nullptr;
    CallID id = 0;
    std::string reply;  // expected signature
    std::function<void(Reply)> done;
    sd_bus_slot* slot = nullptr;  // null once the reply can no longer come
    // SendLate's: runs at the limit, unless the call is done by then.
    std::function<void()> overdue;
    std::unique_ptr<loop::Timer> limit;
  };
  enum class State {
    kOpen,
    kDraining,  // Close waits for the replies of calls already sent
    kClosed,    // closed, or lost
  };

  Connection(loop::Loop& loop, sd_bus* bus, Handlers handlers);

  // Runs done of `call` with reply, once.
  void complete(CallID call, Reply reply);
  // SendLate's limit for `call` has passed.
  void passedLimit(CallID call);
  // Closes the connection: after Close's drain, or once the bus is lost.
  void end(bool lost);

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  loop::Loop& loop_;
  sd_bus* bus_;
  Handlers handlers_;
  State state_ = State::kOpen;
  bool everReady_ = false;
  CallID nextID_ = 1;
  std::map<CallID, Pending> pending_;  // sent, done not run yet; in the order sent
  std::function<void()> closeDone_;
  loop::Timer drain_;  // Close's deadline for the replies
  Later later_;
};

}  // namespace vardel::notify
