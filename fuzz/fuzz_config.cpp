// config.toml as anyone may have edited it. What parses must be written in
// the exact form and parse back to the same settings.
#include <string_view>

#include "engine/config/config.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = engine::config::from_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  const std::string text = engine::config::to_toml(*cfg);
  auto again = engine::config::from_toml(text);
  TVL_FUZZ_CHECK(again.has_value());
  TVL_FUZZ_CHECK(*again == *cfg);
  return 0;
}
