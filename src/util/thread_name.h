// Naming the calling thread, so that top, gdb and /proc show what it does.
#pragma once

#include <string_view>

namespace util {

// Linux keeps at most 15 bytes of a thread name; a longer one is cut there
// (never inside a UTF-8 sequence) rather than refused.
void set_current_thread_name(std::string_view name);

// The name as the kernel will keep it.
std::string_view thread_name_prefix(std::string_view name);

}  // namespace util
