#include "app/files.h"

#include <unistd.h>

namespace tovalo_app::files {

util::Status write_whole(const std::string& target, std::string_view data, util::fs::ReplaceStep* failed_step) {
  std::string tmp = tmp_path(target);
  ::unlink(tmp.c_str());  // a link planted there is removed, never followed
  return util::fs::replace_file(target, tmp, data,
                                util::fs::ReplaceOptions{.mode = 0600, .flush = true, .failed_step = failed_step});
}

}  // namespace tovalo_app::files
