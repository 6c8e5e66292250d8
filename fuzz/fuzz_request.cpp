// The daemon's side of a connection: bytes as a client might send them,
// read as one frame and decoded strictly. A request that decodes must
// survive its own encoding: written again and read back, it is the same.
// The quick reader must agree with the strict one: the same value, or
// nothing.
#include <unistd.h>

#include <string_view>

#include "harness.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/json_quick.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The framed read over a descriptor, as the daemon reads a connection.
  int fd = fuzz_memfd("frame", data, size);
  ::lseek(fd, 0, SEEK_SET);
  auto framed = protocol::read_request(fd, protocol::Clock::now() + std::chrono::seconds(5));
  ::close(fd);
  (void)framed;

  // The body alone, as the event-driven reader hands it over.
  auto req = protocol::decode_request(bytes);
  auto strict = protocol::detail::strict_decode_request(bytes);
  TVL_FUZZ_CHECK(req.has_value() == strict.has_value());
  if (!req) {
    TVL_FUZZ_CHECK(req.error().to_string() == strict.error().to_string());
    TVL_FUZZ_CHECK(!protocol::detail::quick_decode_request(bytes));
    return 0;
  }
  TVL_FUZZ_CHECK(*req == *strict);
  auto frame = protocol::encode(*req);
  if (!frame) return 0;  // refused by the request check: never sent
  auto again = protocol::decode_request(std::string_view(*frame).substr(4));
  TVL_FUZZ_CHECK(again.has_value());
  TVL_FUZZ_CHECK(*again == *req);
  return 0;
}
