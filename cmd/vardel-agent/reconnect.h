// What cuts a connection to the server, or the pause before the next one,
// short: the machine woke up from sleep, or the network changed under it.
//
// After a sleep the stream's TCP connection cannot be trusted (the server
// has usually dropped it, and its reset never arrived), and keep-alive
// would take half a minute or more to find out. So the agent asks, for each
// event of the wake-up watcher (internal/wakeup), whether it cuts short
// what is under way:
//   - a wake-up ends the stream or the pause, whichever is under way;
//   - a new default route or global address ends a pause;
//   - a new default route or global address also ends an attempt to
//     connect that is still under way (it began on the network as it was);
//   - the removal of an open stream's own local address ends the stream.
// The agent then reconnects at once, at most once a second.
#pragma once

#include <string_view>

#include "internal/wakeup/wakeup.h"

namespace vardel::cmd {

enum class Phase { kConnecting, kStreaming, kPausing };
enum class Reason { kNone, kResumed, kNetworkChanged };

// Why e cuts the phase under way short; kNone when it does not. `local` is
// the open stream's local address as libcurl gives it ("" when unknown; an
// IPv6 one may carry its zone, which the kernel leaves out when it names a
// removed address).
Reason CutShort(Phase phase, const wakeup::Event& e, std::string_view local);

}  // namespace vardel::cmd
