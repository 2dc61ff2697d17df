#include "internal/apiclient/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/version/version.h"

namespace vardel::apiclient::detail {
namespace {

// Requests in one redirect chain, the first one included.
constexpr int kMaxRequests = 10;

// TCP keep-alive: after 30 s without a packet from the peer the kernel sends
// a probe, then one every 30 s while the peer stays silent.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 30;
// TCP_USER_TIMEOUT. With it set, the kernel does not count keep-alive probes
// (TCP_KEEPCNT is not consulted; man 7 tcp: it "will override keepalive to
// determine when to close a connection due to keepalive failure"): at each
// keep-alive check it ends the connection, with ETIMEDOUT, once a probe has
// gone unanswered and the peer has been silent for at least this long. The
// checks come at 30, 60 and 90 s of silence, so 65 s ends a silent
// connection at the check at 90 s (any value above 60 s and up to 90 s
// would; 65 s keeps clear of the check at 60 s).
// It also bounds data that the peer never acknowledges, on which keep-alive
// does not probe: without it, a request sent just as the server vanished is
// retransmitted for about 15 minutes. Once the stream is open it has no
// deadline of its own, so this is what ends it then.
constexpr unsigned int kUserTimeoutMs = 65'000;

// Appends s with the bytes that may not appear raw in a request target
// (blanks, controls, non-ASCII and a few delimiters) percent-escaped.
// Existing escapes are kept as they are.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    bool raw = b > 0x20 && b < 0x7f;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        raw = false;
        break;
      default:
        break;
    }
    if (!raw) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
}

void appendPathQuery(std::string& out, const link::URL& u) {
  appendEscaped(out, u.path);
  if (u.has_query) {
    out.push_back('?');
    appendEscaped(out, u.query);
  }
}

// u as a Referer: without the user part and the fragment.
std::string refererOf(const link::URL& u) {
  std::string out = u.scheme + "://" + u.host;
  if (u.has_port && !u.port.empty()) out.append(":").append(u.port);
  appendPathQuery(out, u);
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether host is first or a subdomain of it (both lower case).
bool sameOrSubdomain(std::string_view host, std::string_view first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with(first) && host[host.size() - first.size() - 1] == '.';
}

// The absolute URL that a Location value names, resolved against the URL of
// the request it answered.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  auto fail = [&](CURLUcode rc) {
    return Error::New("failed to parse Location header " + Quote(location) + ": " + curl_url_strerror(rc));
  };
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags)) return fail(rc);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags)) return fail(rc);
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0)) return fail(rc);
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// libcurl is initialised once per process, before its first use.
void initCurlOnce() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

}  // namespace

Result<Target> makeTarget(link::URL u, const ProxySettings& proxies) {
  if (u.scheme != "http" && u.scheme != "https") {
    return Error::New("unsupported protocol scheme " + Quote(u.scheme));
  }
  if (!u.has_authority || u.host.empty()) return Error::New("no host in request URL");
  Result<std::string> proxy = proxies.For(u);
  if (!proxy.ok()) return proxy.error();
  Target t;
  t.proxy = std::move(*proxy);
  t.wire.append(u.scheme).append("://");
  if (u.has_userinfo) t.wire.append(u.userinfo).append("@");
  t.wire.append(u.host);
  if (u.has_port && !u.port.empty()) t.wire.append(":").append(u.port);
  appendPathQuery(t.wire, u);
  t.url = std::move(u);
  return t;
}

Error validateHeader(std::string_view name, std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return Error::New("invalid header field value for " + Quote(name));
    }
  }
  return {};
}

Slist headerList(const Headers& h, Method method, bool with_authorization, bool with_content_type) {
  curl_slist* l = nullptr;
  auto add = [&l](std::string_view name, std::string_view value) {
    std::string line(name);
    line.push_back(':');
    if (!value.empty()) line.append(" ").append(value);
    curl_slist* next = curl_slist_append(l, line.c_str());
    if (next != nullptr) l = next;
  };
  add("User-Agent", version::UserAgent());
  add("Accept-Encoding", "gzip");
  add("Accept", h.accept);
  if (method == Method::kPost) {
    add("Content-Type", with_content_type ? std::string_view(h.content_type) : std::string_view());
  }
  if (with_authorization && !h.authorization.empty()) add("Authorization", h.authorization);
  return Slist(l);
}

Prepared prepare(std::string_view url, Method method, Headers headers, const ProxySettings& proxies) {
  Prepared p;
  p.method = method;
  p.headers = std::move(headers);
  Result<link::URL> parsed = link::ParseURL(url);
  if (!parsed.ok()) {
    p.build_error = parsed.error();
    return p;
  }
  Result<Target> target = makeTarget(std::move(*parsed), proxies);
  if (!target.ok()) {
    p.send_error = target.error();
    return p;
  }
  p.target = std::move(*target);
  const std::pair<std::string_view, std::string_view> values[] = {{"Accept", p.headers.accept},
                                                                   {"Content-Type", p.headers.content_type},
                                                                   {"Authorization", p.headers.authorization}};
  for (const auto& [name, value] : values) {
    if (Error err = validateHeader(name, value)) {
      p.send_error = err;
      return p;
    }
  }
  p.header_list = headerList(p.headers, method, true, true);
  return p;
}

// ---- Transport ----

Transport::Transport(loop::Loop& loop, Settings settings, ProxySettings proxies)
    : loop_(loop),
      settings_(std::move(settings)),
      proxies_(std::move(proxies)),
      requests_(loop, settings_.idle_timeout),
      stream_(loop, settings_.idle_timeout) {
  initCurlOnce();
  curl_slist* l = nullptr;
  for (const std::string& entry : settings_.resolve) {
    if (curl_slist* next = curl_slist_append(l, entry.c_str())) l = next;
  }
  resolve_.reset(l);
  share_.reset(curl_share_init());
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() = default;

CURL* Transport::TakeEasy() {
  if (kept_.empty()) return NewEasy();
  CURL* easy = kept_.back().release();
  kept_.pop_back();
  return easy;
}

CURL* Transport::NewEasy() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  const Settings& s = settings_;
  curl_easy_setopt(easy, CURLOPT_SHARE, share());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A cancelled name lookup must not hold up the removal of the transfer.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  // The Multi closes idle connections; this keeps libcurl from reusing one
  // that a request takes just as it is due.
  const auto max_age = std::chrono::ceil<std::chrono::seconds>(s.idle_timeout).count();
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(max_age, 1)));
  const auto setup = std::chrono::duration_cast<std::chrono::milliseconds>(s.connect_timeout + s.tls_handshake_timeout);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.count()));
  // The proxy is chosen per hop (CURLOPT_PROXY); libcurl must not consult
  // the environment itself.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (resolve() != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve());
  if (!s.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, s.ca_file.c_str());
  if (!s.ca_path.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, s.ca_path.c_str());
  return easy;
}

void Transport::KeepEasy(CURL* easy) {
  if (kept_.size() >= kKeptEasy) {
    curl_easy_cleanup(easy);
    return;
  }
  kept_.emplace_back(easy);
}

// ---- Exchange ----

Exchange::Exchange(Transport& transport, Kind kind, Handlers handlers)
    : transport_(transport),
      multi_(kind == Kind::kStream ? transport.stream() : transport.requests()),
      kind_(kind),
      handlers_(std::move(handlers)),
      step_(transport.loop(), [this] { step(); }),
      limit_timer_(transport.loop(), [this] { onLimitTimer(); }),
      phase_timer_(transport.loop(), [this] { onPhaseTimer(); }),
      drain_timer_(transport.loop(), [this] { onDrainTimer(); }) {
  // A stream, made once per connection, has a handle of its own: only
  // acknowledgements and answers, several a second, reuse one.
  easy_ = kind == Kind::kStream ? transport.NewEasy() : transport.TakeEasy();
  if (easy_ == nullptr) return;  // Start fails
  // What is this Exchange's own (cheap to set: pointers); the rest was set
  // up by TakeEasy. Sockets are counted (for the Multi's idle limit),
  // opened close-on-exec, and given TCP_USER_TIMEOUT, for which libcurl has
  // no option; opening one starts the connect limit.
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, static_cast<Multi::Transfer*>(this));
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Multi::CloseSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, &multi_);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSocketOptions);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_FUNCTION, &Exchange::onResolverStart);
  curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onSslContext);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Exchange::onPrereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

Exchange::~Exchange() {
  detach();
  if (easy_ == nullptr) return;
  if (kind_ == Kind::kRequest) {
    transport_.KeepEasy(easy_);
  } else {
    curl_easy_cleanup(easy_);
  }
}

void Exchange::detach() {
  if (!attached_) return;
  attached_ = false;
  multi_.Remove(easy_);
}

void Exchange::Start(std::shared_ptr<const Prepared> request, std::string body, Duration limit,
                     std::string limit_error, std::string prefix) {
  const loop::Clock::time_point started = loop::Clock::now();
  request_ = std::move(request);
  body_ = std::move(body);
  limit_error_ = std::move(limit_error);
  prefix_ = std::move(prefix);
  if (request_->build_error) return failSoon(Wrapf("building request: ", request_->build_error));
  if (request_->send_error) return failSoon(wrap(request_->send_error));
  if (easy_ == nullptr) return failSoon(wrap(Error::New("out of memory")));
  method_ = request_->method;
  with_authorization_ = !request_->headers.authorization.empty();
  with_content_type_ = !request_->headers.content_type.empty();
  target_ = &request_->target;
  headers_ = request_->header_list.get();
  startHop();
  // The limit is set only when the request has to wait: on a kept
  // connection to a quick server libcurl often has the whole answer inside
  // startHop, and the timer would be set and stopped for nothing (a
  // timerfd_settime for every acknowledgement). A whole answer that is a
  // redirect still has its next hop to wait for.
  const bool answered_whole = finished_ && outcome_ != Outcome::kRedirect;
  if (limit > Duration::zero() && state_ == State::kWaiting && !answered_whole) {
    // Fails only when sd-event is out of memory; the request then has no
    // limit of its own.
    (void)limit_timer_.At(started + std::chrono::duration_cast<loop::Clock::duration>(limit));
  }
}

void Exchange::failSoon(Error err) {
  state_ = State::kFailing;
  failing_ = std::move(err);
  // Fails only when sd-event is out of memory: then nothing can be told.
  (void)step_.Schedule();
}

void Exchange::startHop() {
  ++hops_;
  curl_easy_setopt(easy_, CURLOPT_URL, target_->wire.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXY, target_->proxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_REFERER, with_referer_ ? referer_.c_str() : nullptr);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  if (method_ == Method::kPost) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  state_ = State::kWaiting;
  phase_ = Phase::kNone;
  phase_timer_.Stop();
  headers_done_ = false;
  status_ = 0;
  status_line_.clear();
  location_.reset();
  outcome_ = Outcome::kNone;
  finished_ = false;
  result_ = CURLE_OK;
  errbuf_[0] = '\0';
  discarded_ = 0;
  error_body_ = ErrorBody();
  if (Error err = multi_.Add(easy_)) return failSoon(wrap(err));
  attached_ = true;
}

void Exchange::step() {
  switch (state_) {
    case State::kFailing:
      return end(failing_);
    case State::kWaiting:
      if (headers_done_) return answered();
      if (finished_) {
        return end(wrap(result_ == CURLE_OK ? Error::New("empty reply from server") : failure()));
      }
      return;
    case State::kRedirecting:
      if (finished_) return nextHop();
      return;
    case State::kDraining:
      if (finished_) return end({});
      return;
    case State::kGathering:
      if (error_body_.Complete() || finished_) return end(statusError());
      return;
    case State::kOpen:
      if (!finished_) return;
      return end(result_ == CURLE_OK ? Error() : failure());
    case State::kIdle:
    case State::kEnded:
      return;
  }
}

void Exchange::answered() {
  // The stream's limit is on its headers, which have come; a failure's
  // body is still gathered within it.
  if (kind_ == Kind::kStream && outcome_ == Outcome::kSuccess) limit_timer_.Stop();
  switch (outcome_) {
    case Outcome::kRedirect:
      return redirect();
    case Outcome::kSuccess:
      if (kind_ == Kind::kStream) {
        state_ = State::kOpen;
        handlers_.opened();
      } else {
        state_ = State::kDraining;
        if (!finished_) (void)drain_timer_.After(kDrainTime);  // without it: drained to the limit
      }
      return step();
    case Outcome::kFailure:
    case Outcome::kNone:
      state_ = State::kGathering;
      return step();
  }
}

void Exchange::redirect() {
  if (hops_ == kMaxRequests) return end(wrap(Error::New("stopped after " + std::to_string(kMaxRequests) + " redirects")));
  Result<std::string> location = resolveLocation(target_->wire, *location_);
  if (!location.ok()) return end(wrap(location.error()));
  Result<link::URL> parsed = link::ParseURL(*location);
  if (!parsed.ok()) {
    return end(wrap(Wrapf("failed to parse Location header " + Quote(*location_) + ": ", parsed.error())));
  }
  Result<Target> hop = makeTarget(std::move(*parsed), transport_.proxies());
  if (!hop.ok()) return end(wrap(hop.error()));

  // The next request. Leaving https for http, it carries neither the
  // Referer nor the Authorization header (the token would cross the network
  // in clear). Authorization also stays only within the first host and its
  // subdomains, and never comes back once dropped. A POST answered with
  // 301, 302 or 303 becomes a GET without body.
  const bool to_plain = target_->url.scheme == "https" && hop->url.scheme == "http";
  with_referer_ = !to_plain;
  referer_ = refererOf(target_->url);
  if (with_authorization_ &&
      (to_plain || !sameOrSubdomain(AsciiLower(hop->url.host), AsciiLower(request_->target.url.host)))) {
    with_authorization_ = false;
  }
  if (method_ == Method::kPost && (status_ == 301 || status_ == 302 || status_ == 303)) {
    method_ = Method::kGet;
    with_content_type_ = false;
  }
  next_target_ = std::move(*hop);
  next_headers_ = headerList(request_->headers, method_, with_authorization_, with_content_type_);
  // The body is drained first, so that the connection can be used again.
  state_ = State::kRedirecting;
  if (finished_) return nextHop();
  (void)drain_timer_.After(kDrainTime);  // without it: drained to the limit
}

void Exchange::nextHop() {
  drain_timer_.Stop();
  detach();  // before the hop's header lines go: libcurl uses them until then
  hop_target_ = std::move(next_target_);
  target_ = &hop_target_;
  hop_headers_ = std::move(next_headers_);
  headers_ = hop_headers_.get();
  startHop();
}

void Exchange::connecting() {
  if (phase_ == Phase::kConnecting) return;
  phase_ = Phase::kConnecting;
  (void)phase_timer_.After(transport_.settings().connect_timeout);  // without it: libcurl's limit
}

void Exchange::onPhaseTimer() {
  if (state_ != State::kWaiting) return;
  const Settings& s = transport_.settings();
  if (phase_ == Phase::kHandshake) {
    return end(wrap(Error::New("TLS handshake timed out after " + FormatDuration(s.tls_handshake_timeout))));
  }
  end(wrap(Error::New("connecting timed out after " + FormatDuration(s.connect_timeout))));
}

void Exchange::onLimitTimer() {
  switch (state_) {
    case State::kWaiting:
    case State::kRedirecting:
      return end(wrap(Error::New(limit_error_)));
    case State::kDraining:
      return end({});  // the answer was a success; only its connection is lost
    case State::kGathering:
      return end(statusError());
    default:
      return;
  }
}

void Exchange::onDrainTimer() {
  // Whatever stops it, a body left undrained costs only its connection.
  if (state_ == State::kRedirecting) return nextHop();
  if (state_ == State::kDraining) end({});
}

void Exchange::end(const Error& err) {
  state_ = State::kEnded;
  step_.Cancel();
  limit_timer_.Stop();
  phase_timer_.Stop();
  drain_timer_.Stop();
  detach();
  // Called from a local: the callback may destroy this, and with it
  // handlers_.
  const std::function<void(const Error&)> ended = std::move(handlers_.ended);
  ended(err);
}

void Exchange::Finished(CURLcode result) {
  finished_ = true;
  result_ = result;
  (void)step_.Schedule();
}

void Exchange::ResumeBody() {
  if (!paused_ || !attached_) return;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand on the held bytes at once
}

std::string Exchange::LocalAddress() const {
  char* ip = nullptr;
  if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &ip) != CURLE_OK || ip == nullptr) return {};
  return ip;
}

Error Exchange::failure() const {
  if (errbuf_[0] != '\0') return Error::New(errbuf_);
  return Error::New(curl_easy_strerror(result_));
}

// The decoded body when it was complete, or the body ended; the status text when its transfer failed or
// the request's limit passed first.
Error Exchange::statusError() const {
  if (error_body_.Complete() || (finished_ && result_ == CURLE_OK)) return error_body_.Decode(status_, statusText());
  return StatusError(status_, statusText());
}

std::string Exchange::statusText() const {
  long version = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3) return standardStatusText(status_);
  return statusTextFromLine(status_line_);
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const std::size_t len = size * n;
  if (x->headers_done_) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one (1xx) or the final one.
    x->status_line_.assign(line);
    x->status_ = 0;
    x->location_.reset();
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      int code = 0;
      std::size_t i = blank + 1;
      while (i < line.size() && line[i] == ' ') ++i;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i) code = code * 10 + (line[i] - '0');
      x->status_ = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (x->status_ >= 200) {
      // The final response's headers: what its body is for is decided now,
      // before its first bytes come.
      x->headers_done_ = true;
      const int s = x->status_;
      if (isRedirect(s) && x->location_) {
        x->outcome_ = Outcome::kRedirect;
      } else if (x->kind_ == Kind::kStream ? s == 200 : s >= 200 && s <= 299) {
        x->outcome_ = Outcome::kSuccess;
      } else {
        x->outcome_ = Outcome::kFailure;
      }
      (void)x->step_.Schedule();
    }
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    if (!x->location_) {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                value.back() == '\t')) {
        value.remove_suffix(1);
      }
      x->location_.emplace(value);
    }
  }
  return len;
}

std::size_t Exchange::onWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const std::size_t len = size * n;
  switch (x->outcome_) {
    case Outcome::kSuccess:
      if (x->kind_ == Kind::kStream) {
        if (x->handlers_.body(std::string_view(data, len))) return len;
        // libcurl keeps these bytes and stops reading the socket, so the
        // server's backlog stays in the kernel.
        x->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      [[fallthrough]];
    case Outcome::kRedirect:
      x->discarded_ += len;
      return x->discarded_ > kDrainLimit ? CURL_WRITEFUNC_ERROR : len;
    case Outcome::kFailure:
      if (x->error_body_.Add(std::string_view(data, len))) (void)x->step_.Schedule();
      return len;
    case Outcome::kNone:
      break;
  }
  return len;
}

// libcurl calls this when the TCP connection is up and the TLS handshake
// begins.
CURLcode Exchange::onSslContext(CURL*, void*, void* self) {
  auto* x = static_cast<Exchange*>(self);
  x->phase_ = Phase::kHandshake;
  (void)x->phase_timer_.After(x->transport_.settings().tls_handshake_timeout);
  return CURLE_OK;
}

// libcurl calls this when the connection is ready, new or kept, just before
// the request goes out.
int Exchange::onPrereq(void* self, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(self);
  x->phase_ = Phase::kSent;
  x->phase_timer_.Stop();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this before it looks up a name that it has not cached.
int Exchange::onResolverStart(void*, void*, void* self) {
  static_cast<Exchange*>(self)->connecting();
  return 0;
}

curl_socket_t Exchange::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(self);
  x->connecting();
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  x->multi_.SocketOpened();
  return fd;
}

int Exchange::onSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Fails harmlessly on a socket that is not TCP.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  return CURL_SOCKOPT_OK;
}

}  // namespace vardel::apiclient::detail
