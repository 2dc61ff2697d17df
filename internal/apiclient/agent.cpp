// The agent's own endpoints: the event stream and delivery acknowledgements.
#include <utility>

#include "internal/api/api.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/transport.h"

namespace vardel::apiclient {

Body::Body(std::unique_ptr<detail::Call> call) : call_(std::move(call)) {}

// Defaulted here, where detail::Call is complete, as destroying the unique_ptr requires.
Body::~Body() = default;

Result<std::size_t> Body::Read(char* buf, std::size_t n) { return call_->transfer().Read(buf, n); }

Result<std::unique_ptr<Body>> Client::Stream(const Context& ctx) const {
  // Errors kept in stream_ are returned before a Call exists, so nothing is sent.
  if (stream_.build_error) return Wrapf("building request: ", stream_.build_error);
  if (stream_.send_error) return Wrapf("connecting to agent stream: ", stream_.send_error);

  // On the heap because an opened stream outlives this function: ownership moves into the Body,
  // whose Read keeps pulling from the same transfer. The error returns destroy the Call here.
  auto call = std::make_unique<detail::Call>(transport_, ctx);
  detail::Request request;
  request.method = detail::Method::kGet;
  request.headers = stream_.headers.get();
  request.target = stream_.target.get();
  request.header_list = static_cast<curl_slist*>(stream_.header_list.get());
  detail::Response response;
  if (Error err = detail::Send(*call, request, proxies_, &response)) {
    return Wrapf("connecting to agent stream: ", err);
  }
  // Only 200 opens the stream; another 2xx such as 204 is decoded as an error, while call is still
  // alive.
  if (response.status != 200) {
    detail::CallReader body(*call);
    return decodeError(response.status, call->transfer().StatusText(), body);
  }
  return std::unique_ptr<Body>(new Body(std::move(call)));
}

Error Client::Ack(const Context& ctx, std::string_view delivery_id) const {
  if (ack_.build_error) return Wrapf("building request: ", ack_.build_error);
  if (ack_.send_error) return Wrapf("sending ack: ", ack_.send_error);
  const std::string body = api::EncodeAckRequest(api::AgentAckRequest{std::string(delivery_id)});

  detail::Call call(transport_, ctx);
  detail::Request request;
  request.method = detail::Method::kPost;
  // The request holds a pointer, so body must outlive the Send below.
  request.body = &body;
  request.headers = ack_.headers.get();
  request.target = ack_.target.get();
  request.header_list = static_cast<curl_slist*>(ack_.header_list.get());
  detail::Response response;
  if (Error err = detail::Send(call, request, proxies_, &response)) return Wrapf("sending ack: ", err);
  // Any 2xx acknowledges the delivery, so 204 succeeds here although Stream refuses it. The
  // outcome of Drain does not change the result.
  if (response.status >= 200 && response.status <= 299) {
    call.transfer().Drain(detail::kDrainLimit, detail::kDrainTime);
    return {};
  }
  detail::CallReader error_body(call);
  return decodeError(response.status, call.transfer().StatusText(), error_body);
}

}  // namespace vardel::apiclient
