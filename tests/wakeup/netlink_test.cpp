// The routing-message parser on crafted datagrams: which messages count,
// and that lengths which do not fit are never read past.
#include "internal/wakeup/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vardel::wakeup {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends raw bytes. The old size is taken first and the pointer only after the resize, which may
// move the buffer. A size of 0 skips memcpy, since an empty vector's data() may be null and memcpy
// must not get a null pointer even for no bytes.
void Append(Bytes& out, const void* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + size);
  if (size != 0) std::memcpy(out.data() + at, data, size);
}

// Fills with zeros up to the next multiple of 4, the boundary on which netlink places what
// follows.
void Pad(Bytes& out) { out.resize(NLMSG_ALIGN(out.size()), 0); }

// One rtattr record with its padding.
Bytes Attr(unsigned short type, const Bytes& payload) {
  Bytes out;
  rtattr a{};
  // rta_len counts the 4-byte record header and the payload but not the padding: a 3-byte payload
  // gives 7, while the record returned takes 8 bytes.
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  a.rta_type = type;
  Append(out, &a, sizeof a);
  Append(out, payload.data(), payload.size());
  out.resize(RTA_ALIGN(out.size()), 0);
  return out;
}

// Keeps the machine's own byte order, which netlink uses for its integers; addresses from Ip are
// in network order instead.
Bytes U32(std::uint32_t v) {
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// Gives the binary address, 4 bytes for AF_INET and 16 for any other family passed. Text that does
// not parse fails the test but does not stop it.
Bytes Ip(int family, const char* text) {
  std::uint8_t raw[16] = {};
  EXPECT_EQ(inet_pton(family, text, raw), 1) << text;
  return Bytes(raw, raw + (family == AF_INET ? 4 : 16));
}

// A whole message: header, the fixed part, then the attributes.
template <class Fixed>
Bytes Message(unsigned short type, const Fixed& fixed, const std::vector<Bytes>& attrs = {}) {
  // Room for the header is reserved first and filled in last, because nlmsg_len covers the whole
  // message and is known only once the attributes are in. A route without attributes comes to 16 +
  // 12 = 28 bytes, an address message with one IPv4 attribute to 16 + 8 + 8 = 32.
  Bytes out(sizeof(nlmsghdr), 0);
  Append(out, &fixed, sizeof fixed);
  Pad(out);
  for (const Bytes& a : attrs) Append(out, a.data(), a.size());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(out.size());
  h.nlmsg_type = type;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// A dst_len of 0 makes this a default route. The table field has 8 bits, so a table such as 1000
// can only be given through an RTA_TABLE attribute.
Bytes Route(unsigned char family, unsigned char dst_len, unsigned char table,
            unsigned char type = RTN_UNICAST, const std::vector<Bytes>& attrs = {}) {
  rtmsg r{};
  r.rtm_family = family;
  r.rtm_dst_len = dst_len;
  r.rtm_table = table;
  r.rtm_type = type;
  r.rtm_protocol = RTPROT_BOOT;
  r.rtm_scope = RT_SCOPE_UNIVERSE;
  return Message(RTM_NEWROUTE, r, attrs);
}

// Builds RTM_NEWADDR or RTM_DELADDR messages, as type says. ifa_flags has 8 bits, so flags above
// them, such as IFA_F_NOPREFIXROUTE, have to travel in an IFA_FLAGS attribute.
Bytes Address(unsigned short type, unsigned char family, unsigned char scope, unsigned char flags,
              const std::vector<Bytes>& attrs) {
  ifaddrmsg a{};
  a.ifa_family = family;
  a.ifa_prefixlen = family == AF_INET ? 24 : 64;
  a.ifa_scope = scope;
  a.ifa_flags = flags;
  a.ifa_index = 2;
  return Message(type, a, attrs);
}

// Adds no padding between parts, so each part must already end on a 4-byte boundary for the next
// header to start where a netlink reader looks for it. Message and Attr see to that.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p.data(), p.size());
  return out;
}

// Events in a compact form: "up", "removed <address>", one per line.
std::string Render(const std::vector<Event>& events) {
  // One string comparison on this text checks the kind, address, number and order of the events
  // together. An empty string means no events.
  std::string out;
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Kind::kResumed: out += "resumed\n"; break;
      case Event::Kind::kNetworkUp: out += "up" + std::string(e.address.empty() ? "" : " " + e.address) + "\n"; break;
      case Event::Kind::kAddressRemoved: out += "removed " + e.address + "\n"; break;
    }
  }
  return out;
}

std::string Parse(const Bytes& bytes) { return Render(ParseRouteMessages(bytes)); }

// One message on its own and the Render text it must give; empty events mean that the message has
// to be ignored.
struct Case {
  const char* name;
  Bytes message;
  const char* events;
};

TEST(ParseRouteMessagesTest, WhichMessagesCount) {
  const Bytes v4 = Ip(AF_INET, "192.0.2.7");
  const Bytes v6 = Ip(AF_INET6, "2001:db8::7");
  // Routes come first, then new addresses, then removals, then messages that never count. New
  // addresses count only when global and usable, but a removed link-local address is still
  // reported. When a removal carries both attributes, IFA_LOCAL wins over IFA_ADDRESS, which on a
  // point-to-point link is the peer's. An RTA_TABLE of the wrong size is ignored, leaving
  // rtm_table in force. The last two cases patch byte 4, the low byte of nlmsg_type on a
  // little-endian machine.
  const Case cases[] = {
      {"IPv4 default route", Route(AF_INET, 0, RT_TABLE_MAIN), "up\n"},
      {"IPv6 default route", Route(AF_INET6, 0, RT_TABLE_MAIN), "up\n"},
      {"default route, table in RTA_TABLE", Route(AF_INET, 0, RT_TABLE_COMPAT, RTN_UNICAST, {Attr(RTA_TABLE, U32(RT_TABLE_MAIN))}), "up\n"},
      {"RTA_TABLE wins over rtm_table", Route(AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, {Attr(RTA_TABLE, U32(1000))}), ""},
      {"default route of another table", Route(AF_INET, 0, 100), ""},
      {"default route of the local table", Route(AF_INET6, 0, RT_TABLE_LOCAL), ""},
      {"route to a prefix", Route(AF_INET, 24, RT_TABLE_MAIN), ""},
      {"blackhole default route", Route(AF_INET, 0, RT_TABLE_MAIN, RTN_BLACKHOLE), ""},
      {"unreachable default route", Route(AF_INET6, 0, RT_TABLE_MAIN, RTN_UNREACHABLE), ""},
      {"default route of another family", Route(AF_BRIDGE, 0, RT_TABLE_MAIN), ""},
      {"RTA_TABLE of the wrong size", Route(AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, {Attr(RTA_TABLE, Bytes{1})}), "up\n"},
      {"global IPv4 address", Address(RTM_NEWADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_LOCAL, v4)}), "up 192.0.2.7\n"},
      {"global IPv6 address", Address(RTM_NEWADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, v6)}), "up 2001:db8::7\n"},
      {"global address without one", Address(RTM_NEWADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {}), "up\n"},
      {"link-local address", Address(RTM_NEWADDR, AF_INET6, RT_SCOPE_LINK, 0, {Attr(IFA_ADDRESS, v6)}), ""},
      {"host address", Address(RTM_NEWADDR, AF_INET, RT_SCOPE_HOST, 0, {Attr(IFA_LOCAL, v4)}), ""},
      {"tentative IPv6 address", Address(RTM_NEWADDR, AF_INET6, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE, {}), ""},
      {"tentative in IFA_FLAGS only", Address(RTM_NEWADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_FLAGS, U32(IFA_F_TENTATIVE))}), ""},
      {"failed duplicate detection", Address(RTM_NEWADDR, AF_INET6, RT_SCOPE_UNIVERSE, IFA_F_DADFAILED, {}), ""},
      {"IFA_FLAGS with high flags only", Address(RTM_NEWADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_FLAGS, U32(IFA_F_NOPREFIXROUTE))}), "up\n"},
      {"removed IPv4 address", Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, v4), Attr(IFA_LOCAL, Ip(AF_INET, "10.0.0.5"))}), "removed 10.0.0.5\n"},
      {"removed IPv6 address", Address(RTM_DELADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, v6)}), "removed 2001:db8::7\n"},
      {"removed link-local address", Address(RTM_DELADDR, AF_INET6, RT_SCOPE_LINK, 0, {Attr(IFA_ADDRESS, Ip(AF_INET6, "fe80::1"))}), "removed fe80::1\n"},
      {"removed address without one", Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_LABEL, Bytes{'d', '0', 0})}), ""},
      {"removed address of the wrong size", Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_LOCAL, Bytes{10, 0, 0})}), ""},
      {"IPv4 address in an IPv6 message", Address(RTM_DELADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, v4)}), ""},
      {"removed address of another family", Address(RTM_DELADDR, AF_PACKET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, v4)}), ""},
      {"removed route", [] { Bytes m = Route(AF_INET, 0, RT_TABLE_MAIN); m[4] = RTM_DELROUTE; return m; }(), ""},
      {"end of a dump", [] { Bytes m(NLMSG_LENGTH(sizeof(int)), 0); m[0] = static_cast<std::uint8_t>(m.size()); m[4] = NLMSG_DONE; return m; }(), ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run names every failing case.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.message), c.events) << c.name;
}

// The label's rta_len is 7, yet the next record starts 8 bytes on. A parser stepping by the bare
// length would land one byte early and miss the address.
TEST(ParseRouteMessagesTest, AttributesAfterOddLengthsAreFoundAndTheFirstOfATypeCounts) {
  // A 3-byte label takes 8 bytes with its padding; the address follows it.
  // Of two IFA_LOCAL the first is the address.
  const Bytes m = Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0,
                          {Attr(IFA_LABEL, Bytes{'d', '0', 0}), Attr(IFA_LOCAL, Ip(AF_INET, "192.0.2.1")),
                           Attr(IFA_LOCAL, Ip(AF_INET, "192.0.2.2"))});
  EXPECT_EQ(Parse(m), "removed 192.0.2.1\n");
}

TEST(ParseRouteMessagesTest, SeveralMessagesInOneDatagramKeepTheirOrder) {
  // The prefix route in the middle gives no event but must not stop the parsing. Order matters to
  // a reader of the events: a removal before an "up" tells a different story from one after it.
  const Bytes d = Concat({Address(RTM_DELADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, Ip(AF_INET6, "2001:db8::1"))}),
                          Route(AF_INET, 24, RT_TABLE_MAIN), Route(AF_INET6, 0, RT_TABLE_MAIN),
                          Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_LOCAL, Ip(AF_INET, "192.0.2.9"))})});
  EXPECT_EQ(Parse(d), "removed 2001:db8::1\nup\nremoved 192.0.2.9\n");
}

// A datagram cut anywhere gives the events of the messages that are whole,
// and reads nothing past the cut (AddressSanitizer sees every byte after
// it, since each cut is copied into a buffer of its own size).
TEST(ParseRouteMessagesTest, TruncatedDatagramGivesOnlyItsWholeMessages) {
  // This message takes 32 bytes and the second 36, so the datagram has 68.
  const Bytes first = Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_LOCAL, Ip(AF_INET, "192.0.2.3"))});
  const Bytes second = Route(AF_INET6, 0, RT_TABLE_MAIN, RTN_UNICAST, {Attr(RTA_TABLE, U32(RT_TABLE_MAIN))});
  const Bytes d = Concat({first, second});
  // Runs from the empty datagram to the complete one, both included.
  for (std::size_t cut = 0; cut <= d.size(); ++cut) {
    const Bytes part(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cut));
    std::string want;
    // Cuts from 32 to 67 give only the removal. At 60 the second message already has its header
    // and fixed part, but its nlmsg_len of 36 exceeds the 28 bytes left, so it must not count.
    if (cut >= first.size()) want += "removed 192.0.2.3\n";
    if (cut == d.size()) want += "up\n";
    EXPECT_EQ(Parse(part), want) << "cut at " << cut;
  }
}

TEST(ParseRouteMessagesTest, LengthsThatDoNotFitAreNeverFollowed) {
  const Bytes good = Route(AF_INET, 0, RT_TABLE_MAIN);
  // nlmsg_len is the first field of the header, so overwriting the first 4 bytes changes the
  // claimed length and nothing else. The message is taken by value, which leaves good intact for
  // the next check.
  auto withLength = [](Bytes m, std::uint32_t len) {
    std::memcpy(m.data(), &len, sizeof len);
    return m;
  };
  // A header length below the header's own size, or past the datagram's
  // end: where the next message starts is unknown, so nothing after it is
  // read, and the parser does not loop on a length of 0.
  EXPECT_EQ(Parse(Concat({withLength(good, 0), good})), "");
  // 15 is one less than the 16-byte header, the largest length that is still too small.
  EXPECT_EQ(Parse(Concat({withLength(good, 15), good})), "");
  // The message before the bad length is whole, so its event is kept.
  EXPECT_EQ(Parse(Concat({good, withLength(good, 4096)})), "up\n");
  // A header that fits but holds too little for its kind is skipped, and
  // the message after it still counts.
  for (unsigned short type : {RTM_NEWROUTE, RTM_NEWADDR, RTM_DELADDR}) {
    // 4 bytes after the header are too few for either fixed part: rtmsg needs 12 and ifaddrmsg 8.
    // The length of 20 is truthful and aligned, so the next message can be found.
    Bytes shortOne(NLMSG_HDRLEN + 4, 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(shortOne.size());
    h.nlmsg_type = type;
    std::memcpy(shortOne.data(), &h, sizeof h);
    EXPECT_EQ(Parse(Concat({shortOne, good})), "up\n") << "type " << type;
  }
}

TEST(ParseRouteMessagesTest, AttributeLengthsThatDoNotFitEndTheAttributes) {
  const Bytes address = Attr(IFA_LOCAL, Ip(AF_INET, "192.0.2.4"));
  // rta_len is the first field of a record, so this changes only the claimed length; the bytes and
  // the position of the next record stay as they were.
  auto withAttrLength = [](Bytes a, unsigned short len) {
    std::memcpy(a.data(), &len, sizeof len);
    return a;
  };
  // The label comes before a valid address in the next two checks. An event there would show that
  // the parser had gone on past the bad length.
  Bytes badLabel = Attr(IFA_LABEL, Bytes{'d', '0', 0});
  // Too short to be a record (would loop or read its own header as payload).
  EXPECT_EQ(Parse(Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {withAttrLength(badLabel, 2), address})), "");
  // A length of 0 would never move the parser forward.
  EXPECT_EQ(Parse(Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {withAttrLength(badLabel, 0), address})), "");
  // Longer than what is left of the message.
  EXPECT_EQ(Parse(Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {withAttrLength(address, 200)})), "");
  // The address record reaches past its message into the next one: the
  // message's own length bounds it.
  Bytes m = Address(RTM_DELADDR, AF_INET, RT_SCOPE_UNIVERSE, 0, {address});
  // Cuts the message from 32 to 28 bytes, which removes the address itself and leaves only the
  // record's 4-byte header, still claiming 8. The 4 bytes that then follow are the next message's
  // nlmsg_len, which an unbounded read would report as an address.
  m.resize(m.size() - 4);
  const std::uint32_t len = static_cast<std::uint32_t>(m.size());
  // The header has to state the new size. With the old 32 the message would reach into the route,
  // and the start of the route would be missed.
  std::memcpy(m.data(), &len, sizeof len);
  EXPECT_EQ(Parse(Concat({m, Route(AF_INET, 0, RT_TABLE_MAIN)})), "up\n");
}

TEST(ParseRouteMessagesTest, BytesNeedNoAlignment) {
  const Bytes d = Concat({Address(RTM_DELADDR, AF_INET6, RT_SCOPE_UNIVERSE, 0, {Attr(IFA_ADDRESS, Ip(AF_INET6, "2001:db8::2"))}),
                          Route(AF_INET, 0, RT_TABLE_MAIN)});
  // One extra byte in front puts the headers and attributes at odd addresses, so fields must be
  // copied out rather than read through a cast pointer.
  Bytes shifted(d.size() + 1);
  std::memcpy(shifted.data() + 1, d.data(), d.size());
  // Calls the parser directly on a span, because Parse takes a Bytes and copying into one would
  // put the data back on an aligned address.
  EXPECT_EQ(Render(ParseRouteMessages(std::span<const std::uint8_t>(shifted).subspan(1))),
            "removed 2001:db8::2\nup\n");
}

}  // namespace
}  // namespace vardel::wakeup
