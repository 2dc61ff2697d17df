#include "internal/apiclient/client.h"

#include <cstdlib>
#include <utility>

#include "internal/api/api.h"
#include "internal/apiclient/transport.h"
#include "internal/link/link.h"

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
    : base_url_(std::move(base_url)),
      authorization_("Bearer " + token),
      proxies_(ProxySettings::FromEnvironment()),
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
}

Client::~Client() = default;

Result<std::unique_ptr<Body>> Client::Stream(const Context& ctx) const {
  Result<link::URL> url = link::ParseURL(base_url_ + "/api/v1/agent/stream?ack=1");
  if (!url.ok()) return Wrapf("building request: ", url.error());
  const detail::Headers headers{"text/event-stream", "", authorization_};

  auto call = std::make_unique<detail::Call>(transport_, ctx, std::nullopt);
  Result<int> status = detail::Send(*call, {detail::Method::kGet, std::move(*url), &headers, nullptr}, proxies_);
  if (!status.ok()) return Wrapf("connecting to agent stream: ", status.error());
  if (*status != 200) {
    detail::CallReader body(*call);
    return decodeError(*status, call->transfer().StatusText(), body);
  }
  return std::unique_ptr<Body>(new Body(std::move(call)));
}

Error Client::Ack(const Context& ctx, std::string_view delivery_id) const {
  const std::string body = api::EncodeAckRequest(api::AgentAckRequest{std::string(delivery_id)});
  Result<link::URL> url = link::ParseURL(base_url_ + "/api/v1/agent/ack");
  if (!url.ok()) return Wrapf("building request: ", url.error());
  const detail::Headers headers{"", "application/json", authorization_};

  detail::Call call(transport_, ctx, ack_timeout_);
  Result<int> status = detail::Send(call, {detail::Method::kPost, std::move(*url), &headers, &body}, proxies_);
  if (!status.ok()) return Wrapf("sending ack: ", status.error());
  return answered(call, *status);
}

Error Client::AnswerByURL(const Context& ctx, std::string_view url) const {
  Result<link::URL> parsed = link::ParseURL(url);
  if (!parsed.ok()) return Wrapf("building request: ", parsed.error());
  const detail::Headers headers{"application/json", "", ""};

  detail::Call call(transport_, ctx, answer_timeout_);
  Result<int> status = detail::Send(call, {detail::Method::kPost, std::move(*parsed), &headers, nullptr}, proxies_);
  if (!status.ok()) return Wrapf("sending acknowledgement: ", status.error());
  return answered(call, *status);
}

}  // namespace vardel::apiclient
