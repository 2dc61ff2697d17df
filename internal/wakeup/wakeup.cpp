#include "internal/wakeup/wakeup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/wakeup/netlink.h"

namespace vardel::wakeup {

namespace {

// The sequence number of the request for the addresses there are.
constexpr std::uint32_t kDumpSequence = 1;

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

Watcher::Watcher(loop::Loop& loop, std::function<void(const Event&)> on_event)
    : onEvent_(std::move(on_event)), closeBus_(loop, [this] {
        logWithout(kNoSleep, busFailed_);
        bus_ = sd_bus_close_unref(bus_);
      }) {}

std::unique_ptr<Watcher> Watcher::Start(loop::Loop& loop, std::function<void(const Event&)> on_event) {
  std::unique_ptr<Watcher> w(new Watcher(loop, std::move(on_event)));
  w->bus_ = openSystemBus();
  if (w->bus_ != nullptr) {
    if (const int r = sd_bus_attach_event(w->bus_, loop.get(), SD_EVENT_PRIORITY_NORMAL); r < 0) {
      logWithout(kNoSleep, Error::FromErrno("watching the system bus", -r));
      w->bus_ = sd_bus_close_unref(w->bus_);
    } else {
      w->subscribe();
    }
  }
  w->netlink_ = openNetlink();
  if (w->netlink_ >= 0) {
    Result<std::unique_ptr<loop::Io>> watch =
        loop::Io::Watch(loop, w->netlink_, EPOLLIN, [self = w.get()](std::uint32_t) { self->readNetlink(); });
    if (!watch.ok()) {
      logWithout(kNoNetwork, watch.error());
      ::close(w->netlink_);
      w->netlink_ = -1;
    } else {
      w->netlinkWatch_ = std::move(*watch);
      w->askForAddresses();
    }
  }
  return w;
}

// Asks the kernel for the addresses there are now; its answer comes on the
// netlink socket like any message, marked with kDumpSequence. Should the
// request fail, the first renewal of an address counts once as new.
void Watcher::askForAddresses() {
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSequence;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  (void)::sendto(netlink_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
}

Watcher::~Watcher() {
  bus_ = sd_bus_close_unref(bus_);  // also detaches it from the loop
  netlinkWatch_.reset();
  if (netlink_ >= 0) ::close(netlink_);
}

void Watcher::endBus(const Error& err) {
  if (busFailed_) return;
  busFailed_ = err;
  // Fails only when sd-event is out of memory, as Later::Run says.
  if (closeBus_.Schedule()) std::abort();
}

void Watcher::subscribe() {
  int r = sd_bus_add_filter(bus_, nullptr, &Watcher::onMessage, this);
  if (r >= 0) {
    r = sd_bus_call_method_async(bus_, nullptr, kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
                                 &Watcher::onMatchAdded, this, "s", kOwnerRule);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(bus_, nullptr, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
                                 &Watcher::onOwner, this, "s", kLogin);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(bus_, nullptr, kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
                                 &Watcher::onMatchAdded, this, "s", kSleepRule);
  }
  if (r < 0) {
    logWithout(kNoSleep, Error::FromErrno("subscribing on the system bus", -r));
    bus_ = sd_bus_close_unref(bus_);
  }
}

int Watcher::onMatchAdded(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& w = *static_cast<Watcher*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    w.endBus(Wrapf("subscribing on the system bus: ", methodError(sd_bus_message_get_error(m))));
  }
  return 0;
}

int Watcher::onOwner(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& w = *static_cast<Watcher*>(userdata);
  if (sd_bus_message_is_method_error(m, "org.freedesktop.DBus.Error.NameHasNoOwner") > 0) return 0;
  const char* owner = nullptr;
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    w.endBus(Wrapf("asking who owns org.freedesktop.login1: ", methodError(sd_bus_message_get_error(m))));
  } else if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &owner) > 0) {
    w.loginOwner_ = owner;
  }
  return 0;
}

// Follows the owner of logind's name, and turns its PrepareForSleep(false)
// into kResumed. The sender is checked against that owner here, whatever
// the match rules say: any peer can send a signal to this connection alone,
// and the bus delivers that without asking the rules. sd-bus hands a lost
// connection in as a signal of its own, Disconnected.
int Watcher::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto& w = *static_cast<Watcher*>(userdata);
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    w.endBus(Error::FromErrno("reading the system bus", ECONNRESET));
    return 0;
  }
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
      w.loginOwner_ = newOwner;
    }
    return 0;
  }
  if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForSleep") > 0) {
    int start = 0;
    if (!w.loginOwner_.empty() && w.loginOwner_ == sender &&
        std::strcmp(path, "/org/freedesktop/login1") == 0 && sd_bus_message_has_signature(m, "b") > 0 &&
        sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &start) > 0 && start == 0) {
      w.onEvent_(Event{Event::Kind::kResumed, {}});
    }
  }
  return 0;
}

// Reads every datagram waiting on the netlink socket and hands on their
// events; several kNetworkUp read at once go on as one. A full receive
// buffer (ENOBUFS) means changes were lost, and counts as kNetworkUp.
void Watcher::readNetlink() {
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
      netlinkWatch_.reset();  // this callback's own source: touched no more below
      ::close(netlink_);
      netlink_ = -1;
      break;
    }
    // Only the kernel's own messages (port 0) are news of the network.
    if (from.nl_pid != 0) continue;
    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    std::vector<Event> got = ParseRouteMessages(bytes);
    // The answer to askForAddresses, not news: what is there already.
    nlmsghdr first{};
    std::memcpy(&first, buffer, std::min(sizeof first, bytes.size()));
    if ((first.nlmsg_flags & NLM_F_MULTI) != 0 && first.nlmsg_seq == kDumpSequence) {
      for (const Event& e : got) {
        if (e.kind == Event::Kind::kNetworkUp && !e.address.empty()) addresses_.insert(e.address);
      }
      continue;
    }
    for (Event& e : got) events.push_back(std::move(e));
  }
  bool upSent = false;
  for (const Event& e : events) {
    if (e.kind == Event::Kind::kAddressRemoved) addresses_.erase(e.address);
    if (e.kind == Event::Kind::kNetworkUp) {
      // An address the kernel merely renews is not new.
      if (!e.address.empty() && !addresses_.insert(e.address).second) continue;
      if (upSent) continue;
      upSent = true;
    }
    onEvent_(e);
  }
}

}  // namespace vardel::wakeup
