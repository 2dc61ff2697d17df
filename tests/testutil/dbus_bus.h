// A private D-Bus bus for tests, and a stand-in for the desktop notification
// service on it.
//
// DbusBus runs its own dbus-daemon with a configuration that starts no
// services on demand, so that a name nobody owns gives ServiceUnknown.
// StubNotifyd runs tests/notify/stub_notifyd.py on that bus: it owns
// org.freedesktop.Notifications, reports every method call it receives with
// its exact D-Bus types, and is driven through its stdin (see the script for
// the commands). Both throw std::runtime_error when they cannot start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/testutil/testutil.h"

namespace vardel::testutil {

class DbusBus {
 public:
  enum class Type { kSession, kSystem };
  // extra_config is put into the daemon's configuration as it is, for
  // example "<limit name=\"max_match_rules_per_connection\">1</limit>".
  // Type::kSystem makes a bus of the system type (for code that connects
  // with sd_bus_open_system, pointed at it by DBUS_SYSTEM_BUS_ADDRESS), with
  // the same permissive policy.
  explicit DbusBus(const std::string& extra_config = "", Type type = Type::kSession);
  ~DbusBus();
  DbusBus(const DbusBus&) = delete;
  DbusBus& operator=(const DbusBus&) = delete;

  // The address to connect to, as dbus-daemon printed it.
  const std::string& address() const { return address_; }
  // Kills the daemon (SIGKILL) and waits for it; every connection drops.
  void Kill();

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// One method call that the stub received.
struct StubCall {
  std::string sender;     // the caller's unique name
  std::string member;     // "Notify", "GetCapabilities", ...
  std::string signature;  // the body's signature, e.g. "susssasa{sv}i"
  // The body, one rendering per argument, separated by blanks: strings in
  // JSON quotes, numbers in decimal, arrays [a,b], dictionaries {k:v},
  // structs (a,b), and a variant as <type:value>, for example
  // "\"app\" 0 \"\" \"t\" \"b\" [] {\"urgency\":<y:1>} -1".
  std::string args;
};

class StubNotifyd {
 public:
  // startup_commands are carried out before the stub owns the name, e.g.
  // "mode Notify error" or "caps actions body body-markup".
  explicit StubNotifyd(const std::string& bus_address, std::vector<std::string> startup_commands = {});
  // Closes the stub's stdin, which ends it, and waits for it.
  ~StubNotifyd();
  // The same, before the end of the object's life: the service leaves the
  // bus. Nothing else may be called afterwards.
  void Stop() { stop(); }
  StubNotifyd(const StubNotifyd&) = delete;
  StubNotifyd& operator=(const StubNotifyd&) = delete;

  // The stub's own unique name on the bus.
  const std::string& unique_name() const { return unique_name_; }

  // Sends one command line and returns the text of its "ok" answer. Calls
  // reported before the answer are kept for NextCall. Throws on an "err"
  // answer or when the stub has gone.
  std::string Command(const std::string& line);

  // The next method call in the order received, waiting for it.
  StubCall NextCall();
  // The same without waiting: none when the stub has reported no further
  // call yet. For a test that runs an event loop meanwhile, with a watch
  // on reports_fd(), on which the stub's reports arrive.
  std::optional<StubCall> TryNextCall();
  int reports_fd() const { return out_; }
  // Every call received so far that NextCall has not returned yet. A call
  // whose reply the caller has seen is always among them.
  std::vector<StubCall> TakeCalls();

  // Emits a signal from the service's object, to everyone (destination "*")
  // or to one connection. Args are typed tokens: "u:5", "i:-1",
  // "s:vardel-ack" or "s:\"with blanks\"" (JSON).
  void Emit(const std::string& destination, const std::string& member,
            const std::string& args);

 private:
  std::string readLine();
  bool keepCall(const std::string& line);  // true when line reported a call
  void stop();

  pid_t pid_ = -1;
  int in_ = -1;   // the stub's stdin
  int out_ = -1;  // the stub's stdout
  std::string buffer_;
  std::string unique_name_;
  std::deque<StubCall> calls_;
};

}  // namespace vardel::testutil
