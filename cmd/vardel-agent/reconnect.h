// What cuts a connection to the server, or the pause before the next one,
// short: the machine woke up from sleep, or the network changed under it.
//
// After a sleep the stream's TCP connection cannot be trusted (the server
// has usually dropped it, and its reset never arrived), and keep-alive
// would take half a minute or more to find out. So the reconnect loop asks
// this class for the context of each stream and of each pause, and the
// wake-up watcher's thread (internal/wakeup) reports its events here, which
// cancel that context when they concern it:
//   - a wake-up ends the stream or the pause, whichever is under way;
//   - a new default route or global address ends a pause, and so does
//     either event between a stream and the pause after it;
//   - a new default route or global address also ends an attempt to
//     connect that is still under way (it began on the network as it was);
//   - the removal of an open stream's own local address ends the stream.
// The loop then reconnects at once, at most once a second.
#pragma once

#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/wakeup/wakeup.h"

namespace vardel::cmd {

class EarlyReconnect {
 public:
  enum class Reason { kNone, kResumed, kNetworkChanged };

  // The reconnect loop's side. Streaming and Pausing return the context of
  // the stream or the pause that begins, derived from parent.
  Context Streaming(const Context& parent);
  // The stream is open; its connection's local address (empty when not known).
  void Connected(std::string local_address);
  Context Pausing(const Context& parent);
  // Why the stream or pause that just ended was cut short, kNone when it
  // was not; forgets it.
  Reason Take();

  // The watcher's side, from its thread.
  void On(const wakeup::Event& e);

 private:
  enum class Phase { kNone, kStreaming, kPausing };
  Context begin(const Context& parent, Phase phase);

  std::mutex mu_;  // guards everything below
  Phase phase_ = Phase::kNone;
  Canceller cancel_;
  bool connected_ = false;  // the stream under way is open
  std::string local_;       // its local address, when known
  Reason why_ = Reason::kNone;
};

}  // namespace vardel::cmd
