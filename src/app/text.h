// Text received from outside (a client of "app.sock", an update server)
// is never logged or shown as it came.
#pragma once

#include <string>
#include <string_view>

namespace tovalo_app::text {

// Valid UTF-8 (invalid bytes replaced) with control and other invisible
// characters written as \u{..} (the debug form's escapes, without its
// quotes), so a line stays one line and cannot drive the terminal.
std::string printable(std::string_view raw);

}  // namespace tovalo_app::text
