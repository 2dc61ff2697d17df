// Decodes arbitrary bytes as an error body. The result must not depend on
// what follows a decoded value, and the decoded texts must be valid UTF-8.
// Gathered as the client gathers it, in pieces and only until the first value
// is complete, it must give the status error that decoding the whole body
// gives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/apiclient/errors.h"
#include "internal/base/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Decoded = vardel::Result<vardel::api::ErrorResponse>;

bool Same(const Decoded& a, const Decoded& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().Message() == b.error().Message();
  return a->Error == b->Error && a->Code == b->Code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Decoded got = vardel::api::DecodeErrorResponse(body);
  if (got.ok()) {
    Check(vardel::IsValidUTF8(got->Error) && vardel::IsValidUTF8(got->Code));
  } else {
    Check(!got.error().Message().empty());
  }

  if (got.ok()) {
    Check(Same(vardel::api::DecodeErrorResponse(std::string(body) + "{\"error\":\"other\"}\xFF"), got));
  }

  const std::string want = vardel::apiclient::decodeError(500, "500 Internal Server Error", body).Message();
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{509}}) {
    vardel::apiclient::ErrorBody gathered;
    for (std::size_t pos = 0; pos < body.size() && !gathered.Add(body.substr(pos, piece)); pos += piece) {
    }
    Check(gathered.Decode(500, "500 Internal Server Error").Message() == want);
  }
  return 0;
}
