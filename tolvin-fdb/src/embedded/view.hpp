#pragma once
// What a transaction reads: the committed rows at its read version under its
// own pending writes, with its read conflict ranges.
//
// A reply is cut as the cluster's client cuts it. The client knows parts of
// the keyspace without asking the database: what this transaction read
// before, what it cleared and the keys it wrote. A range read walks from its
// start; over known parts it counts each row's key, value and 8 bytes
// against the byte limit. Where it meets a part it does not know it ends the
// reply if it has rows, and otherwise asks the database, with the reply's
// limits (which a storage server applies counting 24 bytes a row), for the
// rows up to the next known gap wider than one key: a known stretch without
// rows, such as a cleared span, the space between two rows read before, or
// two missing keys read one after the other. The rows it gets are then
// known, merged with the pending writes and counted as known rows. So a
// reply ends at a limit, at the range's end, or where the known part that
// follows a database read ends.
#include <functional>
#include <map>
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

  // As if read: what the transaction wrote there stays out.
  void add_read_conflict(std::string_view begin, std::string_view end) { conflict(begin, end); }
  const KeyRanges& read_conflicts() const { return conflicts_; }

 private:
  struct Reply;
  class Walk;

  // What the transaction knows of the key without the database.
  bool known_at(std::string_view key) const;
  bool known_below(std::string_view at) const;
  // A value the transaction wrote (or cannot read until its commit).
  bool written(std::string_view key) const;
  // Known keys go on from `at` up to the returned end (exclusive), and down
  // from `at` (exclusive) to the returned begin; only through the first
  // known span or key unless `whole`. `read` is set when the part passed
  // holds keys read from the database.
  std::string known_end(std::string_view at, bool whole = true, bool* read = nullptr) const;
  std::string known_begin(std::string_view at, bool whole = true, bool* read = nullptr) const;
  // The first known key above `at` (the end of the last known part below
  // it), or `limit`.
  std::string next_known(std::string_view at, std::string_view limit) const;
  std::string prev_known(std::string_view at, std::string_view limit) const;
  // Where a database read from `at` up (down) stops: the start of the next
  // known gap wider than one key, or `limit`.
  std::string next_gap(std::string_view at, std::string_view limit);
  std::string prev_gap(std::string_view at, std::string_view limit);
  // The first (last) row of the known keys [lo, hi), or nullopt.
  std::optional<std::string> edge_row(std::string_view lo, std::string_view hi, bool last);
  // Whether the transaction set keys in [b, e).
  bool touches_writes(std::string_view b, std::string_view e) const;
  // Whether known rows in [b, e) need the stored rows.
  bool read_before(std::string_view b, std::string_view e) const;

  // How the reply's first database read goes when the database finds a
  // selector: the stored rows of `skipped` count against its byte limit
  // (and going up are known after it), it comes even after known rows the
  // reply starts with (`start_read`), it has no byte limit (`no_bytes`),
  // it knows where the range ends (`sees_end`).
  struct FirstRead {
    std::optional<Range> skipped;
    bool start_read = false;
    bool no_bytes = false;
    bool sees_end = false;
  };
  // A reply over [b, e), as the client cuts it.
  void range(std::string_view b, std::string_view e, Limits limits, bool reverse, FirstRead first, Reply& out);
  // The key a selector names; [from, to) is what its answer depends on.
  // `keep`: that span is known afterwards; `fresh` is set when the database
  // had to be read; `past_unreadable`: what cannot be read until the commit
  // counts as a key. `db_from`: where the database took over the count;
  // `read`: what the selector read (known afterwards with `keep`);
  // `as_bound`: the key is a range's bound, which may be a versionstamped
  // value or a key its pending operations may leave missing.
  std::string resolve(const KeySelector& sel, std::string* from, std::string* to, bool keep, bool* fresh,
                      bool past_unreadable, std::string* db_from, Range* read, bool as_bound);
  // Adds [b, e) to the read conflicts, without the keys whose values the
  // transaction wrote.
  void conflict(std::string_view b, std::string_view e);

  PendingWrites& writes_;
  Store store_;
  KeyRanges read_;                           // spans read from the database
  std::set<std::string, KeyLess> keys_;  // keys read one by one
  // Stored rows kept in memory: of the keys read one by one, and of kept_.
  std::map<std::string, std::string, KeyLess> rows_;
  KeyRanges kept_;
  KeyRanges conflicts_;
};

}  // namespace tolvin::fdb::embedded
