// Tells the reconnect loop when the machine woke up from sleep or the
// network changed, so that it need not wait for keep-alive to find a
// connection that died meanwhile.
//
// Two sources, each optional, both on the agent's event loop: logind's
// PrepareForSleep signal on a private system-bus connection, and the
// kernel's routing messages on an rtnetlink socket. Neither wakes the loop
// unless it has something (or sd-bus has a reply outstanding with a time
// limit): an idle machine costs nothing.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/loop/loop.h"

namespace vardel::wakeup {

struct Event {
  enum class Kind {
    kResumed,         // logind reported the end of a sleep: PrepareForSleep(false)
    kNetworkUp,       // a new default route (IPv4 or IPv6) or a new global address (`address`)
    kAddressRemoved,  // an address was removed; `address` names it
  };
  Kind kind;
  std::string address;  // numeric, as inet_ntop writes it; empty for a route
};

class Watcher {
 public:
  // Opens a private system-bus connection (sd_bus_open_system, which honours
  // DBUS_SYSTEM_BUS_ADDRESS) and an rtnetlink socket, both watched by the
  // loop, which calls on_event for each event. on_event may not destroy the
  // watcher. Never fails: a source that cannot be used (no system bus, a
  // subscription refused, netlink not permitted) is left out with one INFO
  // line, and so is a source that fails later, such as a system bus that
  // goes away.
  static std::unique_ptr<Watcher> Start(loop::Loop& loop, std::function<void(const Event&)> on_event);
  // Closes both sources at once.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher(loop::Loop& loop, std::function<void(const Event&)> on_event);

  void subscribe();
  void endBus(const Error& err);  // leaves the sleep source out, once
  void readNetlink();
  void askForAddresses();

  static int onMatchAdded(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onOwner(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  const std::function<void(const Event&)> onEvent_;
  sd_bus* bus_ = nullptr;
  int netlink_ = -1;
  std::unique_ptr<loop::Io> netlinkWatch_;
  // The usable global addresses as far as the kernel has said (asked for
  // at the start, then followed): the kernel announces an address again
  // each time it renews its lifetime, which is no change of the network.
  std::set<std::string> addresses_;
  // A failed bus is let go from the loop, not from inside sd-bus's own
  // callback that found the failure.
  Error busFailed_;
  loop::Deferred closeBus_;
  // The unique name of the connection that owns org.freedesktop.login1;
  // empty when no one does or until the bus has said.
  std::string loginOwner_;
};

}  // namespace vardel::wakeup
