#include "internal/apiclient/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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

// TCP keep-alive: the first probe after 30 s without a packet from the
// peer, then one every 30 s; the second unanswered probe ends the
// connection, so a peer that vanished without closing it is noticed 90 s
// after its last packet (the kernel's default of 9 probes takes 300 s).
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 30;
constexpr int kKeepAliveProbes = 2;
// Data the peer has not acknowledged after this long ends the connection.
// Keep-alive does not probe while data is outstanding, and by default a
// request sent just as the server vanished is retransmitted for about 15
// minutes, with the agent waiting on it. libcurl then retries the request
// once on a fresh connection, which may take the 30 s connect limit: 65 s
// keeps the two within the same two minutes. It lies between the second
// probe (60 s) and the third check (90 s) on purpose: with this option set
// the kernel ends a silent connection at the first keep-alive check past it,
// which is then the check at 90 s that the probe count gives as well.
constexpr unsigned int kUnacknowledgedLimitMs = 65'000;

// Expiries of idle connections are rounded up to this grain, so that a
// steady flow of requests moves the closing timer a few times a second
// rather than with every request.
constexpr auto kExpiryGrain = std::chrono::milliseconds(250);

// Appends s with the bytes that may not appear raw in a request target
// (blanks, controls, non-ASCII and a few delimiters) percent-escaped.
// Existing escapes are kept as they are.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
}

// scheme://host[:port]
void appendOrigin(std::string& out, const link::URL& u) {
  out.append(u.scheme).append("://").append(u.host);
  if (u.has_port && !u.port.empty()) out.append(":").append(u.port);
}

void appendPathQuery(std::string& out, const link::URL& u) {
  appendEscaped(out, u.path);
  if (u.has_query) {
    out.push_back('?');
    appendEscaped(out, u.query);
  }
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

// libcurl 7.88 makes the wake-up socket pair of each multi handle with
// socketpair() and no SOCK_CLOEXEC, and offers no way to reach it. Every
// other descriptor the agent opens is close-on-exec (the bus connection,
// eventfds, timerfds, and libcurl's connections through onOpenSocket), so
// the sockets without the flag right after curl_multi_init are that pair
// (or one the agent inherited, which no child of it should get either), and
// this marks them. Out of reach are the
// socket pair that libcurl's threaded resolver makes for each name lookup,
// which lives only while the lookup runs, and the moment between
// socketpair() and this scan; the one child the agent starts, xdg-open,
// closes every descriptor above 2 as it starts (startDetached), so it gets
// none of them either way.
void markInheritableSocketsCloseOnExec() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own || fd > INT_MAX) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) {
      fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  closedir(dir);
}

// The expiry of a connection released now, rounded up to kExpiryGrain.
Clock::time_point expiryFrom(Clock::time_point now, Duration idle) {
  const auto grain = std::chrono::duration_cast<Clock::duration>(kExpiryGrain);
  const Clock::duration at = now.time_since_epoch() + std::chrono::duration_cast<Clock::duration>(idle);
  return Clock::time_point(((at + grain - Clock::duration(1)) / grain) * grain);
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
  appendOrigin(t.referer, u);
  appendPathQuery(t.referer, u);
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
  // User-Agent and Accept-Encoding go in the list rather than through
  // CURLOPT_USERAGENT and CURLOPT_ACCEPT_ENCODING alone: libcurl formats
  // those two anew for every request, which costs more than the rest of the
  // request's headers together. CURLOPT_ACCEPT_ENCODING stays set, so that
  // gzip bodies are still decoded; libcurl then sends no second header.
  add("User-Agent", version::UserAgent());
  add("Accept-Encoding", "gzip");
  add("Accept", h.accept);
  if (method == Method::kPost) {
    add("Content-Type", with_content_type ? std::string_view(h.content_type) : std::string_view());
  }
  if (with_authorization && !h.authorization.empty()) add("Authorization", h.authorization);
  return Slist(l);
}

// ---- Transfer ----

Transfer::Transfer(const Transport& transport) : settings_(transport.settings()) {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  markInheritableSocketsCloseOnExec();
  const Settings& s = settings_;
  curl_easy_setopt(easy_, CURLOPT_SHARE, transport.share());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // libcurl allocates its receive buffer anew for every transfer: 16 KiB by
  // default, far more than an answer to an acknowledgement needs, and each
  // such block that comes and goes leaves the heap more fragmented. 4 KiB
  // still holds several frames of the event stream per read.
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 4096L);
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
  // The pool's timer closes idle connections; this keeps libcurl from
  // reusing one that the timer has not reached yet.
  const auto max_age = std::chrono::ceil<std::chrono::seconds>(s.idle_timeout).count();
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(max_age, 1)));
  // Sockets are opened close-on-exec and counted; libcurl has no option for
  // either, nor for the keep-alive probe count.
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocketOptions);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
  // libcurl's connect limit covers name resolution, TCP and TLS together;
  // pump enforces the two limits one by one, this is only the outer bound.
  const auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(s.connect_timeout + s.tls_handshake_timeout);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(outer.count()));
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
  tls_start_.reset();
  connected_ = false;
  errbuf_[0] = '\0';
  hop_start_ = Clock::now();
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

void Transfer::Rearm() { cancelled_.store(false, std::memory_order_relaxed); }

Error Transfer::failure() const {
  if (errbuf_[0] != '\0') return Error::New(errbuf_);
  return Error::New(curl_easy_strerror(result_));
}

Error Transfer::pump(Until until, std::optional<Clock::time_point> stop_at, bool* timed_out) {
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

    // Until the request goes out, connecting and the TLS handshake each have
    // a limit of their own; after that nothing does.
    std::optional<Clock::time_point> deadline = stop_at;
    enum class Limit { kCaller, kConnect, kHandshake } limit = Limit::kCaller;
    if (!connected_) {
      const Clock::time_point setup_end =
          tls_start_ ? *tls_start_ + std::chrono::duration_cast<Clock::duration>(settings_.tls_handshake_timeout)
                     : hop_start_ + std::chrono::duration_cast<Clock::duration>(settings_.connect_timeout);
      if (!deadline || setup_end < *deadline) {
        deadline = setup_end;
        limit = tls_start_ ? Limit::kHandshake : Limit::kConnect;
      }
    }
    int timeout_ms = INT_MAX;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        switch (limit) {
          case Limit::kConnect:
            return Error::New("connecting timed out after " + FormatDuration(settings_.connect_timeout));
          case Limit::kHandshake:
            return Error::New("TLS handshake timed out after " + FormatDuration(settings_.tls_handshake_timeout));
          case Limit::kCaller:
            *timed_out = true;
            return {};
        }
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
  }
}

Error Transfer::WaitHeaders() { return pump(Until::kHeaders, std::nullopt, nullptr); }

void Transfer::Drain(std::size_t limit, Duration within) {
  discarded_ = data_.size() - data_pos_;
  data_.clear();
  data_pos_ = 0;
  discard_ = true;
  discard_limit_ = limit;
  resume();
  if (done_ || discarded_ > limit) return;
  bool timed_out = false;
  (void)pump(Until::kDone, Clock::now() + std::chrono::duration_cast<Clock::duration>(within), &timed_out);
}

Result<std::size_t> Transfer::Read(char* buf, std::size_t n) {
  if (cancelled_.load(std::memory_order_acquire)) return Error::Cancelled();
  if (n == 0) return std::size_t{0};
  if (data_pos_ == data_.size()) {
    data_.clear();
    data_pos_ = 0;
    resume();  // may deliver the chunk held back at once
    if (data_.empty()) {
      if (Error err = pump(Until::kData, std::nullopt, nullptr)) return err;
      if (data_.empty()) return Error::EndOfInput();
    }
  }
  const std::size_t k = std::min(n, data_.size() - data_pos_);
  std::memcpy(buf, data_.data() + data_pos_, k);
  data_pos_ += k;
  return k;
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

CURLcode Transfer::onSslContext(CURL*, void*, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (!t->tls_start_) t->tls_start_ = Clock::now();
  return CURLE_OK;
}

int Transfer::onPrereq(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  ++t->sockets_;
  if (t->connected_) {
    // The request went out on a kept connection that then failed before
    // any answer, and libcurl retries it once on a new connection: setting
    // that one up gets the limits of its own.
    t->connected_ = false;
    t->tls_start_.reset();
    t->hop_start_ = Clock::now();
  }
  return fd;
}

int Transfer::onCloseSocket(void* self, curl_socket_t fd) {
  --static_cast<Transfer*>(self)->sockets_;
  return close(fd);
}

int Transfer::onSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Both fail harmlessly on a socket that is not TCP.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs, sizeof kUnacknowledgedLimitMs);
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
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
      // The timer stays as it is: moving it on every request would cost a
      // system call each time. If it was set for this transfer's connection,
      // it fires once for nothing and is then set for the next one.
      std::unique_ptr<Transfer> t = std::move(pool_.back().transfer);
      pool_.pop_back();
      return t;
    }
  }
  return std::make_unique<Transfer>(*this);
}

void Transport::Release(std::unique_ptr<Transfer> t) const {
  t->End();
  const bool kept = t->HoldsConnection();
  std::lock_guard lock(pool_mu_);
  const TimePoint expires = kept ? expiryFrom(Clock::now(), settings_.idle_timeout) : TimePoint::max();
  pool_.push_back(Idle{std::move(t), expires});
  if (!kept || timer_fd_ < 0 || stop_fd_ < 0) return;
  if (!closer_.joinable()) {
    try {
      closer_ = std::thread([this] { closeIdle(); });
      pthread_setname_np(closer_.native_handle(), "vardel-idle");
    } catch (const std::system_error&) {
      // Without the thread, idle connections stay open until libcurl finds
      // them too old for reuse; the requests themselves are unaffected.
      return;
    }
  }
  armLocked();
}

void Transport::armLocked() const {
  TimePoint earliest = TimePoint::max();
  for (const Idle& idle : pool_) earliest = std::min(earliest, idle.expires);
  if (earliest == armed_) return;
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
    (void)!read(timer_fd_, &expirations, sizeof expirations);  // may find it re-armed: EAGAIN

    std::vector<std::unique_ptr<Transfer>> due;
    {
      std::lock_guard lock(pool_mu_);
      const TimePoint now = Clock::now();
      for (auto it = pool_.begin(); it != pool_.end();) {
        if (it->expires <= now) {
          due.push_back(std::move(it->transfer));
          it = pool_.erase(it);
        } else {
          ++it;
        }
      }
      armed_ = TimePoint::max();  // a one-shot timer that fired is disarmed
      armLocked();
    }
    // Destroying them closes their connections, outside the lock.
    due.clear();
  }
}

// ---- Call ----

Call::Call(std::shared_ptr<const Transport> transport, const Context& ctx)
    : transport_(std::move(transport)), transfer_(transport_->Acquire()) {
  transfer_->Rearm();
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

Error Send(Call& call, const Request& request, const ProxySettings& proxies, Response* response) {
  Transfer& t = call.transfer();
  Method method = request.method;
  const Target* target = request.target;
  curl_slist* headers = request.header_list;
  bool with_authorization = !request.headers->authorization.empty();
  bool with_content_type = !request.headers->content_type.empty();
  std::string first_host;  // the chain's first host, lower case; wanted only once redirected

  Target next;     // the current hop after the first
  Slist own_list;  // its header lines
  std::string referer;
  bool with_referer = false;
  for (int n = 1;; ++n) {
    t.Start(*target, method, request.body, headers, with_referer ? &referer : nullptr);
    if (Error err = t.WaitHeaders()) return err;
    const int status = t.status();
    // A redirect without a Location is an answer like any other.
    if (!isRedirect(status) || !t.location()) {
      response->status = status;
      return {};
    }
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

    // The next request: the Referer names this one unless the chain leaves
    // https for http; Authorization stays only within the first host and its
    // subdomains and never comes back once dropped; a POST answered with
    // 301, 302 or 303 becomes a GET without body.
    with_referer = !(target->url.scheme == "https" && hop->url.scheme == "http");
    referer = target->referer;
    if (first_host.empty()) first_host = AsciiLower(request.target->url.host);
    if (with_authorization && !sameOrSubdomain(AsciiLower(hop->url.host), first_host)) with_authorization = false;
    if (method == Method::kPost && (status == 301 || status == 302 || status == 303)) {
      method = Method::kGet;
      with_content_type = false;
    }
    next = std::move(*hop);
    target = &next;
    own_list = headerList(*request.headers, method, with_authorization, with_content_type);
    headers = own_list.get();
  }
}

}  // namespace vardel::apiclient::detail
