// The server client: the requests the agent sends to the alerting server,
// asynchronous, on the agent's loop.
//
// Every request runs on the loop (libcurl's multi interface, see
// transport.h): nothing here blocks, and there is no thread and no lock.
// What a request comes to is told to its callback, which runs from the loop:
//  - never inside a call of the Client or of a handle, not even for an
//    error known at once (such as "building request: ..."), so the caller
//    always holds the handle before its callback runs;
//  - a callback may destroy its own handle and start new requests;
//  - nothing runs after a handle is destroyed.
// Every handle must be destroyed before the Client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/apiclient/errors.h"
#include "internal/apiclient/frame.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/loop/loop.h"

namespace vardel::apiclient {

namespace detail {
class Exchange;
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
  // "no response within <limit>". Lowered only by tests.
  Duration ack_timeout = std::chrono::seconds(30);
  Duration answer_timeout = std::chrono::seconds(60);
  // The stream's response headers must come within this, redirects
  // included, or it fails with "no response headers within <limit>"; zero:
  // no limit. Once the stream is open, it has no limit; a failure's body
  // is still gathered within it.
  Duration stream_header_timeout{0};
};

// An acknowledgement or an answer under way. Destroying it cancels it at
// once in any phase (name lookup, connect, TLS, waiting for headers, reading
// the body): its connection is closed if unfinished, and its callback never
// runs.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  friend class Client;
  explicit Request(std::unique_ptr<detail::Exchange> exchange);
  std::unique_ptr<detail::Exchange> exchange_;
};

struct StreamHandlers {
  // Status 200: once, before any frame.
  std::function<void()> opened;
  // Each frame, strictly in order; the frame is the stream's, valid until
  // the handler returns.
  std::function<void(api::AgentFrame&)> frame;
  // Once, last: the empty error when the server ended the stream cleanly (a
  // last line without LF is dropped); otherwise why it ended: the request's
  // failure ("connecting to agent stream: ...", or a status error), a failed
  // read (libcurl's error), a line over the bound ("line longer than ...
  // bytes") or "decoding SSE frame: ..." for a data line that does not
  // decode. Reported only after every frame before it was handled, and not
  // while paused.
  std::function<void(const Error&)> ended;
};

// The open event stream: GET base_url + "/api/v1/agent/stream?ack=1".
// Destroying it cancels it at once, in any phase, like a Request; the
// Stream may be destroyed inside any of its handlers.
//
// The body is taken as it comes and split into frames on the loop. While
// frames wait (paused, or not yet handed on), at most about 16 KiB of the
// body is taken ahead: then the transfer pauses, and the server's backlog
// stays in the kernel.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Stops handing on frames after the one being handled (and the end).
  void Pause();
  // Goes on, on a later iteration of the loop, never from inside Resume.
  void Resume();
  // The numeric local IP address of the stream's connection; empty when
  // unknown.
  std::string LocalAddress() const;

 private:
  friend class Client;
  Stream(loop::Loop& loop, StreamHandlers handlers);
  void deliver();
  bool takeBody(std::string_view bytes);  // inside libcurl's write callback

  // Body bytes taken ahead of the frames handed on, beyond which the
  // transfer pauses (when they hold a whole line to go on with).
  static constexpr std::size_t kMaxBuffered = 16 << 10;

  // Shared with the step that runs them, so that a handler that destroys
  // the Stream is not destroyed while it runs.
  std::shared_ptr<const StreamHandlers> handlers_;
  FrameReader reader_;
  api::AgentFrame frame_;   // reused: its texts keep their buffers
  loop::Deferred deliver_;  // hands on what is ready
  bool paused_ = false;
  bool opened_ = false;       // status 200 came
  bool told_opened_ = false;  // and handlers_.opened ran
  bool ended_ = false;        // the exchange ended, with end_
  Error end_;
  bool* gone_ = nullptr;  // while a handler runs: set true when this is destroyed
  std::unique_ptr<detail::Exchange> exchange_;  // last: destroyed first
};

// Makes every request of the agent, on one loop. Connections are kept for
// later requests and closed once unused for Options::idle_timeout.
//
// Proxy variables, SSL_CERT_FILE and SSL_CERT_DIR are read from the
// environment when the Client is built; libcurl is initialised then, if it
// was not yet (curl_global_init, once per process).
class Client {
 public:
  // base_url: the server base URL without trailing "/". token: the agent
  // token, sent only to the stream and ack endpoints.
  Client(loop::Loop& loop, std::string base_url, std::string token, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the event stream.
  std::unique_ptr<Stream> OpenStream(StreamHandlers handlers);
  // POSTs the acknowledgement of a shown delivery to base_url +
  // "/api/v1/agent/ack"; done gets {} on a 2xx answer, else why not
  // ("sending ack: ...", or a status error).
  std::unique_ptr<Request> Ack(std::string_view delivery_id, std::function<void(const Error&)> done);
  // POSTs without body and without the token to one of the per-event URLs;
  // done as for Ack, with "sending acknowledgement: ...".
  std::unique_ptr<Request> AnswerByURL(std::string_view url, std::function<void(const Error&)> done);

 private:
  loop::Loop& loop_;
  Duration ack_timeout_;
  Duration answer_timeout_;
  Duration stream_header_timeout_;
  std::unique_ptr<detail::Transport> transport_;
  // The stream and ack requests, prepared once rather than for every
  // request: parsing and checking the URL, choosing the proxy and building
  // the header lines would cost every ack about 11,000 instructions more
  // (callgrind), 7 % of a frame's 150,000.
  std::shared_ptr<const detail::Prepared> stream_;
  std::shared_ptr<const detail::Prepared> ack_;
};

}  // namespace vardel::apiclient
