/*
 * Turns three proxy settings into a per-URL choice between a proxy and a direct connection. Both
 * factories parse everything up front: each proxy value becomes a URL or a stored error, and the
 * exclusion list becomes a vector of address ranges, single addresses and host names. For picks
 * the setting by scheme, then lets direct test the host against loopback and that vector.
 * Addresses are compared in one 16-byte form, so the parser and the matcher must both go through
 * parseIP. A bad exclusion entry is dropped silently, while a bad proxy value fails the requests
 * that would have used it.
 */
#include "internal/apiclient/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/base/text.h"

namespace vardel::apiclient {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first of the two variables that is set and not empty.
std::pair<std::string_view, std::string_view> lookup(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return {name, v};
  }
  return {upper, {}};
}

// Parses an IPv4 or IPv6 address (without brackets) into the 16-byte form,
// IPv4 mapped into IPv6.
bool parseIP(std::string_view text, unsigned char out[16]) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    return true;
  }
  return false;
}

bool isV4Mapped(const unsigned char a[16]) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

bool isLoopback(const unsigned char a[16]) {
  if (isV4Mapped(a)) return a[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, one, 16) == 0;
}

bool prefixMatches(const unsigned char a[16], const unsigned char b[16], int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // At 128 bits i is now 16, so going on would read past both arrays.
  if (bits == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

// A host without the brackets of an IPv6 literal.
std::string_view bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  auto [http_name, http_value] = lookup("HTTP_PROXY", "http_proxy");
  auto [https_name, https_value] = lookup("HTTPS_PROXY", "https_proxy");
  auto [no_name, no_value] = lookup("NO_PROXY", "no_proxy");
  (void)no_name;
  s.http_ = parseProxy(http_name, http_value);
  s.https_ = parseProxy(https_name, https_value);
  s.parseNoProxy(no_value);
  return s;
}

ProxySettings ProxySettings::From(std::string_view http_proxy, std::string_view https_proxy,
                                  std::string_view no_proxy) {
  ProxySettings s;
  s.http_ = parseProxy("HTTP_PROXY", http_proxy);
  s.https_ = parseProxy("HTTPS_PROXY", https_proxy);
  s.parseNoProxy(no_proxy);
  return s;
}

ProxySettings::Proxy ProxySettings::parseProxy(std::string_view variable, std::string_view value) {
  Proxy p;
  value = trim(value);
  // Both fields stay empty, which For takes as no proxy configured.
  if (value.empty()) return p;
  // A proxy written without a scheme is an HTTP proxy.
  std::string url = value.find("://") == std::string_view::npos ? "http://" + std::string(value)
                                                                : std::string(value);
  // The value may hold the proxy's credentials, so errors name the variable
  // and never the value.
  const std::string bad = "invalid proxy address in " + std::string(variable);
  Result<link::URL> parsed = link::ParseURL(url);
  if (!parsed.ok() || parsed->host.empty()) {
    p.invalid = Error::New(bad);
    return p;
  }
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    p.invalid = Error::New(bad + ": unsupported proxy scheme " + Quote(scheme));
    return p;
  }
  p.url = std::move(url);
  return p;
}

void ProxySettings::parseNoProxy(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string entry = AsciiLower(trim(value.substr(0, comma)));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      no_proxy_all_ = true;
      continue;
    }
    Exception e;
    std::string_view host = entry;
    if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
      // An address range: a.b.c.d/n or an IPv6 prefix.
      std::string_view bits = host.substr(slash + 1);
      // At most three characters are accepted, so n cannot overflow below.
      if (!parseIP(bare(host.substr(0, slash)), e.addr) || bits.empty() || bits.size() > 3) continue;
      int n = 0;
      bool digits = true;
      for (char c : bits) {
        if (c < '0' || c > '9') digits = false;
        n = n * 10 + (c - '0');
      }
      const bool v4 = isV4Mapped(e.addr) && host.find(':') == std::string_view::npos;
      if (!digits || n > (v4 ? 32 : 128)) continue;
      e.is_cidr = true;
      e.prefix_bits = v4 ? n + 96 : n;
      exceptions_.push_back(std::move(e));
      continue;
    }
    // A host with an optional port: "name:port", "[v6]:port", or a bare IPv6
    // address (more than one colon, no brackets).
    if (host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) continue;
      if (close + 1 < host.size()) {
        if (host[close + 1] != ':') continue;
        e.port = host.substr(close + 2);
      }
      host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      const std::size_t colon = host.find(':');
      e.port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // Entries such as ":8080" or "[]" end here. direct calls front() on the stored name, so it
    // must not be empty.
    if (host.empty()) continue;
    if (parseIP(host, e.addr)) {
      e.is_ip = true;
    } else {
      // "*.example.com" and ".example.com" match the subdomains only;
      // "example.com" matches the name and its subdomains.
      if (host.starts_with("*.")) host.remove_prefix(1);
      e.host = host;
    }
    exceptions_.push_back(std::move(e));
  }
}

bool ProxySettings::direct(std::string_view host, std::string_view port) const {
  const std::string name = AsciiLower(bare(host));
  if (name == "localhost") return true;
  unsigned char addr[16];
  const bool is_ip = parseIP(name, addr);
  if (is_ip && isLoopback(addr)) return true;
  if (no_proxy_all_) return true;
  for (const Exception& e : exceptions_) {
    // Ports are compared as text. Ranges never carry one, so they apply to every port.
    if (!e.port.empty() && e.port != port) continue;
    if (e.is_cidr) {
      if (is_ip && prefixMatches(addr, e.addr, e.prefix_bits)) return true;
    } else if (e.is_ip) {
      if (is_ip && std::memcmp(addr, e.addr, 16) == 0) return true;
    } else if (e.host.front() == '.') {
      if (name.size() > e.host.size() && name.ends_with(e.host)) return true;
    } else if (name == e.host ||
               (name.size() > e.host.size() && name.ends_with(e.host) &&
                name[name.size() - e.host.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<std::string> ProxySettings::For(const link::URL& u) const {
  const bool https = u.scheme == "https";
  const Proxy& p = https ? https_ : http_;
  if (p.url.empty() && !p.invalid) return std::string();
  std::string_view port = u.port;
  // The scheme's default port is filled in so that an exclusion like "example.com:443" also
  // matches an https URL without a port.
  if (!u.has_port || port.empty()) port = https ? "443" : "80";
  // Tested before the stored error, so an unusable proxy value does not stop requests to hosts
  // that bypass the proxy.
  if (direct(u.host, port)) return std::string();
  if (p.invalid) return p.invalid;
  return p.url;
}

}  // namespace vardel::apiclient
