#include "internal/wakeup/wakeup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/wakeup/netlink.h"

namespace vardel::wakeup {

namespace {

constexpr std::string_view kNoSleep = "not watching for sleep and wake-up";
constexpr std::string_view kNoNetwork = "not watching network changes";

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kLogin = "org.freedesktop.login1";

// The subscriptions, sent verbatim with the bus's own AddMatch, in this
// order: the watch on the owner of logind's name comes first, then the
// question who owns it now, then the sleep signal. The bus handles them in
// that order, so every change of owner after the answer arrives as a
// signal, and no broadcast PrepareForSleep arrives before the owner is
// known.
constexpr const char* kOwnerRule =
    "type='signal',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',sender='org.freedesktop.DBus',arg0='org.freedesktop.login1'";
constexpr const char* kSleepRule =
    "type='signal',path='/org/freedesktop/login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForSleep',sender='org.freedesktop.login1'";

void logWithout(std::string_view what, const Error& err) { DefaultLogger().Info(what, {{"error", err}}); }

// The error reply of a method call: "<error name>: <message>".
Error methodError(const sd_bus_error* e) {
  std::string text = e != nullptr && e->name != nullptr ? e->name : "unknown error";
  if (e != nullptr && e->message != nullptr && *e->message != '\0') text.append(": ").append(e->message);
  return Error::New(std::move(text));
}

// poll's timeout for sd-bus's next deadline: -1 (none) unless a call of
// sd-bus is waiting for its reply or for the connection to be set up.
int pollTimeout(sd_bus* bus) {
  std::uint64_t until = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  const std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A private connection to the system bus; null, after one INFO line, when
// there is none.
sd_bus* openSystemBus() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) {
    logWithout(kNoSleep, Error::FromErrno("connecting to the system bus", -r));
    return nullptr;
  }
  // A lost bus ends this source, never the process.
  sd_bus_set_exit_on_disconnect(bus, 0);
  return bus;
}

// A non-blocking rtnetlink socket that receives the changes of IPv4 and
// IPv6 routes and addresses; -1, after one INFO line, when the system does
// not allow one. It needs no privilege.
int openNetlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    logWithout(kNoNetwork, Error::FromErrno("opening a netlink socket", errno));
    return -1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    logWithout(kNoNetwork, Error::FromErrno("joining the netlink groups", errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The thread's state. Everything here but stop() is used by the thread
// alone once it runs.
class Watcher::Loop {
 public:
  // Takes over bus (or null), netlink (or -1) and wake, and sends the
  // subscriptions; the replies are read by run().
  Loop(std::function<void(const Event&)> on_event, sd_bus* bus, int netlink, int wake)
      : onEvent_(std::move(on_event)), bus_(bus), netlink_(netlink), wake_(wake) {
    if (bus_ != nullptr) subscribe();
  }

  ~Loop() {
    closeBus();
    if (netlink_ >= 0) ::close(netlink_);
    ::close(wake_);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool hasSource() const { return bus_ != nullptr || netlink_ >= 0; }

  // Waits for the sources and hands on their events until stop() is called
  // or no source is left.
  void run();

  // Ends run() at once; safe from any thread.
  void stop() {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // EAGAIN only, when the counter is already huge: run() wakes anyway.
    }
  }

 private:
  void subscribe();
  void processBus();
  void readNetlink();
  void closeBus() { bus_ = sd_bus_close_unref(bus_); }

  // Reply handlers of the subscription calls, and the filter that sees
  // every message that reaches the connection.
  static int onMatchAdded(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onOwner(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  const std::function<void(const Event&)> onEvent_;
  sd_bus* bus_;
  int netlink_;
  const int wake_;  // eventfd: stop() wakes the thread from poll through it
  // Why the bus source is to end, set by a handler while sd-bus is
  // processing; processBus acts on it once sd_bus_process has returned.
  Error busFailed_;
  // The unique name of the connection that owns org.freedesktop.login1;
  // empty when no one does or until the bus has said.
  std::string loginOwner_;
};

void Watcher::Loop::subscribe() {
  int r = sd_bus_add_filter(bus_, nullptr, &Loop::onMessage, this);
  if (r >= 0) {
    r = sd_bus_call_method_async(bus_, nullptr, kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
                                 &Loop::onMatchAdded, this, "s", kOwnerRule);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(bus_, nullptr, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
                                 &Loop::onOwner, this, "s", kLogin);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(bus_, nullptr, kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
                                 &Loop::onMatchAdded, this, "s", kSleepRule);
  }
  if (r < 0) {
    logWithout(kNoSleep, Error::FromErrno("subscribing on the system bus", -r));
    closeBus();
  }
}

int Watcher::Loop::onMatchAdded(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& loop = *static_cast<Loop*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr) > 0 && !loop.busFailed_) {
    loop.busFailed_ = Wrapf("subscribing on the system bus: ", methodError(sd_bus_message_get_error(m)));
  }
  return 0;
}

int Watcher::Loop::onOwner(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& loop = *static_cast<Loop*>(userdata);
  if (sd_bus_message_is_method_error(m, "org.freedesktop.DBus.Error.NameHasNoOwner") > 0) return 0;
  const char* owner = nullptr;
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    if (!loop.busFailed_) {
      loop.busFailed_ = Wrapf("asking who owns org.freedesktop.login1: ",
                              methodError(sd_bus_message_get_error(m)));
    }
  } else if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &owner) > 0) {
    loop.loginOwner_ = owner;
  }
  return 0;
}

// Follows the owner of logind's name, and turns its PrepareForSleep(false)
// into kResumed. The sender is checked against that owner here, whatever
// the match rules say: any peer can send a signal to this connection alone,
// and the bus delivers that without asking the rules.
int Watcher::Loop::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& loop = *static_cast<Loop*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  if (sender == nullptr || path == nullptr) return 0;
  if (sd_bus_message_is_signal(m, kBus, "NameOwnerChanged") > 0) {
    // Only the bus itself can send as org.freedesktop.DBus.
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (std::strcmp(sender, kBus) == 0 && std::strcmp(path, "/org/freedesktop/DBus") == 0 &&
        sd_bus_message_has_signature(m, "sss") > 0 &&
        sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) > 0 && std::strcmp(name, kLogin) == 0) {
      loop.loginOwner_ = newOwner;
    }
    return 0;
  }
  if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForSleep") > 0) {
    int start = 0;
    if (!loop.loginOwner_.empty() && loop.loginOwner_ == sender &&
        std::strcmp(path, "/org/freedesktop/login1") == 0 && sd_bus_message_has_signature(m, "b") > 0 &&
        sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &start) > 0 && start == 0) {
      loop.onEvent_(Event{Event::Kind::kResumed, {}});
    }
  }
  return 0;
}

// Handles everything sd-bus has read or can read now. A failure of the
// connection or a refused subscription ends the bus source.
void Watcher::Loop::processBus() {
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0 && !busFailed_) busFailed_ = Error::FromErrno("reading the system bus", -r);
    if (busFailed_) {
      logWithout(kNoSleep, busFailed_);
      closeBus();
      return;
    }
    if (r == 0) return;
  }
}

// Reads every datagram waiting on the netlink socket and hands on their
// events; several kNetworkUp read at once go on as one. A full receive
// buffer (ENOBUFS) means changes were lost, and counts as kNetworkUp.
void Watcher::Loop::readNetlink() {
  std::vector<Event> events;
  // Larger than any routing message the kernel sends on its own.
  alignas(nlmsghdr) std::uint8_t buffer[32768];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = ::recvfrom(netlink_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == ENOBUFS) {
        events.push_back({Event::Kind::kNetworkUp, {}});
        continue;
      }
      logWithout(kNoNetwork, Error::FromErrno("reading the netlink socket", err));
      ::close(netlink_);
      netlink_ = -1;
      break;
    }
    // Only the kernel's own messages (port 0) are news of the network.
    if (from.nl_pid != 0) continue;
    std::vector<Event> got = ParseRouteMessages(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    for (Event& e : got) events.push_back(std::move(e));
  }
  bool upSent = false;
  for (const Event& e : events) {
    if (e.kind == Event::Kind::kNetworkUp) {
      if (upSent) continue;
      upSent = true;
    }
    onEvent_(e);
  }
}

void Watcher::Loop::run() {
  for (;;) {
    if (bus_ != nullptr) processBus();
    if (!hasSource()) return;
    // The wake fd first, then whichever sources are left.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus_ != nullptr) {
      const int fd = sd_bus_get_fd(bus_);
      const int events = sd_bus_get_events(bus_);
      if (fd < 0 || events < 0) {
        logWithout(kNoSleep, Error::FromErrno("reading the system bus", fd < 0 ? -fd : -events));
        closeBus();
        continue;
      }
      fds[1] = {fd, static_cast<short>(events), 0};
      timeout = pollTimeout(bus_);
    }
    if (netlink_ >= 0) fds[2] = {netlink_, POLLIN, 0};  // poll skips a negative fd
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      // Only a fault of this code (EFAULT, EINVAL) or lack of memory.
      const Error err = Error::FromErrno("waiting for the system bus and the netlink socket", errno);
      if (bus_ != nullptr) logWithout(kNoSleep, err);
      if (netlink_ >= 0) logWithout(kNoNetwork, err);
      return;
    }
    if (fds[0].revents != 0) return;
    if (netlink_ >= 0 && fds[2].revents != 0) readNetlink();
  }
}

Watcher::Watcher(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

std::unique_ptr<Watcher> Watcher::Start(std::function<void(const Event&)> on_event) {
  sd_bus* bus = openSystemBus();
  const int netlink = openNetlink();
  if (bus == nullptr && netlink < 0) return std::unique_ptr<Watcher>(new Watcher(nullptr));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const Error err = Error::FromErrno("making an eventfd", errno);
    if (bus != nullptr) logWithout(kNoSleep, err);
    if (netlink >= 0) logWithout(kNoNetwork, err);
    sd_bus_close_unref(bus);
    if (netlink >= 0) ::close(netlink);
    return std::unique_ptr<Watcher>(new Watcher(nullptr));
  }
  auto loop = std::make_unique<Loop>(std::move(on_event), bus, netlink, wake);
  if (!loop->hasSource()) return std::unique_ptr<Watcher>(new Watcher(nullptr));
  std::unique_ptr<Watcher> w(new Watcher(std::move(loop)));
  try {
    w->thread_ = std::thread([l = w->loop_.get()] { l->run(); });
  } catch (const std::system_error& e) {
    const Error err = Error::New(std::string("starting a thread: ") + e.what());
    DefaultLogger().Info("not watching for sleep, wake-up and network changes", {{"error", err}});
    w->loop_.reset();
    return w;
  }
  pthread_setname_np(w->thread_.native_handle(), "vardel-wakeup");
  return w;
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    loop_->stop();
    thread_.join();
  }
}

}  // namespace vardel::wakeup
