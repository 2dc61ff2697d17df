// A private connection to the D-Bus session bus, and the thread that reads it.
//
// sd-bus objects are not thread-safe, so the connection is used under one
// lock, by one thread at a time: by its bus thread, which reads what comes
// in and runs the replies' callbacks, and by a thread that sends a method
// call. A caller thus sends its own call and only the reply comes back
// through the bus thread, which keeps a thread switch off every
// notification. The lock is never held while waiting: neither in poll nor
// for a reply.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"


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
  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
  // runtime directory) and starts the bus thread. sd-bus authenticates and
  // registers with the bus in the background; calls sent meanwhile go out
  // once that is done.
  static Result<std::unique_ptr<Connection>> Open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a call and waits for its reply, for ctx to be cancelled
  // (Error::Cancelled()) or for `timeout` to pass. on_reply, when given,
  // runs on the bus thread with the reply before the waiter is woken, in
  // the order of what comes in: before any signal that came after the
  // reply is delivered.
  Reply Call(const Context& ctx, const MethodCall& call, Duration timeout,
             const std::function<void(const Reply&)>& on_reply = {});

  // Runs fn on the bus thread, soon. Code running there (fn, and callbacks
  // of Send) may send calls with Send.
  void Post(std::function<void()> fn);
  // Sends a call from the bus thread; done runs there with the reply, which
  // comes within `timeout`.
  void Send(const MethodCall& call, Duration timeout, std::function<void(Reply)> done);

  // From now on every signal that reaches the connection goes on `signals`.
  // A full queue holds the signal back (and with it whatever came after it)
  // until there is room or the queue is closed.
  void DeliverSignals(BoundedQueue<Signal>& signals);

  // Whether the bus ever accepted the connection.
  bool EverReady() const { return everReady_.load(); }

  // Fails every call still waiting, closes the connection and the signal
  // queue, and ends the bus thread. Acts once; later calls return at once.
  void Close();

 private:
  struct Pending {
    Connection* conn = nullptr;
    std::uint64_t number = 0;
    std::string reply;  // expected signature
    std::function<void(Reply)> done;
    sd_bus_slot* slot = nullptr;
  };

  Connection(sd_bus* bus, int wake_fd);

  void run();
  int wait(std::unique_lock<std::mutex>& lock);
  void wake();
  // Sends with the lock held. Returns the call's number, or 0 when sending
  // failed (done has then run).
  std::uint64_t send(const MethodCall& call, std::uint64_t timeout_usec, std::function<void(Reply)> done);
  // Forgets a call whose caller gave up; a late reply is dropped.
  void forget(std::uint64_t number);
  void shutdown(int err);
  Error closedError() const;

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  const int wakeFd_;  // eventfd: wakes the bus thread from its poll
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> everReady_{false};
  std::once_flag closeOnce_;

  std::mutex mu_;  // the connection lock
  sd_bus* bus_;    // guarded by mu_
  bool closed_ = false;
  int closedErrno_ = 0;  // why the connection ended, when it was not Close
  std::uint64_t nextNumber_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;  // sent, no reply yet
  std::atomic<BoundedQueue<Signal>*> signals_{nullptr};

  std::mutex postMu_;  // guards posted_
  std::vector<std::function<void()>> posted_;
};

}  // namespace vardel::notify
