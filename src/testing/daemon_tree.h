// The smallest tree the daemon's index tests start from: a private data
// folder and a root holding sub/alpha.txt and beta.txt.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/paths.h"
#include "testing/temp_dir.h"

namespace tvltest {

class SmallTreeTest : public ::testing::Test {
 protected:
  explicit SmallTreeTest(const char* name) : dir_(name) {}

  void SetUp() override {
    paths_.data_dir = dir_.file("data");
    std::filesystem::create_directories(paths_.data_dir);
    ::chmod(paths_.data_dir.c_str(), 0700);
    root_ = dir_.file("root");
    std::filesystem::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/sub/alpha.txt") << "x";
    std::ofstream(root_ + "/beta.txt") << "yy";
  }

  tvltest::TempDir dir_;
  client::DaemonPaths paths_;
  std::string root_;
};

}  // namespace tvltest
