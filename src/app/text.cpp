#include "app/text.h"

#include "util/escape.h"

namespace tovalo_app::text {

std::string printable(std::string_view raw) { return util::escaped(raw, util::QuoteStyle::Debug); }

}  // namespace tovalo_app::text
