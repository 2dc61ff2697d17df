// The rtnetlink messages that concern the reconnect loop.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/wakeup/wakeup.h"

namespace vardel::wakeup {

// The events in one datagram read from a NETLINK_ROUTE socket, in order:
//   RTM_NEWROUTE of a unicast default route (destination length 0) of the
//     main table, IPv4 or IPv6: kNetworkUp;
//   RTM_NEWADDR of a global-scope address that is usable (not waiting for
//     or failed in duplicate address detection): kNetworkUp with the
//     address (IFA_LOCAL, else IFA_ADDRESS; empty when it has neither);
//   RTM_DELADDR: kAddressRemoved with the address (IFA_LOCAL, else
//     IFA_ADDRESS).
// Every length is checked against the bytes at hand. A message too short
// for what it says it holds, or of another kind, gives nothing; a header
// whose length does not fit ends the datagram, since where the next message
// starts is then unknown. The bytes need no particular alignment.
std::vector<Event> ParseRouteMessages(std::span<const std::uint8_t> bytes);

}  // namespace vardel::wakeup
