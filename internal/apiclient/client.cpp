#include "internal/apiclient/client.h"

#include <cstdlib>
#include <utility>

#include "internal/apiclient/transport.h"
#include "internal/base/log.h"

namespace vardel::apiclient {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Request::Request(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

Request::~Request() = default;

Stream::Stream(loop::Loop& loop, StreamHandlers handlers)
    : handlers_(std::make_shared<const StreamHandlers>(std::move(handlers))), deliver_(loop, [this] { deliver(); }) {}

Stream::~Stream() {
  if (gone_ != nullptr) *gone_ = true;
}

void Stream::Pause() { paused_ = true; }

void Stream::Resume() {
  paused_ = false;
  (void)deliver_.Schedule();  // fails only when sd-event is out of memory
}

std::string Stream::LocalAddress() const { return exchange_ ? exchange_->LocalAddress() : std::string(); }

bool Stream::takeBody(std::string_view bytes) {
  // Enough is waiting to go on with: hold the rest back. Without a whole
  // line in what is waiting, the line is gathered, however long it is (the
  // reader bounds it).
  if (reader_.Buffered() >= kMaxBuffered && reader_.HasLine()) return false;
  reader_.Append(bytes);
  (void)deliver_.Schedule();
  return true;
}

// Hands on the frames that are ready, one at a time, then the end once the
// last one was handled; the handlers may pause or destroy the stream.
void Stream::deliver() {
  if (!exchange_) return;  // the end was told
  const std::shared_ptr<const StreamHandlers> handlers = handlers_;
  bool gone = false;
  gone_ = &gone;
  if (opened_ && !told_opened_) {
    told_opened_ = true;
    if (handlers->opened) handlers->opened();
    if (gone) return;
  }
  Error end;
  bool ending = false;
  while (told_opened_ && !paused_) {
    Result<bool> got = reader_.Next(frame_);
    if (!got.ok()) {
      end = got.error();
      ending = true;
      break;
    }
    if (!*got) break;
    if (handlers->frame) handlers->frame(frame_);
    if (gone) return;
  }
  gone_ = nullptr;
  if (paused_) return;
  if (!ending && ended_) {
    // The transfer's end comes after the frames of every complete line.
    end = end_;
    ending = true;
  }
  if (ending) {
    exchange_.reset();  // a failed read or a bad frame closes the connection
    deliver_.Cancel();
    if (handlers->ended) handlers->ended(end);  // last: may destroy this
    return;
  }
  // Everything that was taken is handled: let held bytes come.
  exchange_->ResumeBody();
}

Client::Client(loop::Loop& loop, std::string base_url, std::string token, Options options)
    : loop_(loop),
      ack_timeout_(options.ack_timeout),
      answer_timeout_(options.answer_timeout),
      stream_header_timeout_(options.stream_header_timeout) {
  detail::Settings settings;
  settings.resolve = std::move(options.resolve);
  settings.connect_timeout = options.connect_timeout;
  settings.tls_handshake_timeout = options.tls_handshake_timeout;
  settings.idle_timeout = options.idle_timeout;
  // libcurl with OpenSSL does not look at these by itself; a private CA is
  // trusted through them.
  settings.ca_file = envOrEmpty("SSL_CERT_FILE");
  settings.ca_path = envOrEmpty("SSL_CERT_DIR");
  transport_ = std::make_unique<detail::Transport>(loop, std::move(settings), ProxySettings::FromEnvironment());

  const std::string authorization = "Bearer " + token;
  stream_ = std::make_shared<const detail::Prepared>(detail::prepare(
      base_url + "/api/v1/agent/stream?ack=1", detail::Method::kGet,
      {.accept = "text/event-stream", .content_type = "", .authorization = authorization}, transport_->proxies()));
  ack_ = std::make_shared<const detail::Prepared>(detail::prepare(
      base_url + "/api/v1/agent/ack", detail::Method::kPost,
      {.accept = "", .content_type = "application/json", .authorization = authorization}, transport_->proxies()));
}

Client::~Client() = default;

std::unique_ptr<Stream> Client::OpenStream(StreamHandlers handlers) {
  std::unique_ptr<Stream> s(new Stream(loop_, std::move(handlers)));
  Stream* stream = s.get();
  detail::Exchange::Handlers x;
  x.opened = [stream] {
    stream->opened_ = true;
    (void)stream->deliver_.Schedule();
  };
  x.body = [stream](std::string_view bytes) { return stream->takeBody(bytes); };
  x.ended = [stream](const Error& err) {
    stream->ended_ = true;
    stream->end_ = err;
    (void)stream->deliver_.Schedule();
  };
  s->exchange_ = std::make_unique<detail::Exchange>(*transport_, detail::Exchange::Kind::kStream, std::move(x));
  std::string limit_error;
  if (stream_header_timeout_ > Duration::zero()) {
    limit_error = "no response headers within " + FormatDuration(stream_header_timeout_);
  }
  s->exchange_->Start(stream_, "", stream_header_timeout_, std::move(limit_error), "connecting to agent stream: ");
  return s;
}

std::unique_ptr<Request> Client::Ack(std::string_view delivery_id, std::function<void(const Error&)> done) {
  auto x = std::make_unique<detail::Exchange>(*transport_, detail::Exchange::Kind::kRequest,
                                              detail::Exchange::Handlers{.ended = std::move(done)});
  x->Start(ack_, api::EncodeAckRequest(api::AgentAckRequest{std::string(delivery_id)}), ack_timeout_,
           "no response within " + FormatDuration(ack_timeout_), "sending ack: ");
  return std::unique_ptr<Request>(new Request(std::move(x)));
}

std::unique_ptr<Request> Client::AnswerByURL(std::string_view url, std::function<void(const Error&)> done) {
  auto request = std::make_shared<const detail::Prepared>(
      detail::prepare(url, detail::Method::kPost, {.accept = "application/json", .content_type = "", .authorization = ""},
                      transport_->proxies()));
  auto x = std::make_unique<detail::Exchange>(*transport_, detail::Exchange::Kind::kRequest,
                                              detail::Exchange::Handlers{.ended = std::move(done)});
  x->Start(std::move(request), "", answer_timeout_, "no response within " + FormatDuration(answer_timeout_),
           "sending acknowledgement: ");
  return std::unique_ptr<Request>(new Request(std::move(x)));
}

}  // namespace vardel::apiclient
