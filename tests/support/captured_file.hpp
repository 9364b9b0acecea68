#pragma once
// A FILE* whose contents a test reads back: where a run's lines go.
#include <stdio.h>

#include <cstdlib>
#include <string>

namespace tolvin::testing {

// What a file written by the run holds.
class Captured {
 public:
  Captured() : file_(open_memstream(&buf_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace tolvin::testing
