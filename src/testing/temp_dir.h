// A fresh folder under /tmp for tests and benchmarks, removed with everything
// in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tvltest {

class TempDir {
 public:
  // `tag` names the folder ("/tmp/tvl-<tag>-XXXXXX") so a leftover one says
  // who made it.
  explicit TempDir(std::string_view tag = "tmp") {
    std::string tmpl = "/tmp/tvl-" + std::string(tag) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace tvltest
