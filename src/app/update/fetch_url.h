// A small HTTPS GET with a time limit and a size limit, for the update
// manifest. HTTPS only, redirects followed by hand only to the same host
// over HTTPS (at most a few), the size counted on the bytes actually
// received, a connect time-out and a total one.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo_app::platform::mac {

struct FetchOptions {
  // A CA bundle to trust instead of the system's (tests' own certificate).
  std::optional<std::string> ca_file;
  // A tighter bound on connecting and the TLS handshake; unset, they may take the whole time
  // limit of the fetch, as a slow first connection is the common case on a bad network.
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirects = 5;
};

// The time given to connecting (TLS handshake included) when `left` remains of the fetch's limit.
std::chrono::milliseconds connect_time_limit(std::chrono::milliseconds left, const FetchOptions& options);

// The response body, or an error text (plain text, not an error chain).
std::expected<std::string, std::string> fetch_url_bytes(std::string_view url, std::chrono::milliseconds time_limit,
                                                        size_t max_bytes, const FetchOptions& options = {});

}  // namespace tovalo_app::platform::mac
