/*
 * Cuts a URL reference into its parts with string views and copies each part into a URL as it is
 * found. ParseURL takes the pieces off in a fixed order: fragment, scheme, query, authority, and
 * what is left is the path. Each cut relies on the ones before it, so the order must stay.
 * parseHostPort splits the authority further, and checkEscapes and checkHostName vet the pieces.
 * The first failure ends the parse with an error that quotes the whole input. Check puts a size
 * limit and a scheme and host test on top of ParseURL.
 */
#include "internal/link/link.h"

#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace vardel::link {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsControl(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
  // character without this cast.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// ASCII characters that may not appear in a host name, bracketed or not.
bool IsBadHostChar(char c) {
  switch (c) {
    case ' ': case '"': case '<': case '>': case '\\':
    case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

Error parseError(std::string_view raw, std::string_view reason) {
  std::string text = "parse ";
  AppendQuoted(text, raw);
  text.append(": ").append(reason);
  return Error::New(std::move(text));
}

// Every "%" in s must be followed by two hexadecimal digits.
Error checkEscapes(std::string_view raw, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // With "%4", i is 0 and 0 + 2 >= 2, so the escape is cut short and fails before s[i + 1] is
    // read. The substr in the message stops at the end of s by itself.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return parseError(raw, "invalid url escape " + Quote(s.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

Error checkHostName(std::string_view raw, std::string_view host) {
  for (char c : host) {
    if (IsBadHostChar(c)) {
      return parseError(raw, "invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  return checkEscapes(raw, host);
}

// Splits "host[:port]" (the authority without its user part) into u.
Error parseHostPort(std::string_view raw, std::string_view hostport, URL& u) {
  std::string_view host = hostport;
  std::string_view rest;  // ":port" or empty
  if (!hostport.empty() && hostport.front() == '[') {
    // An IPv6 literal has colons of its own, so the port is looked for after the bracket:
    // "[::1]:80" gives host "[::1]" and rest ":80".
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    host = hostport.substr(0, close + 1);
    rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return parseError(raw, "invalid port " + Quote(rest) + " after host");
    }
  } else if (const std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    rest = hostport.substr(colon);
  }
  if (!rest.empty()) {
    for (char c : rest.substr(1)) {
      if (!IsDigit(c)) return parseError(raw, "invalid port " + Quote(rest) + " after host");
    }
    // A bare ":" counts as a port: "h:" sets has_port with an empty port, and HostPort gives "h:"
    // back.
    u.has_port = true;
    u.port = rest.substr(1);
  }
  if (Error err = checkHostName(raw, host)) return err;
  u.host = host;
  return {};
}

}  // namespace

std::string URL::HostPort() const {
  if (!has_port) return host;
  return host + ":" + port;
}

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (IsControl(c)) return parseError(raw, "invalid control character in url");
  }
  if (!raw.empty() && raw.front() == ':') return parseError(raw, "missing protocol scheme");

  URL u;
  std::string_view rest = raw;
  // Taken off first, so that a "?" or ":" behind the "#" stays fragment text: "/a#b?c" has the
  // fragment "b?c" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  // The scheme: letters, digits, "+", "-" and "." before the first ":",
  // starting with a letter. Anything else before the ":" makes the whole
  // reference a relative one.
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos && IsAlpha(rest[0])) {
    // The query is still attached here. In "a?b:c" the text before the colon is "a?b", the "?"
    // makes it invalid, and the reference stays relative.
    bool valid = true;
    for (char c : rest.substr(0, colon)) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
        valid = false;
        break;
      }
    }
    if (valid) {
      u.scheme = rest.substr(0, colon);
      for (char& c : u.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      rest = rest.substr(colon + 1);
    }
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (Error err = checkEscapes(raw, u.userinfo)) return err;
    }
    if (Error err = parseHostPort(raw, authority, u)) return err;
  }

  if (Error err = checkEscapes(raw, rest)) return err;
  u.path = rest;
  if (Error err = checkEscapes(raw, u.fragment)) return err;
  return u;
}

Error Check(std::string_view link) {
  // Tested before parsing, so an over-long link is neither scanned nor quoted in an error. 2048
  // bytes pass, 2049 do not.
  if (link.size() > kMaxLinkBytes) {
    return Error::New("url is " + std::to_string(link.size()) + " bytes, over the " +
                      std::to_string(kMaxLinkBytes) + "-byte limit");
  }
  Result<URL> u = ParseURL(link);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->HostPort().empty()) {
    return Error::New("invalid url " + Quote(link) + ": want an absolute http:// or https:// URL");
  }
  return {};
}

}  // namespace vardel::link
