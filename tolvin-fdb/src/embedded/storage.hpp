#pragma once
// Derived from FoundationDB's client read-your-writes code, Copyright
// 2013-2022 Apple Inc. and the FoundationDB project authors, Apache License
// 2.0 (see LICENSE.FoundationDB); translated to C++20 for this engine and
// changed.

// The storage side of a cluster, over the engine's read snapshot: what the
// client's range requests get back from a storage server (its limits and its
// way of resolving key selectors), on one shard holding the normal keyspace.
#include <functional>

#include "embedded/conn.hpp"
#include "embedded/ryw.hpp"

namespace tolvin::fdb::embedded {

class SnapshotStorage final : public Storage {
 public:
  // `snapshot` gives the transaction's read snapshot (taking it on first use).
  explicit SnapshotStorage(std::function<Conn&()> snapshot) : snapshot_(std::move(snapshot)) {}
  std::optional<std::string> get(std::string_view key) override;
  Reply get_range(Sel begin, Sel end, Limits limits, bool reverse) override;

 private:
  struct Answer {
    std::vector<KeyValue> kvs;
    bool more = false;
  };
  struct WrongShard {};
  // One storage request: selectors resolved in the shard, then up to `rows`
  // rows and about `bytes` bytes.
  Answer request(const Sel& begin, const Sel& end, int rows, int bytes, bool reverse);
  // Rows of [b, e) in the direction asked, stopping at `rows` rows or once
  // `bytes` are used up (the row that crosses included).
  Answer scan(std::string_view b, std::string_view e, int rows, int bytes, bool reverse);
  std::string find_key(const Sel& sel, int* offset);
  std::string resolve(const Sel& sel);
  Reply fallback(const Sel& begin, const Sel& end, Limits limits, bool reverse);
  Reply exact_range(std::string b, std::string e, Limits limits, bool reverse);

  std::function<Conn&()> snapshot_;
};

}  // namespace tolvin::fdb::embedded
