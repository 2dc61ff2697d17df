#include "internal/wakeup/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

namespace vardel::wakeup {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The bytes from `offset` on; none when offset is past the end.
Bytes after(Bytes bytes, std::size_t offset) {
  return offset <= bytes.size() ? bytes.subspan(offset) : Bytes();
}

// A copy of the T at the start of bytes, which must be long enough. A
// datagram's bytes may sit anywhere in memory, so they are copied rather
// than pointed at as a T.
template <class T>
T load(Bytes bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The payload of the first attribute of the given type in attrs, a run of
// rtattr records; nullopt when there is none. A record whose length does
// not fit ends the run (the checks of RTA_OK).
std::optional<Bytes> findAttribute(Bytes attrs, unsigned short type) {
  while (attrs.size() >= sizeof(rtattr)) {
    const auto a = load<rtattr>(attrs);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size()) return std::nullopt;
    if (a.rta_type == type) return attrs.subspan(RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    attrs = after(attrs, RTA_ALIGN(a.rta_len));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> u32Attribute(Bytes attrs, unsigned short type) {
  const std::optional<Bytes> a = findAttribute(attrs, type);
  if (!a || a->size() != sizeof(std::uint32_t)) return std::nullopt;
  return load<std::uint32_t>(*a);
}

bool isInet(unsigned char family) { return family == AF_INET || family == AF_INET6; }

// A route the machine can now reach the world by: a unicast default route
// of the main table. Default routes of other tables (policy routing) and
// unreachable or blackhole ones are not.
bool isNewDefaultRoute(Bytes payload) {
  if (payload.size() < sizeof(rtmsg)) return false;
  const auto r = load<rtmsg>(payload);
  if (!isInet(r.rtm_family) || r.rtm_dst_len != 0 || r.rtm_type != RTN_UNICAST) return false;
  // rtm_table holds only tables below 256; RTA_TABLE holds any.
  const std::uint32_t table =
      u32Attribute(after(payload, NLMSG_ALIGN(sizeof(rtmsg))), RTA_TABLE).value_or(r.rtm_table);
  return table == RT_TABLE_MAIN;
}

// An address the machine can now reach the world from. An IPv6 address
// still in duplicate address detection cannot be used yet: the kernel
// reports it again once the detection has passed.
bool isNewGlobalAddress(Bytes payload) {
  if (payload.size() < sizeof(ifaddrmsg)) return false;
  const auto a = load<ifaddrmsg>(payload);
  if (!isInet(a.ifa_family) || a.ifa_scope != RT_SCOPE_UNIVERSE) return false;
  // IFA_FLAGS, when present, holds all the flags; ifa_flags only the low 8.
  const std::uint32_t flags =
      u32Attribute(after(payload, NLMSG_ALIGN(sizeof(ifaddrmsg))), IFA_FLAGS).value_or(a.ifa_flags);
  return (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
}

// The message's address in numeric form. IFA_LOCAL is the interface's own
// address where it differs from IFA_ADDRESS (the peer of a point-to-point
// link); IPv6 usually sends IFA_ADDRESS alone.
std::optional<std::string> addressOf(Bytes payload) {
  if (payload.size() < sizeof(ifaddrmsg)) return std::nullopt;
  const auto a = load<ifaddrmsg>(payload);
  const std::size_t size = a.ifa_family == AF_INET ? sizeof(in_addr) : a.ifa_family == AF_INET6 ? sizeof(in6_addr) : 0;
  if (size == 0) return std::nullopt;
  const Bytes attrs = after(payload, NLMSG_ALIGN(sizeof(ifaddrmsg)));
  std::optional<Bytes> address = findAttribute(attrs, IFA_LOCAL);
  if (!address) address = findAttribute(attrs, IFA_ADDRESS);
  if (!address || address->size() != size) return std::nullopt;
  in6_addr raw{};  // large enough for either family
  std::memcpy(&raw, address->data(), size);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(a.ifa_family, &raw, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::vector<Event> ParseRouteMessages(Bytes bytes) {
  std::vector<Event> events;
  // The checks of NLMSG_OK, then NLMSG_NEXT.
  while (bytes.size() >= sizeof(nlmsghdr)) {
    const auto h = load<nlmsghdr>(bytes);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size()) break;
    const Bytes payload = bytes.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    switch (h.nlmsg_type) {
      case RTM_NEWROUTE:
        if (isNewDefaultRoute(payload)) events.push_back({Event::Kind::kNetworkUp, {}});
        break;
      case RTM_NEWADDR:
        if (isNewGlobalAddress(payload)) events.push_back({Event::Kind::kNetworkUp, addressOf(payload).value_or("")});
        break;
      case RTM_DELADDR:
        if (std::optional<std::string> address = addressOf(payload)) {
          events.push_back({Event::Kind::kAddressRemoved, std::move(*address)});
        }
        break;
      default:
        break;
    }
    bytes = after(bytes, NLMSG_ALIGN(h.nlmsg_len));
  }
  return events;
}

}  // namespace vardel::wakeup
