// The server client: the requests the agent sends to the alerting server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiclient/errors.h"
#include "internal/apiclient/proxy.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/reader.h"

namespace vardel::apiclient {

namespace detail {
class Call;
class Transport;
struct Prepared;
}  // namespace detail

struct Options {
  // CURLOPT_RESOLVE entries ("host:port:address"), so that tests can give
  // names to loopback servers.
  std::vector<std::string> resolve;
  // Limits on setting up a connection: name resolution and TCP connect, then
  // the TLS handshake. Lowered only by tests.
  Duration connect_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // A kept-alive connection unused for this long is closed. Lowered only by
  // tests.
  Duration idle_timeout = std::chrono::seconds(90);
  // How long an acknowledgement (Ack) and an answer (AnswerByURL) may take
  // in all, redirects included: one without its answer by then fails with
  // "no response within <limit>". The stream has no such limit. Lowered
  // only by tests.
  Duration ack_timeout = std::chrono::seconds(30);
  Duration answer_timeout = std::chrono::seconds(60);
};

// The open body of the event stream. Read blocks until bytes arrive, the
// stream ends (Error::EndOfInput()), fails, or the stop context that opened
// it is cancelled (Error::Cancelled()). Destroying it closes the transfer.
class Body : public Reader {
 public:
  ~Body() override;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The numeric local IP address of the stream's connection, as libcurl
  // gives it; empty when unknown. Called on the thread that reads.
  std::string LocalAddress() const;

 private:
  friend class Client;
  explicit Body(std::unique_ptr<detail::Call> call);
  std::unique_ptr<detail::Call> call_;
};

// Makes every request of the agent. Built once at start-up; after that it
// does not change, and the stream connection and the action handler use it
// from their threads at the same time. Connections are kept for later
// requests and closed once unused for Options::idle_timeout, by a thread of
// the Client's own that sleeps until one is due.
//
// Proxy variables, SSL_CERT_FILE and SSL_CERT_DIR are read from the
// environment when the Client is built. libcurl is initialised on the first
// construction (curl_global_init, once per process), so the first Client
// should be built before other threads use libcurl.
class Client {
 public:
  // base_url: the server base URL without trailing "/". token: the agent
  // token, sent only to the stream and ack endpoints.
  Client(std::string base_url, std::string token, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET base_url + "/api/v1/agent/stream?ack=1"; on status 200 the open body.
  Result<std::unique_ptr<Body>> Stream(const Context& ctx) const;
  // POST of the acknowledgement of a shown delivery to base_url +
  // "/api/v1/agent/ack".
  Error Ack(const Context& ctx, std::string_view delivery_id) const;
  // POST without body and without the token to one of the per-event URLs.
  Error AnswerByURL(const Context& ctx, std::string_view url) const;

 private:
  ProxySettings proxies_;
  Duration ack_timeout_;
  Duration answer_timeout_;
  std::shared_ptr<const detail::Transport> transport_;
  // The stream and ack requests, prepared once rather than for every
  // request: parsing and checking the URL, choosing the proxy and building
  // the header lines would cost every ack about 11,000 instructions more
  // (callgrind), 7 % of a frame's 150,000.
  std::unique_ptr<const detail::Prepared> stream_;
  std::unique_ptr<const detail::Prepared> ack_;
};

}  // namespace vardel::apiclient
