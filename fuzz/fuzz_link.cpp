// Parses arbitrary bytes as a URL reference and runs the link check on them.
// A parsed reference must give back the input when its parts are put together
// again (with the scheme in lower case) and must hold no control bytes, a
// port of digits only and no character a host cannot hold. A link that passes
// the check is at most 2048 bytes, starts with "http://" or "https://" in some
// letter case and has a host part; a link that fails gets one of the two
// messages, with the link quoted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/link/link.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::string Join(const vardel::link::URL& u) {
  std::string out;
  if (!u.scheme.empty()) out.append(u.scheme).append(":");
  if (u.has_authority) out.append("//");
  if (u.has_userinfo) out.append(u.userinfo).append("@");
  out.append(u.HostPort());
  out.append(u.path);
  if (u.has_query) out.append("?").append(u.query);
  if (u.has_fragment) out.append("#").append(u.fragment);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<link::URL> u = link::ParseURL(text);
  if (u.ok()) {
    Require(!HasControlByte(text));
    Require(text.empty() || text.front() != ':');
    const std::string expected =
        AsciiLower(text.substr(0, u->scheme.size())) + std::string(text.substr(u->scheme.size()));
    Require(Join(*u) == expected);
    Require(AsciiLower(u->scheme) == u->scheme);
    for (char c : u->port) Require(c >= '0' && c <= '9');
    Require(u->host.find_first_of(" \"<>\\^`{|}") == std::string::npos);
    if (u->has_port || u->has_userinfo || !u->host.empty()) Require(u->has_authority);
  } else {
    Require(u.error().Message().starts_with("parse " + Quote(text) + ": "));
  }

  const Error err = link::Check(text);
  if (!err) {
    Require(size <= link::kMaxLinkBytes);
    Require(!HasControlByte(text));
    Require(u.ok() && !u->HostPort().empty());
    const std::string lower = AsciiLower(text);
    Require(lower.starts_with("http://") || lower.starts_with("https://"));
  } else if (size > link::kMaxLinkBytes) {
    Require(err.Message() == "url is " + std::to_string(size) + " bytes, over the 2048-byte limit");
  } else {
    Require(err.Message() == "invalid url " + Quote(text) + ": want an absolute http:// or https:// URL");
  }
  return 0;
}
