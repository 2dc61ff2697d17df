#include "internal/apiclient/client.h"

#include <cstdlib>
#include <utility>

#include "internal/apiclient/transport.h"
#include "internal/link/link.h"
#include "internal/version/version.h"

namespace vardel::apiclient {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::shared_ptr<void> share(detail::Slist list) {
  return std::shared_ptr<void>(list.release(), [](void* l) { curl_slist_free_all(static_cast<curl_slist*>(l)); });
}

}  // namespace

Client::Client(std::string base_url, std::string token, Options options)
    : base_url_(std::move(base_url)),
      authorization_("Bearer " + token),
      proxies_(ProxySettings::FromEnvironment()) {
  authorization_error_ = detail::validateHeader("Authorization", authorization_);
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

  stream_ = endpoint(base_url_ + "/api/v1/agent/stream?ack=1", "text/event-stream", "", false);
  ack_ = endpoint(base_url_ + "/api/v1/agent/ack", "", "application/json", true);
  answer_headers_ = std::make_unique<detail::Headers>(detail::Headers{"application/json", "", ""});
  answer_list_ = share(detail::headerList(*answer_headers_, detail::Method::kPost, false, false));
}

Client::~Client() = default;

Client::Endpoint Client::endpoint(const std::string& url, std::string accept, std::string content_type,
                                  bool post) const {
  Endpoint e;
  e.headers = std::make_unique<detail::Headers>(
      detail::Headers{std::move(accept), std::move(content_type), authorization_});
  const detail::Method method = post ? detail::Method::kPost : detail::Method::kGet;
  e.header_list = share(detail::headerList(*e.headers, method, true, true));
  Result<link::URL> parsed = link::ParseURL(url);
  if (!parsed.ok()) {
    e.build_error = parsed.error();
    return e;
  }
  Result<detail::Target> target = detail::makeTarget(std::move(*parsed), proxies_);
  if (!target.ok()) {
    e.send_error = target.error();
  } else if (authorization_error_) {
    e.send_error = authorization_error_;
  } else {
    e.target = std::make_unique<detail::Target>(std::move(*target));
  }
  return e;
}

Error Client::AnswerByURL(const Context& ctx, std::string_view url) const {
  Result<link::URL> parsed = link::ParseURL(url);
  if (!parsed.ok()) return Wrapf("building request: ", parsed.error());
  Result<detail::Target> target = detail::makeTarget(std::move(*parsed), proxies_);
  if (!target.ok()) return Wrapf("sending acknowledgement: ", target.error());

  detail::Call call(transport_, ctx);
  detail::Request request;
  request.method = detail::Method::kPost;
  request.headers = answer_headers_.get();
  request.target = &*target;
  request.header_list = static_cast<curl_slist*>(answer_list_.get());
  detail::Response response;
  if (Error err = detail::Send(call, request, proxies_, &response)) {
    return Wrapf("sending acknowledgement: ", err);
  }
  if (response.status >= 200 && response.status <= 299) {
    call.transfer().Drain(detail::kDrainLimit, detail::kDrainTime);
    return {};
  }
  detail::CallReader body(call);
  return decodeError(response.status, call.transfer().StatusText(), body);
}

}  // namespace vardel::apiclient
