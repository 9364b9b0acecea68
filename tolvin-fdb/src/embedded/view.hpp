#pragma once
// What a transaction reads: the committed rows at its read version under its
// own pending writes, with its read conflict ranges.
//
// A reply is cut as the cluster's client cuts it. The client knows parts of
// the keyspace without asking the database: what this transaction read
// before, what it cleared and the keys whose values it wrote. A range read
// walks from its start; over known parts it counts each row's key, value and
// 8 bytes against the byte limit. Where it meets a part it does not know, it
// ends the reply if it has rows, and otherwise asks the database for the
// rows up to the next known span wider than one key, with the reply's
// limits, which a storage server applies counting 24 bytes a row; those rows
// are then known, merged with the pending writes and counted as known rows.
// So a reply ends at a limit, at the range's end, or where the known part
// that follows a database read ends.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "embedded/conn.hpp"
#include "embedded/key_ranges.hpp"
#include "embedded/pending.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

class ReadView {
 public:
  // The connection holding the snapshot at the read version, taken at the
  // first read that needs it. `fresh`: the rows were not read before (an
  // aged snapshot answers only rows read before).
  using Store = std::function<Conn&(bool fresh)>;

  // -1: no limit. Bytes as the client counts them.
  struct Limits {
    int rows = -1;
    int bytes = -1;
  };

  ReadView(PendingWrites& writes, Store store) : writes_(writes), store_(std::move(store)) {}

  std::optional<std::string> get(std::string_view key, bool snapshot);
  std::string get_key(const KeySelector& sel, bool snapshot);
  RangeResult get_range(const KeySelector& begin, const KeySelector& end, Limits limits, bool snapshot,
                        bool reverse);

  void add_read_conflict(std::string_view begin, std::string_view end) { conflicts_.insert(begin, end); }
  const KeyRanges& read_conflicts() const { return conflicts_; }

 private:
  struct Reply;
  class Walk;

  // What the transaction knows of the key without the database.
  bool known_at(std::string_view key) const;
  // Known keys go on from `at` up to the returned end (exclusive) ...
  std::string known_end(std::string_view at) const;
  // ... and down from `at` (exclusive) to the returned begin.
  std::string known_begin(std::string_view at) const;
  bool known_below(std::string_view at) const;
  // The nearest begin above `at` (end below it) of a known span wider than
  // one key, or `limit`.
  std::string wide_above(std::string_view at, std::string_view limit) const;
  std::string wide_below(std::string_view at, std::string_view limit) const;
  // Whether known rows in [b, e) need the stored rows.
  bool read_before(std::string_view b, std::string_view e) const;

  // A reply over [b, e), as the client cuts it.
  void range(std::string_view b, std::string_view e, Limits limits, bool reverse, Reply& out);
  // The key a selector names and the keys its answer depends on: [from,
  // to) is read.
  std::string resolve(const KeySelector& sel, std::string* from, std::string* to);
  // Adds [b, e) to the read conflicts, without the keys whose values the
  // transaction wrote.
  void conflict(std::string_view b, std::string_view e);
  void check_readable(std::string_view b, std::string_view e) const;

  PendingWrites& writes_;
  Store store_;
  KeyRanges read_;                             // spans read from the database
  std::set<std::string, std::less<>> keys_;    // keys read one by one
  KeyRanges conflicts_;
};

}  // namespace tolvin::fdb::embedded
