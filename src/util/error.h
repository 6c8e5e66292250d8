// Errors as values: a chain of context messages, outermost first.
//
// Every fallible operation returns util::Result<T>. errno is turned into an
// Error in exactly one place (os_error), so the "<text> (os error N)" form is
// the same everywhere.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace util {

enum class ErrorKind {
  Other,
  Io,            // carries an errno value
  InvalidInput,  // the caller passed something unusable
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int os_code = 0);

  // "Permission denied (os error 13)": the C library's description of the
  // error number, then the number itself.
  static Error os(int err);
  // An invalid-input error with its own text (no errno involved).
  static Error invalid_input(std::string message);

  // Wraps this error in an outer message; the old outermost becomes a cause.
  Error&& context(std::string outer) &&;
  Error& context(std::string outer) &;

  ErrorKind kind() const { return kind_; }
  // The errno value of the innermost I/O error, 0 when there is none.
  int os_code() const { return os_code_; }

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }

  // The chain on one line, joined by ": ".
  std::string to_string() const;
  // The form a failing command prints: "Error: " and the outermost message,
  // then, if there are causes, a blank line, "Caused by:" and one indented line
  // per cause (numbered from 0 when there are several). Ends with a newline.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  int os_code_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Current errno as an Error.
Error last_os_error();

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
