#include "internal/apiclient/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "internal/apiclient/errors.h"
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
// retransmitted for about 15 minutes. The stream's request has no deadline
// of its own, so this is what ends it then.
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

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The milliseconds from now until t for curl_multi_poll, rounded up so that
// the wait does not end just short of t.
int millisUntil(Clock::time_point t, Clock::time_point now) {
  if (t == Clock::time_point::max()) return INT_MAX;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

Clock::time_point after(Clock::time_point now, Duration d) {
  return now + std::chrono::duration_cast<Clock::duration>(d);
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

// ---- Transfer ----

Transfer::Transfer(const Transport& transport) : settings_(transport.settings()) {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  const Settings& s = settings_;
  curl_easy_setopt(easy_, CURLOPT_SHARE, transport.share());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // A cancelled name lookup must not hold up the removal of the transfer.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  // The pool closes idle connections; this keeps libcurl from reusing one
  // that a request takes just as it is due.
  const auto max_age = std::chrono::ceil<std::chrono::seconds>(s.idle_timeout).count();
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(max_age, 1)));
  // Sockets are counted (HoldsConnection), opened close-on-exec, and given
  // TCP_USER_TIMEOUT, for which libcurl has no option.
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocketOptions);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
  // libcurl's own connect limit covers resolution, TCP and TLS together, so
  // it gets the sum of the two limits that pump enforces phase by phase. It
  // bounds what pump does not see: a request that libcurl sends again on a
  // new connection after a kept one failed under it.
  const auto setup = std::chrono::duration_cast<std::chrono::milliseconds>(s.connect_timeout + s.tls_handshake_timeout);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.count()));
  // The proxy is chosen per hop (CURLOPT_PROXY); libcurl must not consult
  // the environment itself.
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  if (transport.resolve() != nullptr) curl_easy_setopt(easy_, CURLOPT_RESOLVE, transport.resolve());
  if (!s.ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, s.ca_file.c_str());
  if (!s.ca_path.empty()) curl_easy_setopt(easy_, CURLOPT_CAPATH, s.ca_path.c_str());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

Transfer::~Transfer() {
  End();
  curl_multi_cleanup(multi_);
  curl_easy_cleanup(easy_);
}

void Transfer::Begin(std::optional<Duration> limit) {
  cancelled_.store(false, std::memory_order_relaxed);
  limit_ = limit.value_or(Duration::zero());
  deadline_ = limit ? after(Clock::now(), *limit) : Clock::time_point::max();
}

void Transfer::Start(const Target& target, Method method, const std::string* body, curl_slist* headers,
                     const std::string* referer) {
  curl_easy_setopt(easy_, CURLOPT_URL, target.wire.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXY, target.proxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_REFERER, referer != nullptr ? referer->c_str() : nullptr);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
  if (method == Method::kPost) {
    static const std::string kEmpty;
    if (body == nullptr) body = &kEmpty;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  phase_ = Phase::kConnecting;
  phase_deadline_ = after(Clock::now(), settings_.connect_timeout);
  done_ = false;
  result_ = CURLE_OK;
  headers_done_ = false;
  status_ = 0;
  status_line_.clear();
  location_.reset();
  data_.clear();
  data_pos_ = 0;
  paused_ = false;
  discard_ = false;
  discarded_ = 0;
  errbuf_[0] = '\0';
  curl_multi_add_handle(multi_, easy_);
  attached_ = true;
}

void Transfer::End() {
  if (!attached_) return;
  curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

void Transfer::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  curl_multi_wakeup(multi_);
}

Error Transfer::failure() const {
  if (errbuf_[0] != '\0') return Error::New(errbuf_);
  return Error::New(curl_easy_strerror(result_));
}

Error Transfer::pump(Until until, Clock::time_point give_up) {
  for (;;) {
    if (cancelled_.load(std::memory_order_acquire)) return Error::Cancelled();
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    if (!done_) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
    }
    switch (until) {
      case Until::kHeaders:
        if (headers_done_) return {};
        if (done_ && result_ == CURLE_OK) return Error::New("empty reply from server");
        break;
      case Until::kData:
        if (data_pos_ < data_.size()) return {};
        break;
      case Until::kDone:
        break;
    }
    if (done_) return result_ == CURLE_OK ? Error() : failure();

    const Clock::time_point now = Clock::now();
    if (now >= phase_deadline_) {
      if (phase_ == Phase::kHandshake) {
        return Error::New("TLS handshake timed out after " + FormatDuration(settings_.tls_handshake_timeout));
      }
      return Error::New("connecting timed out after " + FormatDuration(settings_.connect_timeout));
    }
    if (now >= deadline_) return Error::New("no response within " + FormatDuration(limit_));
    if (now >= give_up) return {};
    const Clock::time_point wake = std::min({phase_deadline_, deadline_, give_up});
    curl_multi_poll(multi_, nullptr, 0, millisUntil(wake, now), nullptr);
  }
}

Error Transfer::WaitHeaders() { return pump(Until::kHeaders); }

void Transfer::Drain(std::size_t limit, Duration within) {
  discarded_ = data_.size() - data_pos_;
  data_.clear();
  data_pos_ = 0;
  discard_ = true;
  discard_limit_ = limit;
  resume();
  if (done_ || discarded_ > limit) return;
  // Whatever stops it, a body left undrained costs only its connection.
  (void)pump(Until::kDone, after(Clock::now(), within));
}

Result<std::size_t> Transfer::Read(char* buf, std::size_t n) {
  if (cancelled_.load(std::memory_order_acquire)) return Error::Cancelled();
  if (n == 0) return std::size_t{0};
  if (data_pos_ == data_.size()) {
    data_.clear();
    data_pos_ = 0;
    resume();  // may deliver the chunk held back at once
    if (data_.empty()) {
      if (Error err = pump(Until::kData)) return err;
      if (data_.empty()) return Error::EndOfInput();
    }
  }
  const std::size_t k = std::min(n, data_.size() - data_pos_);
  std::memcpy(buf, data_.data() + data_pos_, k);
  data_pos_ += k;
  return k;
}

std::string Transfer::LocalAddress() const {
  char* ip = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &ip) != CURLE_OK || ip == nullptr) return {};
  return ip;
}

std::string Transfer::StatusText() const {
  long version = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3) return standardStatusText(status_);
  return statusTextFromLine(status_line_);
}


std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->headers_done_) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one (1xx) or the final one.
    t->status_line_.assign(line);
    t->status_ = 0;
    t->location_.reset();
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      int code = 0;
      std::size_t i = blank + 1;
      while (i < line.size() && line[i] == ' ') ++i;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i) code = code * 10 + (line[i] - '0');
      t->status_ = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200) t->headers_done_ = true;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    if (!t->location_) {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                value.back() == '\t')) {
        value.remove_suffix(1);
      }
      t->location_.emplace(value);
    }
  }
  return len;
}

std::size_t Transfer::onWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->discard_) {
    t->discarded_ += len;
    return t->discarded_ > t->discard_limit_ ? CURL_WRITEFUNC_ERROR : len;
  }
  // A server that sends faster than the frames are handled must not make
  // the buffer grow: once enough is waiting, the transfer pauses (libcurl
  // keeps this chunk, and the socket's backlog stays in the kernel) until
  // the reader has taken what is buffered.
  if (t->data_.size() - t->data_pos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->data_.append(data, len);
  return len;
}

void Transfer::resume() {
  if (!paused_) return;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

// libcurl calls this when the TCP connection is up and the TLS handshake
// begins.
CURLcode Transfer::onSslContext(CURL*, void*, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->phase_ = Phase::kHandshake;
  t->phase_deadline_ = after(Clock::now(), t->settings_.tls_handshake_timeout);
  return CURLE_OK;
}

// libcurl calls this when the connection is ready, new or kept, just before
// the request goes out.
int Transfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->phase_ = Phase::kSent;
  t->phase_deadline_ = Clock::time_point::max();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  ++static_cast<Transfer*>(self)->sockets_;
  return fd;
}

int Transfer::onCloseSocket(void* self, curl_socket_t fd) {
  --static_cast<Transfer*>(self)->sockets_;
  return close(fd);
}

int Transfer::onSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Fails harmlessly on a socket that is not TCP.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  return CURL_SOCKOPT_OK;
}

// ---- Transport ----

Transport::Transport(Settings settings) : settings_(std::move(settings)) {
  initCurlOnce();
  curl_slist* l = nullptr;
  for (const std::string& entry : settings_.resolve) {
    if (curl_slist* next = curl_slist_append(l, entry.c_str())) l = next;
  }
  resolve_.reset(l);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  // Not CURL_LOCK_DATA_CONNECT: libcurl does not support a connection cache
  // shared by threads that run transfers at the same time.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (timer_fd_ < 0 || stop_fd_ < 0) return;
  try {
    closer_ = std::thread([this] { closeIdle(); });
    pthread_setname_np(closer_.native_handle(), "vardel-idle");
  } catch (const std::system_error&) {
    // Without the thread, idle connections stay open until libcurl finds
    // them too old on a later request; the requests themselves are
    // unaffected.
  }
}

Transport::~Transport() {
  if (closer_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    closer_.join();
  }
  pool_.clear();  // every easy handle must be gone before the share
  curl_share_cleanup(share_);
  if (timer_fd_ >= 0) close(timer_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void Transport::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void Transport::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

std::unique_ptr<Transfer> Transport::Acquire() const {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      // The most recently used connection: the least likely to have been
      // closed by the server meanwhile.
      std::unique_ptr<Transfer> t = std::move(pool_.back().transfer);
      pool_.pop_back();
      armLocked();  // the timer may have been set for this one
      return t;
    }
  }
  return std::make_unique<Transfer>(*this);
}

void Transport::Release(std::unique_ptr<Transfer> t) const {
  t->End();
  if (!t->HoldsConnection()) return;  // nothing worth keeping: destroyed here
  std::lock_guard lock(pool_mu_);
  pool_.push_back(Idle{std::move(t), after(Clock::now(), settings_.idle_timeout)});
  armLocked();
}

void Transport::armLocked() const {
  // The pool is in the order of release, so the first expires first.
  const TimePoint earliest = pool_.empty() ? TimePoint::max() : pool_.front().expires;
  if (earliest == armed_ || timer_fd_ < 0) return;
  itimerspec spec{};  // all zero: disarmed
  if (earliest != TimePoint::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count();
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) armed_ = earliest;
}

void Transport::closeIdle() const {
  for (;;) {
    pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    std::uint64_t expirations = 0;
    (void)!read(timer_fd_, &expirations, sizeof expirations);  // EAGAIN when re-armed meanwhile

    std::vector<std::unique_ptr<Transfer>> due;
    {
      std::lock_guard lock(pool_mu_);
      const TimePoint now = Clock::now();
      while (!pool_.empty() && pool_.front().expires <= now) {
        due.push_back(std::move(pool_.front().transfer));
        pool_.erase(pool_.begin());
      }
      armed_ = TimePoint::max();  // a one-shot timer that fired is disarmed
      armLocked();
    }
    // Destroying them closes their connections, outside the lock.
    due.clear();
  }
}

// ---- Call ----

Call::Call(std::shared_ptr<const Transport> transport, const Context& ctx, std::optional<Duration> limit)
    : transport_(std::move(transport)), transfer_(transport_->Acquire()) {
  transfer_->Begin(limit);
  Transfer* t = transfer_.get();
  on_cancel_ = ctx.OnCancel([t] { t->Cancel(); });
}

Call::~Call() {
  // The callback may be running on another thread; Stop waits for it, so the
  // transfer is not touched once it is back in the pool.
  on_cancel_.Stop();
  transport_->Release(std::move(transfer_));
}

// ---- Send ----

Result<int> Send(Call& call, const Prepared& request, const std::string* body, const ProxySettings& proxies) {
  if (request.send_error) return request.send_error;
  Transfer& t = call.transfer();
  const Headers& h = request.headers;
  const Target* target = &request.target;
  Target next;  // the hop under way after the first
  curl_slist* headers = request.header_list.get();
  Method method = request.method;
  bool with_authorization = !h.authorization.empty();
  bool with_content_type = !h.content_type.empty();
  std::string referer;
  bool with_referer = false;
  for (int n = 1;; ++n) {
    t.Start(*target, method, body, headers, with_referer ? &referer : nullptr);
    if (Error err = t.WaitHeaders()) return err;
    const int status = t.status();
    // A redirect without a Location is an answer like any other.
    if (!isRedirect(status) || !t.location()) return status;
    if (n == kMaxRequests) return Error::New("stopped after " + std::to_string(kMaxRequests) + " redirects");
    Result<std::string> location = resolveLocation(target->wire, *t.location());
    if (!location.ok()) return location.error();
    Result<link::URL> parsed = link::ParseURL(*location);
    if (!parsed.ok()) {
      return Wrapf("failed to parse Location header " + Quote(*t.location()) + ": ", parsed.error());
    }
    Result<Target> hop = makeTarget(std::move(*parsed), proxies);
    if (!hop.ok()) return hop.error();
    t.Drain(kDrainLimit, kDrainTime);
    t.End();

    // The next request. Leaving https for http, it carries neither the
    // Referer nor the Authorization header (the token would cross the
    // network in clear). Authorization also stays only within the first
    // host and its subdomains, and never comes back once dropped. A POST
    // answered with 301, 302 or 303 becomes a GET without body.
    const bool to_plain = target->url.scheme == "https" && hop->url.scheme == "http";
    with_referer = !to_plain;
    referer = refererOf(target->url);
    if (with_authorization &&
        (to_plain || !sameOrSubdomain(AsciiLower(hop->url.host), AsciiLower(request.target.url.host)))) {
      with_authorization = false;
    }
    if (method == Method::kPost && (status == 301 || status == 302 || status == 303)) {
      method = Method::kGet;
      with_content_type = false;
    }
    next = std::move(*hop);
    target = &next;
    call.hop_headers = headerList(h, method, with_authorization, with_content_type);
    headers = call.hop_headers.get();
  }
}

}  // namespace vardel::apiclient::detail
