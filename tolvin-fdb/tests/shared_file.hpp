#pragma once
// A fixture for the state engines share beside a cell: its file and an empty
// log to sync, in a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "embedded/shared.hpp"
#include "embedded_util.hpp"

namespace tolvin::fdb::testing {

class SharedFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/state";
  std::string wal = dir.path() + "/log";
  void SetUp() override {
    std::filesystem::create_directories(dir.path());
    FILE* f = std::fopen(wal.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  static embedded::Clock::time_point in(int ms) { return embedded::Clock::now() + std::chrono::milliseconds(ms); }
};

}  // namespace tolvin::fdb::testing
