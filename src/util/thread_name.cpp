#include "util/thread_name.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "util/log.h"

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

namespace {

// Runs `f`; nothing when it returned, else what it threw, as text.
template <typename F>
ThreadEnd run_caught(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("未知异常");
  }
}

}  // namespace

util::Status start_long_thread(std::string name, std::function<void()> body,
                               std::function<void(const ThreadEnd&)> ended) {
  try {
    std::thread([name, body = std::move(body), ended = std::move(ended)]() mutable {
      set_current_thread_name(name);
      const ThreadEnd end = run_caught(body);
      if (end) util::log::error("线程 {} 异常结束: {}", name, *end);
      if (ended) {
        if (ThreadEnd failed = run_caught([&] { ended(end); }))
          util::log::error("线程 {} 结束后的处理失败: {}", name, *failed);
      }
      // What the body still holds goes once its end is told.
      body = nullptr;
      ended = nullptr;
    }).detach();
  } catch (const std::system_error& e) {
    return util::fail("线程 {} 创建失败: {}", name, e.what());
  }
  return {};
}

}  // namespace util
