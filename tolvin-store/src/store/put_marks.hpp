#pragma once
// The marks written before objects are put, from many threads at once: a
// caller that finds a commit of marks under way queues its own, and the
// next one to commit takes every mark queued by then into one transaction,
// so that writers side by side share their commits.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store::detail {

class PutMarks {
 public:
  // Commits the marker keys (with the others queued meanwhile) and returns
  // once they are committed; the commit's error otherwise.
  void write(fdb::Database& db, std::vector<std::string> keys);

 private:
  struct Request {
    std::vector<std::string> keys;
    bool done = false;
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request*> queued_;
  bool committing_ = false;
};

}  // namespace tolvin::store::detail
