#include "internal/apiclient/client.h"

#include <cstdlib>
#include <utility>

#include "internal/api/api.h"
#include "internal/apiclient/transport.h"

namespace vardel::apiclient {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The outcome of an Ack or AnswerByURL that got a response with `status`:
// success for 2xx, after the body is drained so that the connection can be
// used again; else the status error.
Error answered(detail::Call& call, int status) {
  if (status >= 200 && status <= 299) {
    call.transfer().Drain(detail::kDrainLimit, detail::kDrainTime);
    return {};
  }
  detail::CallReader body(call);
  return decodeError(status, call.transfer().StatusText(), body);
}

}  // namespace

Body::Body(std::unique_ptr<detail::Call> call) : call_(std::move(call)) {}

Body::~Body() = default;

Result<std::size_t> Body::Read(char* buf, std::size_t n) { return call_->transfer().Read(buf, n); }

std::string Body::LocalAddress() const { return call_->transfer().LocalAddress(); }

Client::Client(std::string base_url, std::string token, Options options)
    : proxies_(ProxySettings::FromEnvironment()),
      ack_timeout_(options.ack_timeout),
      answer_timeout_(options.answer_timeout) {
  detail::Settings settings;
  settings.resolve = std::move(options.resolve);
  settings.connect_timeout = options.connect_timeout;
  settings.tls_handshake_timeout = options.tls_handshake_timeout;
  settings.idle_timeout = options.idle_timeout;
  // libcurl with OpenSSL does not look at these by itself; a private CA is
  // trusted through them.
  settings.ca_file = envOrEmpty("SSL_CERT_FILE");
  settings.ca_path = envOrEmpty("SSL_CERT_DIR");
  transport_ = std::make_shared<const detail::Transport>(std::move(settings));

  const std::string authorization = "Bearer " + token;
  stream_ = std::make_unique<const detail::Prepared>(
      detail::prepare(base_url + "/api/v1/agent/stream?ack=1", detail::Method::kGet,
                      {.accept = "text/event-stream", .content_type = "", .authorization = authorization}, proxies_));
  ack_ = std::make_unique<const detail::Prepared>(
      detail::prepare(base_url + "/api/v1/agent/ack", detail::Method::kPost,
                      {.accept = "", .content_type = "application/json", .authorization = authorization}, proxies_));
}

Client::~Client() = default;

Result<std::unique_ptr<Body>> Client::Stream(const Context& ctx) const {
  if (stream_->build_error) return Wrapf("building request: ", stream_->build_error);
  auto call = std::make_unique<detail::Call>(transport_, ctx, std::nullopt);
  Result<int> status = detail::Send(*call, *stream_, nullptr, proxies_);
  if (!status.ok()) return Wrapf("connecting to agent stream: ", status.error());
  if (*status != 200) {
    detail::CallReader body(*call);
    return decodeError(*status, call->transfer().StatusText(), body);
  }
  return std::unique_ptr<Body>(new Body(std::move(call)));
}

Error Client::Ack(const Context& ctx, std::string_view delivery_id) const {
  if (ack_->build_error) return Wrapf("building request: ", ack_->build_error);
  const std::string body = api::EncodeAckRequest(api::AgentAckRequest{std::string(delivery_id)});
  detail::Call call(transport_, ctx, ack_timeout_);
  Result<int> status = detail::Send(call, *ack_, &body, proxies_);
  if (!status.ok()) return Wrapf("sending ack: ", status.error());
  return answered(call, *status);
}

Error Client::AnswerByURL(const Context& ctx, std::string_view url) const {
  const detail::Prepared request = detail::prepare(
      url, detail::Method::kPost, {.accept = "application/json", .content_type = "", .authorization = ""}, proxies_);
  if (request.build_error) return Wrapf("building request: ", request.build_error);
  detail::Call call(transport_, ctx, answer_timeout_);
  Result<int> status = detail::Send(call, request, nullptr, proxies_);
  if (!status.ok()) return Wrapf("sending acknowledgement: ", status.error());
  return answered(call, *status);
}

}  // namespace vardel::apiclient
