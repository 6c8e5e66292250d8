// The client's side: any bytes as a response body. What decodes must be
// written again into a body that decodes to the same response.
#include <string_view>

#include "harness.h"
#include "protocol/frame.h"
#include "protocol/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto resp = protocol::decode_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!resp) return 0;
  const std::string body = protocol::encode_response_body(*resp);
  auto again = protocol::decode_response(body);
  TVL_FUZZ_CHECK(again.has_value());
  TVL_FUZZ_CHECK(protocol::encode_response_body(*again) == body);
  return 0;
}
