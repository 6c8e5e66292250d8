// Naming the calling thread, so that top, gdb and /proc show what it does,
// and starting the long-lived threads that are named so.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Linux keeps at most 15 bytes of a thread name; a longer one is cut there
// (never inside a UTF-8 sequence) rather than refused.
void set_current_thread_name(std::string_view name);

// The name as the kernel will keep it.
std::string_view thread_name_prefix(std::string_view name);

// How a long-lived thread's body ended: nothing when it returned, else the
// text of what it threw.
using ThreadEnd = std::optional<std::string>;

// Starts a detached thread named `name` that runs `body`. Whatever the body
// throws is caught there and logged with the thread's name; `ended` is then
// told, on the same thread, how the body ended (what `ended` throws is
// logged too), so that its owner can say what no longer runs. An error,
// with nothing run, when no thread could be started.
util::Status start_long_thread(std::string name, std::function<void()> body,
                               std::function<void(const ThreadEnd&)> ended = {});

}  // namespace util
