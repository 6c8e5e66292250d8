#include "util/thread_name.h"

#include <pthread.h>

#include <string>

namespace util {

std::string_view thread_name_prefix(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return name;
  size_t n = kMax;
  // Back off continuation bytes so the cut falls between characters.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void set_current_thread_name(std::string_view name) {
  const std::string cut(thread_name_prefix(name));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace util
