// The client's side: any bytes as a response body. What decodes must be
// written again into a body that decodes to the same response, and the
// quick reader must agree with the strict one: the same value, or nothing.
#include <string_view>

#include "harness.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/json_quick.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto resp = protocol::decode_response(bytes);
  auto strict = protocol::detail::strict_decode_response(bytes);
  TVL_FUZZ_CHECK(resp.has_value() == strict.has_value());
  if (!resp) {
    TVL_FUZZ_CHECK(resp.error().to_string() == strict.error().to_string());
    TVL_FUZZ_CHECK(!protocol::detail::quick_decode_response(bytes));
    return 0;
  }
  TVL_FUZZ_CHECK(*resp == *strict);
  const std::string body = protocol::encode_response_body(*resp);
  auto again = protocol::decode_response(body);
  TVL_FUZZ_CHECK(again.has_value());
  TVL_FUZZ_CHECK(protocol::encode_response_body(*again) == body);
  return 0;
}
