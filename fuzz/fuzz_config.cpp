// config.toml as anyone may have edited it. What parses must be written in
// the exact form and parse back to the same settings. Where the text check
// says the text stops being TOML, the reader must agree: it refuses the part
// before that place on its own.
#include <string_view>

#include "engine/config/config.h"
#include "engine/config/toml_text.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (engine::config::check_toml_text(input).verdict == engine::config::TomlTextCheck::Verdict::Broken) {
    auto table = engine::config::parse_toml(input);
    TVL_FUZZ_CHECK(!table.has_value());
    TVL_FUZZ_CHECK(table.error().description() != "不是有效的 TOML");
  }
  auto cfg = engine::config::from_toml(input);
  if (!cfg) return 0;
  const std::string text = engine::config::to_toml(*cfg);
  auto again = engine::config::from_toml(text);
  TVL_FUZZ_CHECK(again.has_value());
  TVL_FUZZ_CHECK(*again == *cfg);
  return 0;
}
