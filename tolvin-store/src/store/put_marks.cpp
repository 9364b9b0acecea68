#include "put_marks.hpp"

namespace tolvin::store::detail {

void PutMarks::write(fdb::Database& db, std::vector<std::string> keys) {
  Request mine;
  mine.keys = std::move(keys);
  std::unique_lock lk(mu_);
  queued_.push_back(&mine);
  while (!mine.done) {
    if (committing_) {
      cv_.wait(lk);
      continue;
    }
    // This caller commits what is queued, its own mark among it.
    committing_ = true;
    std::vector<Request*> batch;
    batch.swap(queued_);
    lk.unlock();
    std::exception_ptr error;
    try {
      fdb::run(db, [&](fdb::Transaction& tx) {
        for (const Request* r : batch)
          for (const std::string& k : r->keys) tx.set(k, "");
      });
    } catch (...) {
      error = std::current_exception();
    }
    lk.lock();
    for (Request* r : batch) {
      r->done = true;
      r->error = error;
    }
    committing_ = false;
    cv_.notify_all();
  }
  if (mine.error) std::rethrow_exception(mine.error);
}

}  // namespace tolvin::store::detail
