#include "internal/notify/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace vardel::notify {

namespace {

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

Error expectSignature(sd_bus_message* m, const std::string& want) {
  const char* got = sd_bus_message_get_signature(m, 1);
  if (got == nullptr) got = "";
  if (want == got) return {};
  return Error::New(std::string("reply has type \"") + got + "\", expected \"" + want + "\"");
}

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

// Reads the values of a reply whose signature was checked.
Error readReply(sd_bus_message* m, const std::string& signature, Reply& reply) {
  int r = 0;
  if (signature == "u") {
    r = sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, &reply.u);
  } else if (signature == "as") {
    char** strv = nullptr;
    r = sd_bus_message_read_strv(m, &strv);
    for (char** s = strv; r >= 0 && s != nullptr && *s != nullptr; ++s) reply.strings.emplace_back(*s);
    for (char** s = strv; s != nullptr && *s != nullptr; ++s) std::free(*s);
    std::free(strv);
  }
  return r < 0 ? busErrno(-r) : Error();
}

Reply failed(Error err) {
  Reply r;
  r.err = std::move(err);
  return r;
}

std::uint64_t usec(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return busErrno(-r);
  // A lost bus must never end the process from inside sd-bus.
  sd_bus_set_exit_on_disconnect(bus, 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    sd_bus_close_unref(bus);
    return busErrno(err);
  }
  std::unique_ptr<Connection> c(new Connection(bus, wake));
  // Every message passes the filter, which hands the signals on.
  r = sd_bus_add_filter(bus, nullptr, &Connection::onMessage, c.get());
  if (r < 0) {
    c->bus_ = sd_bus_close_unref(c->bus_);
    return busErrno(-r);
  }
  return c;
}

Connection::Connection(sd_bus* bus, int wake_fd) : wakeFd_(wake_fd), bus_(bus) {}

void Connection::Start(Handlers handlers) {
  handlers_ = std::move(handlers);
  thread_ = std::thread([this] { run(); });
}

Connection::~Connection() {
  Close();
  ::close(wakeFd_);
  // Only when the bus thread never ran: it closes the bus as it ends.
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
}

void Connection::wake() {
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // Only EAGAIN is possible, when the counter is already huge: the bus
    // thread is awake anyway.
  }
}

bool Connection::Post(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(postMu_);
    if (ended_) return false;
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // Work posted before this was not taken yet: its wake-up is still due.
  if (first) wake();
  return true;
}

void Connection::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(postMu_);
      closing_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  });
}

bool Connection::runPosted() {
  bool closing = false;
  {
    std::lock_guard lock(postMu_);
    running_.swap(posted_);
    closing = closing_;
  }
  for (auto& fn : running_) fn();
  running_.clear();
  return !closing;
}

void Connection::run() {
  int err = 0;
  // Once Close was asked for: until when the replies of calls already sent
  // are awaited. A connection that the bus never accepted sent nothing.
  std::optional<Clock::time_point> drainUntil;
  for (;;) {
    if (!runPosted() && !drainUntil) drainUntil = Clock::now() + (everReady_.load() ? kDrain : Duration(0));
    if (drainUntil && (pending_.empty() || Clock::now() >= *drainUntil)) break;
    if (timer_ && Clock::now() >= timer_->when) {
      std::function<void()> fn = std::move(timer_->fn);
      timer_.reset();
      fn();
      continue;
    }
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      err = -r;
      break;
    }
    if (!everReady_.load() && sd_bus_is_ready(bus_) > 0) everReady_.store(true);
    if (r > 0) continue;  // there may be more to process
    r = wait(drainUntil);
    if (r < 0) {
      err = -r;
      break;
    }
  }
  shutdown(err);
}

// With no reply, no timer and no `by` due it waits without limit: an
// idle connection never wakes up.
int Connection::wait(std::optional<Clock::time_point> by) {
  const int fd = sd_bus_get_fd(bus_);
  if (fd < 0) return fd;
  const int events = sd_bus_get_events(bus_);
  if (events < 0) return events;
  std::uint64_t until = UINT64_MAX;  // CLOCK_MONOTONIC, in µs
  const int r = sd_bus_get_timeout(bus_, &until);
  if (r < 0) return r;
  std::optional<Clock::time_point> due;
  if (until != UINT64_MAX) due = Clock::time_point(std::chrono::microseconds(until));
  if (timer_ && (!due || timer_->when < *due)) due = timer_->when;
  if (by && (!due || *by < *due)) due = by;
  int timeoutMs = -1;
  if (due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
  }
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd_, POLLIN, 0}};
  const int pr = ::poll(fds, 2, timeoutMs);
  if (pr < 0) return errno == EINTR ? 0 : -errno;
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    if (::read(wakeFd_, &count, sizeof count) < 0) {
      // EAGAIN: nothing to take.
    }
  }
  return 0;
}

void Connection::Send(const MethodCall& call, Duration timeout, std::function<void(Reply)> done) {
  if (closed_) {
    done(failed(closedError()));
    return;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, call.destination.c_str(), call.path, call.interface,
                                         call.member);
  if (r >= 0 && call.append) r = call.append(m);
  const std::uint64_t number = nextNumber_++;
  // The entry stays where it is until it is erased: the slot's callback
  // gets its address.
  Pending& p = pending_[number];
  p.conn = this;
  p.number = number;
  p.reply = call.reply;
  p.done = std::move(done);
  if (r >= 0) r = sd_bus_call_async(bus_, &p.slot, m, &Connection::onReply, &p, usec(timeout));
  sd_bus_message_unref(m);
  if (r < 0) {
    auto failedCall = pending_.extract(number);
    failedCall.mapped().done(failed(sd_bus_is_open(bus_) > 0 ? busErrno(-r) : Error::ConnectionClosed()));
  }
}

void Connection::At(Clock::time_point when, std::function<void()> fn) { timer_ = Timer{when, std::move(fn)}; }

std::string Connection::BusID() {
  sd_id128_t id;
  if (closed_ || sd_bus_get_bus_id(bus_, &id) < 0) return "";
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

// What a call gets once the connection has ended: why it ended, when it
// was never accepted by the bus; otherwise that it is closed.
Error Connection::closedError() const {
  if (closedErrno_ != 0 && !everReady_.load()) return busErrno(closedErrno_);
  return Error::ConnectionClosed();
}

int Connection::onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto* p = static_cast<Pending*>(userdata);
  Connection& c = *p->conn;
  Reply reply;
  if (const char* sender = sd_bus_message_get_sender(m)) reply.sender = sender;
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    // While the connection is closing, sd-bus answers every outstanding
    // call with a made-up NoReply error.
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (sd_bus_is_open(c.bus_) > 0) {
      reply.err = methodError(e);
      if (e != nullptr && e->name != nullptr) reply.errorName = e->name;
    } else {
      reply.err = Error::ConnectionClosed();
    }
  } else if (!p->reply.empty()) {
    reply.err = expectSignature(m, p->reply);
    if (!reply.err) reply.err = readReply(m, p->reply, reply);
  }
  // sd-bus holds its own reference to the slot while this runs.
  auto node = c.pending_.extract(p->number);
  p->slot = sd_bus_slot_unref(p->slot);
  p->done(std::move(reply));
  return 0;
}

// Receives every message that reaches the connection and hands the
// signals on.
int Connection::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& c = *static_cast<Connection*>(userdata);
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
  if (c.handlers_.signal) c.handlers_.signal(s);
  return 0;
}

// Fails every call still waiting, closes the connection, runs the work
// posted meanwhile (its calls fail at once) and says why the thread ends.
// Runs on the bus thread as it ends.
void Connection::shutdown(int err) {
  closed_ = true;
  closedErrno_ = err;
  const Error closedErr = closedError();
  // sd-bus does not complete outstanding calls when it closes.
  std::unordered_map<std::uint64_t, Pending> pending;
  pending.swap(pending_);
  for (auto& [number, p] : pending) {
    p.slot = sd_bus_slot_unref(p.slot);
    p.done(failed(closedErr));
  }
  timer_.reset();
  // No flush: whoever still waited for a reply has been told the
  // connection is closed.
  bus_ = sd_bus_close_unref(bus_);
  for (;;) {
    {
      std::lock_guard lock(postMu_);
      if (posted_.empty()) {
        ended_ = true;
        break;
      }
      running_.swap(posted_);
    }
    for (auto& fn : running_) fn();
    running_.clear();
  }
  if (handlers_.ended) handlers_.ended(err != 0 ? busErrno(err) : Error());
}

}  // namespace vardel::notify
