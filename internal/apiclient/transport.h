// The libcurl machinery under the Client: what its transfers share, and the
// Exchange, one request from its first hop to its end, on the agent's loop.
//
// An Exchange is an easy handle driven by a Multi (multi.h). It reacts to
// what libcurl reports in its callbacks only by taking note and scheduling
// its step, a loop::Deferred: every decision that removes the easy handle,
// starts the next hop or tells the caller is taken there, outside libcurl.
// Destroying an Exchange removes its easy handle at once, which closes an
// unfinished transfer's connection, and nothing of it runs afterwards.
//
// Redirects are not left to libcurl: each hop is a transfer of its own, so
// that the proxy, the Authorization header, the Referer and the method can
// be decided per hop.
//
// What limits a request, and nothing else does:
//  - setting up a connection: name resolution and TCP connect together at
//    most Settings::connect_timeout, from when libcurl starts a new
//    connection (its name lookup, or its first socket for an address it
//    knows), then the TLS handshake at most tls_handshake_timeout; a kept
//    connection has neither. libcurl's own connect limit, the sum of both,
//    is only a backstop;
//  - an ack or an answer: its whole answer (every hop, the headers and the
//    error body that is read) within the limit it was started with;
//  - the stream: its response headers within the limit it was started
//    with, when it has one;
//  - TCP keep-alive and TCP_USER_TIMEOUT on every connection, for a peer that
//    vanished (see onSocketOptions);
//  - destroying the Exchange.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiclient/errors.h"
#include "internal/apiclient/multi.h"
#include "internal/apiclient/proxy.h"
#include "internal/base/error.h"
#include "internal/link/link.h"
#include "internal/loop/loop.h"

namespace vardel::apiclient::detail {

// Fixed when the Client is built.
struct Settings {
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries
  Duration connect_timeout;          // name resolution and TCP connect
  Duration tls_handshake_timeout;
  Duration idle_timeout;  // a kept connection unused for this long is closed
  std::string ca_file;    // SSL_CERT_FILE, when set
  std::string ca_path;    // SSL_CERT_DIR, when set
};

// One hop's destination, checked: http or https with a host.
struct Target {
  link::URL url;
  std::string wire;   // the URL that libcurl is given
  std::string proxy;  // the proxy for it; empty for a direct connection
};

// Checks that u can be requested and works out how. Errors: a scheme other
// than http or https, a missing host, an unusable proxy variable.
Result<Target> makeTarget(link::URL u, const ProxySettings& proxies);

// The header values that a request sets; an empty one is not sent.
struct Headers {
  std::string accept;
  std::string content_type;
  std::string authorization;
};

// A value holding a control character other than tab fails; the error names
// the header, never the value.
Error validateHeader(std::string_view name, std::string_view value);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

enum class Method { kGet, kPost };

// The header lines for a hop. Lines with an empty value remove libcurl's
// defaults (Accept: */*, and the form Content-Type of a POST).
// User-Agent and Accept-Encoding are lines of the list too, rather than
// CURLOPT_USERAGENT and CURLOPT_ACCEPT_ENCODING alone: libcurl formats those
// two with its own printf for every request: with the ack's lines prepared
// once, that would cost every ack about 5,700 instructions more (callgrind),
// 3.8 % of a frame's 150,000. CURLOPT_ACCEPT_ENCODING stays set, so that
// gzip bodies are decoded; libcurl then adds no second header.
Slist headerList(const Headers& h, Method method, bool with_authorization, bool with_content_type);

// A request worked out before anything is sent: its URL parsed and checked,
// its proxy chosen, its header values checked and its first hop's header
// lines built.
struct Prepared {
  Method method = Method::kGet;
  Headers headers;
  Error build_error;  // the URL does not parse
  Error send_error;   // it cannot be sent: scheme, host, proxy or a header value
  Target target;      // the first hop
  Slist header_list;  // the first hop's header lines
};

Prepared prepare(std::string_view url, Method method, Headers headers, const ProxySettings& proxies);

// Bounds on draining a body that nobody reads (a redirect's, or a
// successful ack's), to keep its connection.
inline constexpr std::size_t kDrainLimit = 64 << 10;
inline constexpr Duration kDrainTime = std::chrono::seconds(1);

// What the Exchanges of one Client share: the loop, the settings, the DNS
// and TLS session caches (a CURLSH without lock callbacks: one thread uses
// it), and two multi handles.
//
// The acknowledgements and answers run in one multi handle and the stream
// in the other, because a Multi closes its kept connections together once
// it has run nothing for the idle limit: the stream runs for hours, and in
// the same multi handle it would keep the acknowledgements' connection open
// for as long. The connection cache is not shared (CURL_LOCK_DATA_CONNECT)
// for the same reason: a shared cache outlives the multi handles' cleanup.
// The stream and the acknowledgements therefore never share a connection.
class Transport {
 public:
  Transport(loop::Loop& loop, Settings settings, ProxySettings proxies);
  ~Transport();  // after every Exchange
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  loop::Loop& loop() const { return loop_; }
  const Settings& settings() const { return settings_; }
  const ProxySettings& proxies() const { return proxies_; }
  CURLSH* share() const { return share_.get(); }
  curl_slist* resolve() const { return resolve_.get(); }
  Multi& requests() { return requests_; }
  Multi& stream() { return stream_; }

  // An easy handle set up with the options every transfer has (null when
  // libcurl is out of memory).
  CURL* NewEasy();
  // The same, but one an ended request gave back when there is one: making
  // one and setting its options would cost every acknowledgement about
  // 17,000 instructions (callgrind), 9 % of a frame.
  CURL* TakeEasy();
  // Keeps a request's easy handle, removed from its multi handle, for the
  // next request; its own options are set again by each Exchange.
  void KeepEasy(CURL* easy);

 private:
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  using Easy = std::unique_ptr<CURL, EasyDeleter>;
  // At most this many are kept: a frame's acknowledgement, a late one and
  // an answer may run at once, beside the stream.
  static constexpr std::size_t kKeptEasy = 4;

  loop::Loop& loop_;
  Settings settings_;
  ProxySettings proxies_;
  Slist resolve_;
  struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
  };
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  // Declared after the share, so cleaned up before it: their connections
  // may use its TLS sessions.
  Multi requests_;
  Multi stream_;
  std::vector<Easy> kept_;  // cleaned up first: they use the share
};

// One request, from its first hop to its end.
class Exchange final : public Multi::Transfer {
 public:
  // A request (an ack or an answer) succeeds with any 2xx status, after its
  // body is drained; a stream opens with status 200, and its body goes to
  // its owner.
  enum class Kind { kRequest, kStream };

  struct Handlers {
    // Once, last: how the exchange ended. Before a stream opens, and for a
    // request: {} for success, a status error, or a failure wrapped in the
    // prefix given to Start. After a stream opened: the end of its body, {}
    // when the server ended it cleanly, else libcurl's error. Runs from the
    // loop, never inside a call of the Exchange; it may destroy the
    // Exchange.
    std::function<void(const Error&)> ended{};
    // Streams: status 200 came, and body bytes follow. Must not destroy the
    // Exchange.
    std::function<void()> opened{};
    // Streams: body bytes, inside libcurl's write callback, which must only
    // take note: false holds them back, and the transfer pauses until
    // ResumeBody.
    std::function<bool(std::string_view)> body{};
  };

  Exchange(Transport& transport, Kind kind, Handlers handlers);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and follows its redirects. body: a POST's, sent
  // again on a 307 or 308. limit: for a request, its whole answer; for a
  // stream, its response headers; zero for none. limit_error: the failure
  // when it passes. prefix: wraps every failure but a status error and
  // "building request: ...". What comes of it reaches handlers.ended on a
  // later iteration of the loop, never from here.
  void Start(std::shared_ptr<const Prepared> request, std::string body, Duration limit, std::string limit_error,
             std::string prefix);

  // Lets a body that handlers.body held back flow again.
  void ResumeBody();
  // The local IP address of the connection as libcurl gives it
  // (CURLINFO_LOCAL_IP); empty when unknown.
  std::string LocalAddress() const;

  void Finished(CURLcode result) override;

 private:
  enum class State {
    kIdle,         // not started
    kFailing,      // an error known at once, told on the next step
    kWaiting,      // a hop is under way, until its response's headers
    kRedirecting,  // a redirect's body is drained, then the next hop
    kDraining,     // a request succeeded; its body is drained
    kGathering,    // a status error: its body is gathered
    kOpen,         // a stream's body flows to its owner
    kEnded,
  };
  // What the headers of a hop's response made of it.
  enum class Outcome { kNone, kRedirect, kSuccess, kFailure };
  // Where setting up the hop's connection stands (see the phase limits).
  enum class Phase { kNone, kConnecting, kHandshake, kSent };

  void startHop();
  void step();
  void answered();  // the headers of the hop's response came
  void redirect();
  void nextHop();
  void connecting();  // libcurl starts a new connection
  void onPhaseTimer();
  void onLimitTimer();
  void onDrainTimer();
  void failSoon(Error err);
  void end(const Error& err);  // last: may destroy this
  void detach();
  Error wrap(const Error& err) const { return Wrapf(prefix_, err); }
  Error failure() const;      // libcurl's error for the hop
  Error statusError() const;  // from what the error body gave
  // "404 Not Found": from the status line over HTTP/1.x, the standard
  // phrase over HTTP/2.
  std::string statusText() const;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  static CURLcode onSslContext(CURL* easy, void* ssl_ctx, void* self);
  static int onPrereq(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);
  static int onResolverStart(void* resolver_state, void* reserved, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onSocketOptions(void* self, curl_socket_t fd, curlsocktype purpose);

  Transport& transport_;
  Multi& multi_;
  const Kind kind_;
  Handlers handlers_;
  CURL* easy_ = nullptr;
  bool attached_ = false;  // in multi_
  State state_ = State::kIdle;
  Error failing_;  // for kFailing

  // The request.
  std::shared_ptr<const Prepared> request_;
  std::string body_;
  std::string limit_error_;
  std::string prefix_;
  loop::Deferred step_;
  loop::Timer limit_timer_;

  // The hop under way, and what the redirects made of the request so far.
  int hops_ = 0;
  const Target* target_ = nullptr;  // the first hop's is the request's
  Target hop_target_;               // a redirected hop's
  curl_slist* headers_ = nullptr;   // the first hop's are the request's
  Slist hop_headers_;               // a redirected hop's
  Method method_ = Method::kGet;
  bool with_authorization_ = false;
  bool with_content_type_ = false;
  bool with_referer_ = false;
  std::string referer_;
  // The next hop, worked out while the redirect's body is drained.
  Target next_target_;
  Slist next_headers_;

  // What libcurl reported of the hop.
  Phase phase_ = Phase::kNone;
  loop::Timer phase_timer_;
  bool headers_done_ = false;
  int status_ = 0;
  std::string status_line_;
  std::optional<std::string> location_;
  Outcome outcome_ = Outcome::kNone;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The hop's body.
  std::size_t discarded_ = 0;  // drained
  loop::Timer drain_timer_;
  ErrorBody error_body_;
  bool paused_ = false;  // handlers.body held bytes back
};

}  // namespace vardel::apiclient::detail
