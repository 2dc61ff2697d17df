// Tells the reconnect loop when the machine woke up from sleep or the
// network changed, so that it need not wait for keep-alive to find a
// connection that died meanwhile.
//
// Two sources, each optional: logind's PrepareForSleep signal on the system
// bus, and the kernel's routing messages on an rtnetlink socket. The
// watcher's thread ("vardel-wakeup") owns a private system-bus connection,
// the netlink socket and an eventfd, and waits in one poll on the three of
// them; it wakes only when one of them has something, or when sd-bus has a
// reply outstanding with a time limit. An idle machine costs it nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vardel::wakeup {

struct Event {
  enum class Kind {
    kResumed,         // logind reported the end of a sleep: PrepareForSleep(false)
    kNetworkUp,       // a new default route (IPv4 or IPv6) or a new global address
    kAddressRemoved,  // an address was removed; `address` names it
  };
  Kind kind;
  std::string address;  // kAddressRemoved: numeric, as inet_ntop writes it
};

class Watcher {
 public:
  // Opens a private system-bus connection (sd_bus_open_system, which honours
  // DBUS_SYSTEM_BUS_ADDRESS) and an rtnetlink socket, and starts the thread
  // that calls on_event for each event; on_event runs on that thread,
  // should return soon and must not destroy the watcher. Never fails: a source that cannot be used (no
  // system bus, a subscription refused, netlink not permitted) is left out
  // with one INFO line, and so is a source that fails later, such as a
  // system bus that goes away. With neither source no thread is started.
  static std::unique_ptr<Watcher> Start(std::function<void(const Event&)> on_event);
  // Ends the thread at once and waits for it.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  class Loop;  // what the thread owns and runs; see wakeup.cpp

  explicit Watcher(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;  // null when there is no source
  std::thread thread_;
};

}  // namespace vardel::wakeup
