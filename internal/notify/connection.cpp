#include "internal/notify/connection.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

void Later::Run(std::function<void()> fn) {
  queue_.push_back(std::move(fn));
  // sd-event fails to make or enable a source only when it is out of
  // memory, where an allocation of ours would have ended the process too.
  if (deferred_.Schedule()) std::abort();
}

void Later::runOne() {
  std::function<void()> fn = std::move(queue_.front());
  queue_.pop_front();
  // Before fn, which may destroy this.
  if (!queue_.empty() && deferred_.Schedule()) std::abort();
  fn();
}

Result<std::unique_ptr<Connection>> Connection::Open(loop::Loop& loop, Handlers handlers) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return busErrno(-r);
  std::unique_ptr<Connection> c(new Connection(loop, bus, std::move(handlers)));
  // A lost bus must never end the process or the loop from inside sd-bus,
  // and the connection ends when Close says so, not when the loop does.
  sd_bus_set_exit_on_disconnect(bus, 0);
  sd_bus_set_close_on_exit(bus, 0);
  // Every message passes the filter, which hands the signals on.
  r = sd_bus_add_filter(bus, nullptr, &Connection::onMessage, c.get());
  if (r >= 0) r = sd_bus_attach_event(bus, loop.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) return busErrno(-r);
  return c;
}

Connection::Connection(loop::Loop& loop, sd_bus* bus, Handlers handlers)
    : loop_(loop), bus_(bus), handlers_(std::move(handlers)), drain_(loop, [this] { end(false); }), later_(loop) {}

Connection::~Connection() {
  for (auto& [id, p] : pending_) sd_bus_slot_unref(p.slot);
  if (bus_ != nullptr) {
    sd_bus_detach_event(bus_);
    sd_bus_close_unref(bus_);
  }
}

bool Connection::EverReady() {
  if (!everReady_ && bus_ != nullptr && sd_bus_is_ready(bus_) > 0) everReady_ = true;
  return everReady_;
}

Connection::CallID Connection::Send(const MethodCall& call, Duration timeout, std::function<void(Reply)> done) {
  const CallID id = nextID_++;
  Pending& p = pending_[id];  // stays where it is until erased: the slot's callback gets its address
  p.conn = this;
  p.id = id;
  p.reply = call.reply;
  p.done = std::move(done);
  if (state_ == State::kClosed) {
    later_.Run([this, id] { complete(id, failed(Error::ConnectionClosed())); });
    return id;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, call.destination.c_str(), call.path, call.interface,
                                         call.member);
  if (r >= 0 && call.append) r = call.append(m);
  if (r >= 0) r = sd_bus_call_async(bus_, &p.slot, m, &Connection::onReply, &p, usec(timeout));
  sd_bus_message_unref(m);
  if (r < 0) {
    const Error err = sd_bus_is_open(bus_) > 0 ? busErrno(-r) : Error::ConnectionClosed();
    later_.Run([this, id, err] { complete(id, failed(err)); });
  }
  return id;
}

Connection::CallID Connection::SendLate(const MethodCall& call, Duration limit, Duration timeout,
                                       std::function<void()> overdue, std::function<void(Reply)> done) {
  const CallID id = Send(call, timeout, std::move(done));
  Pending& p = pending_.at(id);  // done never runs inside Send
  if (p.slot == nullptr) return id;  // not sent: it fails on a later iteration
  p.overdue = std::move(overdue);
  p.limit = std::make_unique<loop::Timer>(loop_, [this, id] { passedLimit(id); });
  // As in Later::Run: sd-event fails here only when out of memory.
  if (p.limit->After(limit)) std::abort();
  return id;
}

void Connection::passedLimit(CallID call) {
  auto it = pending_.find(call);
  if (it == pending_.end() || !it->second.overdue) return;
  std::function<void()> overdue = std::move(it->second.overdue);
  it->second.overdue = nullptr;
  overdue();
}

void Connection::Cancel(CallID call) {
  auto it = pending_.find(call);
  if (it == pending_.end() || it->second.slot == nullptr) return;
  // Its reply, should one come, now goes nowhere.
  it->second.slot = sd_bus_slot_unref(it->second.slot);
  it->second.overdue = nullptr;
  later_.Run([this, call] { complete(call, failed(Error::Cancelled())); });
}

void Connection::complete(CallID call, Reply reply) {
  auto node = pending_.extract(call);
  if (node.empty()) return;
  Pending& p = node.mapped();
  // While the reply's callback runs, sd-bus holds its own reference to the slot.
  p.slot = sd_bus_slot_unref(p.slot);
  p.done(std::move(reply));
  if (state_ == State::kDraining && pending_.empty()) later_.Run([this] { end(false); });
}

void Connection::Close(std::function<void()> done) {
  // Lost already: nothing to wait for. (Closing twice is the caller's
  // mistake; the Notifier closes once.)
  if (state_ != State::kOpen) {
    later_.Run(std::move(done));
    return;
  }
  state_ = State::kDraining;
  closeDone_ = std::move(done);
  // A connection that the bus never accepted sent nothing.
  if (pending_.empty() || !EverReady() || drain_.After(kDrain)) later_.Run([this] { end(false); });
}

void Connection::end(bool lost) {
  if (state_ == State::kClosed) return;
  const bool closing = state_ == State::kDraining;
  state_ = State::kClosed;
  drain_.Stop();
  // sd-bus does not complete outstanding calls when it closes. They fail
  // in the order they were sent, on a connection that is gone: a call
  // they send fails too.
  std::map<CallID, Pending> pending;
  pending.swap(pending_);
  for (auto& [id, p] : pending) p.slot = sd_bus_slot_unref(p.slot);
  // No flush: whoever still waited for a reply is told the connection is
  // closed.
  sd_bus_detach_event(bus_);
  bus_ = sd_bus_close_unref(bus_);
  for (auto& [id, p] : pending) p.done(failed(Error::ConnectionClosed()));
  if (closing) {
    std::function<void()> done = std::move(closeDone_);
    return done();  // may destroy this
  }
  // sd-bus ends a connection it has lost, whatever the cause, as reset: it
  // reports it so to anyone who asks it to go on.
  if (lost && handlers_.lost) handlers_.lost(busErrno(ECONNRESET));
}

std::string Connection::BusID() {
  sd_id128_t id;
  // sd_bus_get_bus_id would wait for the connection to be ready.
  if (!EverReady() || state_ == State::kClosed || sd_bus_get_bus_id(bus_, &id) < 0) return "";
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

int Connection::onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto* p = static_cast<Pending*>(userdata);
  Connection& c = *p->conn;
  c.EverReady();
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
  c.complete(p->id, std::move(reply));
  return 0;
}

// Receives every message that reaches the connection and hands the
// signals on.
int Connection::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& c = *static_cast<Connection*>(userdata);
  c.EverReady();
  // sd-bus's word that the connection is gone, after it has failed the
  // calls still out. The connection is closed on an iteration of its own:
  // not inside sd-bus.
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    c.later_.Run([&c] { c.end(true); });
    return 0;
  }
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

}  // namespace vardel::notify
