// Whole-file reads for assertions: a file that is missing or unreadable
// reads as empty, which is what a test polling a log wants.
#pragma once
#include <string>

#include "util/fs.h"

namespace tvltest {

inline std::string slurp(const std::string& path) { return util::fs::read_file(path).value_or(std::string()); }

}  // namespace tvltest
