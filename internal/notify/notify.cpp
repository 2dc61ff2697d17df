#include "internal/notify/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "internal/api/snooze.h"
#include "internal/base/waitflags.h"

namespace vardel::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::string_view kActionInvoked = "org.freedesktop.Notifications.ActionInvoked";
constexpr std::string_view kNotificationClosed = "org.freedesktop.Notifications.NotificationClosed";

// The two subscriptions, in the order they are made. The rules are sent
// verbatim with the bus's own AddMatch: sd_bus_add_match would also filter
// locally, and sd_bus_match_signal orders the keys differently.
struct Subscription {
  const char* signal;
  const char* rule;
};
constexpr Subscription kSubscriptions[] = {
    {"ActionInvoked",
     "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop."
     "Notifications',member='ActionInvoked',sender='org.freedesktop.Notifications'"},
    {"NotificationClosed",
     "type='signal',path='/org/freedesktop/Notifications',interface='org.freedesktop."
     "Notifications',member='NotificationClosed',sender='org.freedesktop.Notifications'"},
};

constexpr std::size_t kNotPending = static_cast<std::size_t>(-1);

// An error from a negative errno result of sd-bus, worded by the system.
// Errors that mean the connection is gone carry the closed-connection
// identity.
Error busErrno(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ENOTCONN || err == ECONNRESET || err == EPIPE || err == ESHUTDOWN) {
    kind = ErrorKind::kConnectionClosed;
  }
  return Error::New(std::move(text), kind, err);
}

// The error reply of a method call: "<error name>: <message>".
Error methodError(const sd_bus_error* e) {
  std::string text = e != nullptr && e->name != nullptr ? e->name : "unknown error";
  if (e != nullptr && e->message != nullptr && *e->message != '\0') {
    text.append(": ").append(e->message);
  }
  return Error::New(std::move(text));
}

Error expectSignature(sd_bus_message* m, const char* want) {
  const char* got = sd_bus_message_get_signature(m, 1);
  if (got == nullptr) got = "";
  if (std::strcmp(got, want) == 0) return {};
  return Error::New(std::string("reply has type \"") + got + "\", expected \"" + want + "\"");
}

// D-Bus strings cannot hold a NUL byte; sd-bus would cut the text there.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Reads one basic value of the wire type T and keeps it as Kept.
template <class T, class Kept>
int readNumber(sd_bus_message* m, char type, BusValue& v) {
  T x{};
  const int r = sd_bus_message_read_basic(m, type, &x);
  v.Value = static_cast<Kept>(x);
  return r;
}

// Reads the body of m into values, stopping at the first value it cannot read.
void readBody(sd_bus_message* m, std::vector<BusValue>& values) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
    BusValue v;
    int r = 0;
    switch (type) {
      case SD_BUS_TYPE_BYTE: r = readNumber<std::uint8_t, std::uint64_t>(m, type, v); break;
      case SD_BUS_TYPE_BOOLEAN: {
        int x = 0;
        r = sd_bus_message_read_basic(m, type, &x);
        v.Value = std::uint64_t(x != 0);
        break;
      }
      case SD_BUS_TYPE_UINT16: r = readNumber<std::uint16_t, std::uint64_t>(m, type, v); break;
      case SD_BUS_TYPE_UINT32: r = readNumber<std::uint32_t, std::uint64_t>(m, type, v); break;
      case SD_BUS_TYPE_UINT64: r = readNumber<std::uint64_t, std::uint64_t>(m, type, v); break;
      case SD_BUS_TYPE_INT16: r = readNumber<std::int16_t, std::int64_t>(m, type, v); break;
      case SD_BUS_TYPE_INT32: r = readNumber<std::int32_t, std::int64_t>(m, type, v); break;
      case SD_BUS_TYPE_INT64: r = readNumber<std::int64_t, std::int64_t>(m, type, v); break;
      case SD_BUS_TYPE_DOUBLE: r = readNumber<double, double>(m, type, v); break;
      case SD_BUS_TYPE_STRING:
      case SD_BUS_TYPE_OBJECT_PATH:
      case SD_BUS_TYPE_SIGNATURE: {
        const char* x = nullptr;
        r = sd_bus_message_read_basic(m, type, &x);
        v.Value = std::string(x != nullptr ? x : "");
        break;
      }
      default:
        break;
    }
    if (r < 0) break;
    if (std::holds_alternative<std::monostate>(v.Value)) {
      // A container, a variant or a file descriptor: keep its type only.
      switch (type) {
        case SD_BUS_TYPE_ARRAY:
          v.Type.append(1, 'a').append(contents != nullptr ? contents : "");
          break;
        case SD_BUS_TYPE_STRUCT:
          v.Type.append(1, '(').append(contents != nullptr ? contents : "").append(1, ')');
          break;
        default:
          v.Type.assign(1, type);
          break;
      }
      if (sd_bus_message_skip(m, v.Type.c_str()) < 0) break;
    } else {
      v.Type.assign(1, type);
    }
    values.push_back(std::move(v));
  }
}

}  // namespace

// One method call, shared by the caller that sends it and waits for it and
// the bus thread that completes it.
struct Notifier::Call {
  enum class Method : std::uint8_t { kStart, kGetCapabilities, kNotify, kCloseNotification, kAddMatch };

  Call(Notifier* o, Method m) : owner(o), method(m) {}

  Notifier* const owner;
  const Method method;

  // Arguments. They point into the caller's frame; they are read only while
  // the caller sends the call.
  const Notification* n = nullptr;
  const std::vector<std::string>* actions = nullptr;
  const char* rule = nullptr;
  std::uint32_t id = 0;  // replaces_id for Notify, the id for CloseNotification
  std::uint8_t urgency = 0;
  std::int32_t expire = -1;

  // What the caller waits for: kDone once err and reply are set, and
  // kCancelled when the caller's context is cancelled.
  static constexpr std::uint32_t kDone = 1, kCancelled = 2;
  WaitFlags state;
  Error err;  // written before kDone is set, read after it was seen
  std::uint32_t reply = 0;

  // Guarded by Bus::busMu.
  bool completed = false;
  sd_bus_slot* slot = nullptr;
  std::size_t index = kNotPending;  // position in Bus::pending

  bool Done() const { return (state.Load() & kDone) != 0; }

  // Called with Bus::busMu held, which keeps the call alive meanwhile.
  void Complete(Error e, std::uint32_t value) {
    if (completed) return;
    completed = true;
    err = std::move(e);
    reply = value;
    state.Set(kDone);
  }
};

// The connection, and the bus thread that reads from it.
struct Notifier::Bus {
  Bus(Notifier& o, sd_bus* b, int fd) : owner(o), wakeFd(fd), bus(b) {}
  ~Bus() {
    Stop();
    ::close(wakeFd);
  }

  Notifier& owner;
  const int wakeFd;  // eventfd: wakes the bus thread from its poll
  std::thread thread;
  std::atomic<bool> stopping{false};  // Stop was called

  // The connection is used by one thread at a time, under busMu: by the bus
  // thread, which reads from it and runs the callbacks of sd-bus, and by a
  // thread that sends a call. A caller thus sends its message itself, with
  // no hand-over to the bus thread, and only the reply comes back through
  // the bus thread. busMu is never held while waiting: neither in poll nor
  // for a reply.
  std::mutex busMu;
  sd_bus* bus;                                 // guarded by busMu
  bool closed = false;                         // the bus thread has ended; guarded by busMu
  Error startError;                            // why a connection that never became ready ended
  std::vector<std::shared_ptr<Call>> pending;  // sent, reply outstanding; guarded by busMu
  std::shared_ptr<Call> start;                 // waits for the connection to be ready; guarded by busMu

  // Starts the bus thread, unless the connection is already closed.
  void Start() {
    std::lock_guard lock(busMu);
    if (!closed) thread = std::thread([this] { Run(); });
  }

  void Wake() {
    const std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) {
      // Only EAGAIN is possible, when the counter is already huge: the bus
      // thread is awake anyway.
    }
  }

  // Starts a call from the calling thread. False when the connection is
  // closed; the caller then gets ClosedError.
  bool Send(const std::shared_ptr<Call>& c) {
    std::lock_guard lock(busMu);
    if (closed) return false;
    StartCall(c);
    // A message that did not fit into the socket waits in sd-bus's queue;
    // the bus thread, asleep in poll, must then also wait for room.
    const int events = sd_bus_get_events(bus);
    if (events > 0 && (events & POLLOUT) != 0) Wake();
    return true;
  }

  // The caller gave up: forget the call; a late reply is then dropped by
  // sd-bus.
  void Release(Call& c) {
    std::lock_guard lock(busMu);
    if (start.get() == &c) start.reset();
    if (closed) return;
    if (c.slot != nullptr) c.slot = sd_bus_slot_unref(c.slot);
    std::shared_ptr<Call> owned = DropPending(c);
  }

  // Starts delivering the connection's signals to the signal queue.
  void WatchSignals() {
    std::lock_guard lock(busMu);
    // Fails only for lack of memory; the agent then gets no answers.
    if (!closed) sd_bus_add_filter(bus, nullptr, &Notifier::Bus::OnMessage, &owner);
  }

  // The error for a call that finds the connection closed.
  Error ClosedError(Call::Method method) {
    std::lock_guard lock(busMu);
    if (method == Call::Method::kStart && startError) return startError;
    return Error::ConnectionClosed();
  }

  void Stop() {
    stopping.store(true);
    Wake();
    // The bus thread may be waiting for room on the signal queue.
    owner.signals_.Close();
    if (thread.joinable()) {
      thread.join();
    } else {
      // No bus thread ever ran: the connection is closed here.
      std::lock_guard lock(busMu);
      if (!closed) Shutdown(0);
    }
  }

  void Run() {
    std::unique_lock lock(busMu);
    Shutdown(Drive(lock, [this] { return stopping.load(); }));
  }

  // Reads from the connection and runs the callbacks of sd-bus until
  // `until` holds, checked with busMu held. Returns 0 then, or the errno
  // that ended the connection.
  template <class Until>
  int Drive(std::unique_lock<std::mutex>& lock, Until until) {
    while (!until()) {
      int r = Process();
      if (r < 0) return -r;
      if (r > 0) continue;  // there may be more to process
      r = Wait(lock);
      if (r < 0) return -r;
    }
    return 0;
  }

  // Runs the callbacks for what has already come in, without waiting.
  // Returns 0, or the errno that ended the connection.
  int Drain() {
    for (;;) {
      const int r = Process();
      if (r <= 0) return -r;
    }
  }

  // One step of sd-bus (sd_bus_process's result: < 0 the connection ended,
  // 0 nothing left to do for now), and the start call completed once the
  // connection is ready.
  int Process() {
    const int r = sd_bus_process(bus, nullptr);
    if (r >= 0 && start && sd_bus_is_ready(bus) > 0) {
      start->Complete({}, 0);
      start.reset();
    }
    return r;
  }

  // Sleeps, with busMu released, until the connection or Stop needs
  // attention. Without a pending timeout of sd-bus (calls are sent without
  // one) it waits without limit: an idle Notifier never wakes up.
  int Wait(std::unique_lock<std::mutex>& lock) {
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) return fd;
    const int events = sd_bus_get_events(bus);
    if (events < 0) return events;
    std::uint64_t until = UINT64_MAX;
    const int r = sd_bus_get_timeout(bus, &until);
    if (r < 0) return r;
    int timeoutMs = -1;
    if (until != UINT64_MAX) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const std::uint64_t now =
          static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
      const std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
    lock.unlock();
    const int pr = ::poll(fds, 2, timeoutMs);
    const int pollErrno = errno;
    if (pr > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (::read(wakeFd, &count, sizeof count) < 0) {
        // EAGAIN: nothing to take.
      }
    }
    lock.lock();
    if (pr < 0) return pollErrno == EINTR ? 0 : -pollErrno;
    return 0;
  }

  void StartCall(const std::shared_ptr<Call>& c) {
    if (c->method == Call::Method::kStart) {
      start = c;
      // Whoever reads the connection (Start, later the bus thread)
      // completes it once the connection is ready; it may be ready already.
      Wake();
      return;
    }
    sd_bus_message* m = nullptr;
    int r = Build(*c, &m);
    // No timeout: 0 would mean sd-bus's default of 25 s.
    if (r >= 0) r = sd_bus_call_async(bus, &c->slot, m, &Notifier::Bus::OnReply, c.get(), UINT64_MAX);
    sd_bus_message_unref(m);
    if (r < 0) {
      c->Complete(sd_bus_is_open(bus) > 0 ? busErrno(-r) : Error::ConnectionClosed(), 0);
      return;
    }
    c->index = pending.size();
    pending.push_back(c);
  }

  int Build(const Call& c, sd_bus_message** m) {
    using Method = Call::Method;
    int r = 0;
    switch (c.method) {
      case Method::kGetCapabilities:
        return sd_bus_message_new_method_call(bus, m, kService, kObjectPath, kInterface, "GetCapabilities");
      case Method::kNotify: {
        const Notification& n = *c.n;
        if (hasNul(owner.appName_) || hasNul(n.Title) || hasNul(n.Body)) return -EINVAL;
        r = sd_bus_message_new_method_call(bus, m, kService, kObjectPath, kInterface, "Notify");
        if (r < 0) return r;
        r = sd_bus_message_append(*m, "susss", owner.appName_.c_str(), c.id, "", n.Title.c_str(),
                                  n.Body.c_str());
        if (r < 0) return r;
        r = sd_bus_message_open_container(*m, SD_BUS_TYPE_ARRAY, "s");
        if (r < 0) return r;
        for (const std::string& a : *c.actions) {
          r = sd_bus_message_append_basic(*m, SD_BUS_TYPE_STRING, a.c_str());
          if (r < 0) return r;
        }
        r = sd_bus_message_close_container(*m);
        if (r < 0) return r;
        return sd_bus_message_append(*m, "a{sv}i", 1, "urgency", "y", c.urgency, c.expire);
      }
      case Method::kCloseNotification:
        r = sd_bus_message_new_method_call(bus, m, kService, kObjectPath, kInterface, "CloseNotification");
        if (r < 0) return r;
        return sd_bus_message_append(*m, "u", c.id);
      case Method::kAddMatch:
        r = sd_bus_message_new_method_call(bus, m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "AddMatch");
        if (r < 0) return r;
        return sd_bus_message_append(*m, "s", c.rule);
      case Method::kStart:
        break;
    }
    return -EINVAL;
  }

  // Takes a call out of the pending list; returns the list's reference so
  // that the call outlives the caller's use of it.
  std::shared_ptr<Call> DropPending(Call& c) {
    if (c.index == kNotPending) return nullptr;
    std::shared_ptr<Call> owned = std::move(pending[c.index]);
    if (c.index + 1 != pending.size()) {
      pending[c.index] = std::move(pending.back());
      pending[c.index]->index = c.index;
    }
    pending.pop_back();
    c.index = kNotPending;
    return owned;
  }

  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    Call& c = *static_cast<Call*>(userdata);
    Bus& b = *c.owner->conn_;
    Error err;
    std::uint32_t id = 0;
    if (sd_bus_message_is_method_error(m, nullptr) > 0) {
      // While the connection is closing, sd-bus answers every outstanding
      // call with a made-up NoReply error.
      err = sd_bus_is_open(b.bus) > 0 ? methodError(sd_bus_message_get_error(m)) : Error::ConnectionClosed();
    } else if (c.method == Call::Method::kGetCapabilities) {
      err = expectSignature(m, "as");
    } else if (c.method == Call::Method::kNotify) {
      err = expectSignature(m, "u");
      if (!err) {
        const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, &id);
        if (r < 0) err = busErrno(-r);
      }
    }
    // sd-bus holds its own reference to the slot while this runs.
    c.slot = sd_bus_slot_unref(c.slot);
    std::shared_ptr<Call> owned = b.DropPending(c);
    c.Complete(std::move(err), id);
    return 0;
  }

  // Receives every message that reaches the connection and puts the signals
  // on the signal queue. A full queue holds the signal back: this waits for
  // room, and gives up only when the queue is closed.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto& self = *static_cast<Notifier*>(userdata);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
    Signal s;
    if (const char* sender = sd_bus_message_get_sender(m)) s.Sender = sender;
    if (const char* path = sd_bus_message_get_path(m)) s.Path = path;
    if (const char* iface = sd_bus_message_get_interface(m)) s.Name = iface;
    s.Name.append(1, '.');
    if (const char* member = sd_bus_message_get_member(m)) s.Name.append(member);
    readBody(m, s.Body);
    sd_bus_message_rewind(m, 1);
    self.signals_.Push(std::move(s));
    return 0;
  }

  // Fails everything that is still waiting, closes the connection and ends
  // the signal queue. Runs with busMu held: on the bus thread, or on the
  // thread that ends a connection no bus thread reads.
  void Shutdown(int exitErrno) {
    const Error closedErr = Error::ConnectionClosed();
    // What ended a connection that never became ready is the reason it
    // could not be made.
    const Error startErr = exitErrno != 0 ? busErrno(exitErrno) : closedErr;
    closed = true;
    if (sd_bus_is_ready(bus) <= 0) startError = startErr;
    // sd-bus does not complete outstanding calls when it closes.
    for (std::shared_ptr<Call>& c : pending) {
      if (c->slot != nullptr) c->slot = sd_bus_slot_unref(c->slot);
      c->index = kNotPending;
      c->Complete(closedErr, 0);
    }
    pending.clear();
    if (start) {
      start->Complete(startErr, 0);
      start.reset();
    }
    // No flush: whoever still waited for a reply has been told the
    // connection is closed.
    bus = sd_bus_close_unref(bus);
    owner.signals_.Close();
  }
};

Notifier::Notifier(std::string app_name) : appName_(std::move(app_name)) {}

Notifier::~Notifier() {
  Close();
  conn_.reset();
}

namespace {
constexpr std::string_view kConnecting = "connecting to the session bus: ";
constexpr std::string_view kDesktop = " (is this a desktop session?)";
}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::New(const Context& ctx, std::string app_name) {
  Result<std::unique_ptr<Notifier>> n = Dial(std::move(app_name));
  if (!n.ok()) return n;
  if (Error err = (*n)->Start(ctx)) return err;
  (*n)->StartWatching();
  return n;
}

Result<std::unique_ptr<Notifier>> Notifier::Dial(std::string app_name) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Wrapf(kConnecting, busErrno(-r), kDesktop);
  // A lost bus must never end the process.
  sd_bus_set_exit_on_disconnect(bus, 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    sd_bus_close_unref(bus);
    return Wrapf(kConnecting, busErrno(err), kDesktop);
  }

  std::unique_ptr<Notifier> n(new Notifier(std::move(app_name)));
  n->conn_ = std::make_unique<Bus>(*n, bus, wake);

  // sd_bus_open_user has only started the authentication. The start-up
  // calls are queued now, together: sd-bus sends them behind its Hello once
  // the bus has accepted the connection, so the set-up costs one round trip
  // rather than one per call.
  n->start_ = std::make_shared<Call>(n.get(), Call::Method::kStart);
  n->caps_ = std::make_shared<Call>(n.get(), Call::Method::kGetCapabilities);
  for (std::size_t i = 0; i < std::size(kSubscriptions); ++i) {
    n->matches_[i] = std::make_shared<Call>(n.get(), Call::Method::kAddMatch);
    n->matches_[i]->rule = kSubscriptions[i].rule;
  }
  n->sent_ = n->conn_->Send(n->start_) && n->conn_->Send(n->caps_) &&
             std::all_of(std::begin(n->matches_), std::end(n->matches_),
                         [&](const std::shared_ptr<Call>& c) { return n->conn_->Send(c); });
  return n;
}

Error Notifier::Start(const Context& ctx) {
  // No bus thread yet: the start-up replies are read on this thread, which
  // waits for them anyway. A stop ends the wait for the connection and the
  // service, not the one for the subscriptions.
  {
    std::atomic<bool> cancelled{false};
    CancelCallback onCancel = ctx.OnCancel([&] {
      cancelled.store(true);
      conn_->Wake();
    });
    const auto done = [](const std::shared_ptr<Call>& c) { return c->Done(); };
    std::unique_lock lock(conn_->busMu);
    if (!conn_->closed) {
      int failed = conn_->Drive(lock, [&] {
        if (!done(start_) || !done(caps_)) return cancelled.load();
        return std::all_of(std::begin(matches_), std::end(matches_), done);
      });
      // Replies that came in before the stop still count: the bus's answer
      // to the Hello may wait unread behind the stop.
      if (failed == 0 && cancelled.load()) failed = conn_->Drain();
      if (failed != 0) conn_->Shutdown(failed);
    }
  }
  // The replies are taken in order, so the first failure is the one reported.
  Error err;
  if (auto started = await(ctx, start_, sent_); !started) {
    err = Wrapf(kConnecting, started.error(), kDesktop);
  } else if (auto answered = await(ctx, caps_, sent_); !answered) {
    err = Wrapf("no notification service on the session bus: ", answered.error());
  } else {
    for (std::size_t i = 0; i < std::size(kSubscriptions) && !err; ++i) {
      if (auto added = await(Context::Background(), matches_[i], sent_); !added) {
        err = Wrapf(std::string("subscribing to ") + kSubscriptions[i].signal + ": ", added.error());
      }
    }
  }
  start_.reset();
  caps_.reset();
  for (auto& m : matches_) m.reset();
  if (err) {
    Close();
    return err;
  }
  return {};
}

void Notifier::StartWatching() {
  std::lock_guard lock(watchMu_);
  if (watching_.load(std::memory_order_relaxed) || closing_) return;
  watching_.store(true, std::memory_order_release);
  conn_->Start();
  // Signals before this point are of no interest: nothing has been shown.
  conn_->WatchSignals();
  watcher_ = std::thread([this] { watch(signals_); });
}

Error Notifier::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(watchMu_);
      closing_ = true;
    }
    if (conn_) conn_->Stop();
    if (watcher_.joinable()) {
      // The signal queue is closed now; the watcher handles what is left
      // on it, closes the action queue and ends.
      watcher_.join();
    } else {
      actions_.Close();  // no watcher ever ran to close it
    }
  });
  return {};
}

Result<std::uint32_t> Notifier::roundTrip(const Context& ctx, const std::shared_ptr<Call>& call) {
  // Without the bus thread no reply would come.
  if (!watching_.load(std::memory_order_acquire)) StartWatching();
  if (ctx.Cancelled()) return Error::Cancelled();
  return await(ctx, call, conn_->Send(call));
}

Result<std::uint32_t> Notifier::await(const Context& ctx, const std::shared_ptr<Call>& call, bool sent) {
  Call& c = *call;
  if (!sent) return conn_->ClosedError(c.method);
  CancelCallback onCancel = ctx.OnCancel([&c] { c.state.Set(Call::kCancelled); });
  if ((c.state.Wait() & Call::kDone) != 0) {
    if (c.err) return c.err;
    return c.reply;
  }
  conn_->Release(c);
  return Error::Cancelled();
}

std::vector<std::string> actionsFor(const Notification& n) {
  std::vector<std::string> actions;
  const bool ack = !n.AckURL.empty();
  const bool snooze = ack && !n.SnoozeURL.empty();
  const bool open = !n.URL.empty();
  if (!ack && !open) return actions;
  actions.reserve(2u * (ack + snooze + open));
  if (ack) {
    actions.emplace_back("vardel-ack");
    actions.emplace_back("已处理");
  }
  if (snooze) {
    actions.emplace_back("vardel-snooze");
    actions.push_back(api::SnoozeLabel(n.SnoozeFor));
  }
  if (open) {
    actions.emplace_back("default");
    actions.emplace_back("打开");
  }
  return actions;
}

std::uint8_t urgency(std::string_view level, std::string_view severity) {
  if (level == "L0") return 2;
  if (level == "L1") return 1;
  if (level == "L2" || level == "L3") return 0;
  if (severity == "critical" || severity == "error") return 2;
  if (severity == "warning") return 1;
  if (severity == "info" || severity == "debug") return 0;
  return 1;
}

std::uint32_t Notifier::replaces(std::string_view event_id) {
  if (event_id.empty()) return 0;
  std::lock_guard lock(mu_);
  return shown_.Latest(event_id);
}

Error Notifier::Show(const Context& ctx, const Notification& n) {
  const std::vector<std::string> actions = actionsFor(n);
  auto call = std::make_shared<Call>(this, Call::Method::kNotify);
  call->n = &n;
  call->actions = &actions;
  call->urgency = urgency(n.Level, n.Severity);
  call->expire = n.AckURL.empty() ? -1 : 0;
  call->id = replaces(n.EventID);
  auto shown = roundTrip(ctx, call);
  if (!shown) return Wrapf("showing notification: ", shown.error());
  if (!n.EventID.empty() && (!n.AckURL.empty() || !n.URL.empty())) {
    const std::uint32_t id = *shown;
    std::lock_guard lock(mu_);
    shown_.Put(id, Links{n.EventID, n.AckURL, n.SnoozeURL, n.URL});
  }
  return {};
}

Result<bool> Notifier::Dismiss(const Context& ctx, std::string_view event_id) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = shown_.Latest(event_id);
    if (id == 0) return false;
  }
  auto call = std::make_shared<Call>(this, Call::Method::kCloseNotification);
  call->id = id;
  auto closed = roundTrip(ctx, call);
  if (!closed) return Wrapf("closing notification: ", closed.error());
  return true;
}

std::optional<InvokedAction> actionInvoked(const Signal& s) {
  if (s.Body.size() < 2 || s.Body[0].Type != "u" || s.Body[1].Type != "s") return std::nullopt;
  return InvokedAction{static_cast<std::uint32_t>(std::get<std::uint64_t>(s.Body[0].Value)),
                       std::get<std::string>(s.Body[1].Value)};
}

std::optional<std::uint32_t> closedID(const Signal& s) {
  if (s.Body.empty() || s.Body[0].Type != "u") return std::nullopt;
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(s.Body[0].Value));
}

std::optional<Action> actionFor(const Remembered& n, std::string_view key) {
  const auto action = [&](std::string url, bool snooze, bool open) {
    return Action{std::string(n.EventID()), std::move(url), snooze, open};
  };
  if (key == "vardel-ack" && !n.AckURL().empty()) return action(std::string(n.AckURL()), false, false);
  if (key == "vardel-snooze" && !n.AckURL().empty()) {
    if (std::string url = n.SnoozeURL(); !url.empty()) return action(std::move(url), true, false);
  }
  if (key == "default") {
    if (std::string url = n.URL(); !url.empty()) return action(std::move(url), false, true);
  }
  return std::nullopt;
}

void Notifier::watch(BoundedQueue<Signal>& signals) {
  while (std::optional<Signal> s = signals.Pop()) {
    if (s->Name == kActionInvoked) {
      const std::optional<InvokedAction> invoked = actionInvoked(*s);
      if (!invoked) continue;
      std::optional<Action> action;
      {
        std::lock_guard lock(mu_);
        const Remembered* shown = shown_.Find(invoked->id);
        if (shown == nullptr) continue;
        action = actionFor(*shown, invoked->key);
      }
      // Never waits: a press that finds the queue full is dropped.
      if (action) actions_.TryPush(std::move(*action));
    } else if (s->Name == kNotificationClosed) {
      if (const std::optional<std::uint32_t> id = closedID(*s)) forget(*id);
    }
  }
  actions_.Close();
}

void Notifier::forget(std::uint32_t id) {
  std::lock_guard lock(mu_);
  shown_.Erase(id);
}

}  // namespace vardel::notify
