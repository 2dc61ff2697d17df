// Choosing the proxy for one request from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/link.h"

namespace vardel::apiclient {

// The proxy settings of the environment, read once: HTTPS_PROXY for https
// URLs, HTTP_PROXY for http URLs and NO_PROXY for hosts to reach directly,
// each also in lower case with the upper-case name looked at first; an empty
// value counts as unset. Other variables (ALL_PROXY) are not used.
class ProxySettings {
 public:
  ProxySettings() = default;
  static ProxySettings FromEnvironment();
  // For tests: the settings that these values would give.
  static ProxySettings From(std::string_view http_proxy, std::string_view https_proxy,
                            std::string_view no_proxy);

  // The proxy URL for a request to u (whose scheme is http or https), or the
  // empty text to connect directly. localhost and loopback addresses are
  // always reached directly.
  Result<std::string> For(const link::URL& u) const;

 private:
  struct Proxy {
    std::string url;  // with a scheme; empty when unset
    Error invalid;    // why the variable's value cannot be used
  };
  struct Exception {
    std::string host;   // lower case; for a name, "." in front matches subdomains only
    bool is_ip = false;
    bool is_cidr = false;
    unsigned char addr[16] = {};  // IPv4 as ::ffff:a.b.c.d
    int prefix_bits = 0;
    std::string port;  // empty: any port
  };

  static Proxy parseProxy(std::string_view variable, std::string_view value);
  void parseNoProxy(std::string_view value);
  bool direct(std::string_view host, std::string_view port) const;

  Proxy http_;
  Proxy https_;
  bool no_proxy_all_ = false;
  std::vector<Exception> exceptions_;
};

}  // namespace vardel::apiclient
