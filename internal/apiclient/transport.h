// The libcurl machinery under the Client: transfers driven by a multi handle
// each, a pool of idle transfers that keep their connections, and redirects
// followed one hop at a time.
//
// Every transfer is an easy handle in a multi handle of its own, driven by
// the thread that made the request with curl_multi_poll; the stop context
// wakes it with curl_multi_wakeup, so a cancellation ends any phase at once
// (name resolution, connecting, TLS, waiting for headers, reading a body).
// A connection belongs to the multi handle that made it: libcurl does not
// support a connection cache shared by threads that run transfers at the
// same time, so only the DNS and TLS session caches are shared. A transfer,
// and with it its connections, is used by one thread at a time: the pool
// hands it from one request to the next.
// Redirects are not left to libcurl: each hop is a transfer of its own, so
// that the proxy, the Authorization header, the Referer and the method can be
// decided per hop.
//
// What limits a request, and nothing else does:
//  - setting up a connection: name resolution and TCP connect together at
//    most Settings::connect_timeout, then the TLS handshake at most
//    Settings::tls_handshake_timeout (each phase's deadline is set once,
//    where the phase begins; libcurl's own connect limit, the sum of both,
//    covers a request that libcurl sends again on a new connection);
//  - a request other than the stream: its whole answer (every hop, the
//    headers, and the error body that is read) within the limit its Call was
//    given;
//  - TCP keep-alive and TCP_USER_TIMEOUT on every connection, for a peer that
//    vanished (see onSocketOptions);
//  - the stop context.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiclient/proxy.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/reader.h"
#include "internal/link/link.h"

namespace vardel::apiclient::detail {

using Clock = std::chrono::steady_clock;

// Fixed when the Client is built.
struct Settings {
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries
  Duration connect_timeout;          // name resolution and TCP connect
  Duration tls_handshake_timeout;
  Duration idle_timeout;             // an unused connection is closed after this
  std::string ca_file;  // SSL_CERT_FILE, when set
  std::string ca_path;  // SSL_CERT_DIR, when set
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

class Transport;

// One transfer: an easy handle in its own multi handle. Used by one thread at
// a time; Cancel may be called from any thread.
class Transfer {
 public:
  explicit Transfer(const Transport& transport);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Readies the transfer for a new request: clears an earlier cancellation
  // and sets the request's limit, if it has one (the stream has none).
  void Begin(std::optional<Duration> limit);

  // Sets a hop's options and starts it. headers and body must stay valid
  // until End.
  void Start(const Target& target, Method method, const std::string* body, curl_slist* headers,
             const std::string* referer);
  // Stops the hop; when it has not finished, its connection is closed.
  void End();

  // Runs the hop until the headers of its final response have come.
  Error WaitHeaders();
  // Reads and drops the rest of the body, so that the connection can be
  // used again, unless that takes more than `limit` bytes or longer than
  // `within`; then End closes the connection.
  void Drain(std::size_t limit, Duration within);
  // Reads the body: at least one byte, Error::EndOfInput() at its end, the
  // transfer's error, the request's limit passing, or Error::Cancelled().
  Result<std::size_t> Read(char* buf, std::size_t n);

  void Cancel();  // wakes the transfer; every later wait fails at once

  // Whether the transfer's multi handle holds an open connection; after End,
  // one kept for the next request.
  bool HoldsConnection() const { return sockets_ > 0; }

  int status() const { return status_; }
  // "404 Not Found": from the status line over HTTP/1.x, the standard
  // phrase over HTTP/2.
  std::string StatusText() const;
  // The response's Location header, if any, as written.
  const std::optional<std::string>& location() const { return location_; }
  // The local IP address of the hop's connection as libcurl gives it
  // (CURLINFO_LOCAL_IP); empty when unknown.
  std::string LocalAddress() const;

 private:
  enum class Until { kHeaders, kData, kDone };
  // Drives the hop until `until` holds; returns {} then, and also when
  // `give_up` passes first. Fails with the hop's error, a limit that
  // passed, or Error::Cancelled().
  Error pump(Until until, Clock::time_point give_up = Clock::time_point::max());
  Error failure() const;
  void resume();  // lets a paused body flow again

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  static CURLcode onSslContext(CURL* easy, void* ssl_ctx, void* self);
  static int onPrereq(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);
  static int onSocketOptions(void* self, curl_socket_t fd, curlsocktype purpose);

  const Settings& settings_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::atomic<bool> cancelled_{false};
  bool attached_ = false;
  int sockets_ = 0;  // open sockets of this transfer's connections

  // The request under way: its deadline, and the limit it was computed from.
  Clock::time_point deadline_ = Clock::time_point::max();
  Duration limit_{};

  // The hop under way.
  // Where setting up its connection stands, and until when that phase may
  // last: connecting from Start, the TLS handshake from onSslContext, and no
  // limit from onPrereq, once the request goes out.
  enum class Phase { kConnecting, kHandshake, kSent };
  Phase phase_ = Phase::kSent;
  Clock::time_point phase_deadline_ = Clock::time_point::max();
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool headers_done_ = false;
  int status_ = 0;
  std::string status_line_;
  std::optional<std::string> location_;
  std::string data_;  // body bytes not yet read
  std::size_t data_pos_ = 0;
  bool paused_ = false;   // the body is held back until data_ is read
  static constexpr std::size_t kMaxBuffered = 16 << 10;  // a few dozen frames
  bool discard_ = false;  // draining: drop body bytes
  std::size_t discarded_ = 0;
  std::size_t discard_limit_ = 0;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// What every transfer of one Client shares: the DNS and TLS session caches,
// and the idle transfers kept for reuse with their connections.
//
// Idle connections: libcurl itself drops a connection past its age only when
// a later request looks in the cache, which may be hours later, or never. So
// the Transport's own thread ("vardel-idle") closes each one when it has been
// unused for settings().idle_timeout. That thread owns nothing; it sleeps in
// poll on a timerfd that Acquire and Release keep set for the earliest expiry
// in the pool (or disarmed when no kept connection is idle), so it wakes once
// for each connection that expires, never on a period and never for nothing.
class Transport {
 public:
  explicit Transport(Settings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Settings& settings() const { return settings_; }
  CURLSH* share() const { return share_; }
  curl_slist* resolve() const { return resolve_.get(); }

  std::unique_ptr<Transfer> Acquire() const;
  void Release(std::unique_ptr<Transfer> t) const;

 private:
  using TimePoint = Clock::time_point;
  struct Idle {
    std::unique_ptr<Transfer> transfer;
    TimePoint expires;  // TimePoint::max() when it holds no connection
  };

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);
  // Sets the timer for the earliest expiry in the pool. Called with pool_mu_.
  void armLocked() const;
  // The closing thread: waits for the timer, then closes what is due.
  void closeIdle() const;

  Settings settings_;
  Slist resolve_;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
  int timer_fd_ = -1;  // timerfd on the monotonic clock
  int stop_fd_ = -1;   // eventfd that ends the closing thread
  mutable std::mutex pool_mu_;
  mutable std::vector<Idle> pool_;              // the most recently released last
  mutable TimePoint armed_ = TimePoint::max();  // what the timer is set for
  std::thread closer_;
};

// One request in flight, bound to a stop context. Owns its transfer until it
// is destroyed, which ends the transfer and gives it back for reuse.
class Call {
 public:
  // limit: how long the whole request may take; none for the stream.
  Call(std::shared_ptr<const Transport> transport, const Context& ctx, std::optional<Duration> limit);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Transfer& transfer() { return *transfer_; }

  // The header lines of a redirected hop; they live as long as the transfer
  // may use them.
  Slist hop_headers;

 private:
  std::shared_ptr<const Transport> transport_;
  std::unique_ptr<Transfer> transfer_;
  CancelCallback on_cancel_;
};

// Sends the request (body: POST only, kept for a 307 or 308) and follows
// redirects until a response that is not one comes; returns its status,
// with its body left unread in the call's transfer and its status text in
// the transfer's StatusText(). request and body must outlive the call.
Result<int> Send(Call& call, const Prepared& request, const std::string* body, const ProxySettings& proxies);

// Bounds on draining a body that nobody reads, to keep its connection.
inline constexpr std::size_t kDrainLimit = 64 << 10;
inline constexpr Duration kDrainTime = std::chrono::seconds(1);

// A Reader over a call's response body.
class CallReader : public Reader {
 public:
  explicit CallReader(Call& call) : call_(call) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return call_.transfer().Read(buf, n); }

 private:
  Call& call_;
};

}  // namespace vardel::apiclient::detail
