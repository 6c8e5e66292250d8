#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace util {

Error::Error(std::string message, ErrorKind kind, int os_code)
    : chain_{std::move(message)}, kind_(kind), os_code_(os_code) {}

Error Error::os(int err) {
  // strerror_r (GNU form) is thread-safe, unlike strerror.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, err), ErrorKind::Io, err);
}

Error Error::invalid_input(std::string message) {
  return Error(std::move(message), ErrorKind::InvalidInput, 0);
}

Error last_os_error() { return Error::os(errno); }

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
      if (numbered)
        out += fmt::format("    {}: {}\n", i - 1, chain_[i]);
      else
        out += fmt::format("    {}\n", chain_[i]);
    }
  }
  return out;
}

}  // namespace util
