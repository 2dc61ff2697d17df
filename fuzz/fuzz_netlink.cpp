// Parses arbitrary bytes as a datagram of routing messages. The parser must
// read only the bytes it is given (AddressSanitizer checks that, the input
// being a buffer of exactly its size), return at most one event per message
// it stepped over, and name each removed address in the numeric form that
// inet_pton reads back to the same text.
#include <arpa/inet.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/wakeup/netlink.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsNumericAddress(const std::string& text) {
  unsigned char raw[16];
  char back[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), raw) == 1) {
      return inet_ntop(family, raw, back, sizeof back) != nullptr && text == back;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vardel::wakeup::Event;
  const std::vector<Event> events = vardel::wakeup::ParseRouteMessages(std::span<const std::uint8_t>(data, size));
  Require(events.size() <= size / NLMSG_HDRLEN);
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Kind::kNetworkUp: Require(e.address.empty() || IsNumericAddress(e.address)); break;
      case Event::Kind::kAddressRemoved: Require(IsNumericAddress(e.address)); break;
      case Event::Kind::kResumed: Require(false); break;
    }
  }
  return 0;
}
