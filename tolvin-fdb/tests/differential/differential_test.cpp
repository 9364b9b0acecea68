// The embedded engine against a real cluster: the same random sequences of
// operations, drawn from one seed, run on both, and every observation (rows,
// `more`, page boundaries, resolved keys, error codes, conflicts, the final
// contents) must agree. What the engine cannot reproduce is left out of the
// draw, each with its reason:
//  - timing: the 5-second window and timeouts depend on the clock, not on
//    the operations (a targeted case below waits the window out);
//  - split points follow the cluster's shard sizes: only their shape is
//    compared;
//  - versionstamps carry each database's own commit versions: their bytes are
//    masked, their order is compared;
//  - keys of at most two zero bytes after a versionstamp prefix are drawn, so
//    that no read falls between the read versions of the two databases;
//  - no selector resolves past the last key: beyond it a cluster's storage
//    holds the system keys, which count against a reply's limits there (rows
//    at the top of the keyspace, never written, absorb every offset drawn).
// Where replies may be cut apart, a read is compared read to its end (every
// row, in order, and the last reply's `more`) instead of reply by reply:
//  - a range read through a selector that counts keys (offset other than 1):
//    where its first reply ends, and what the client knows after it, follow
//    how its storage server counts the keys it passes, so the transaction's
//    later range reads are compared read to their end too (no program reads
//    through such selectors; they page with plain keys);
//  - a range paged in a transaction that has written a versionstamped key
//    or value: where the replies end near the keys the client cannot read
//    yet follows how its storage server's replies met them.
// Left out as well, each with its reason:
//  - range reads through such selectors in a transaction that has written a
//    versionstamped key or value: whether the client refuses them as
//    unreadable (1036) follows how far its storage server counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "cluster.hpp"
#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

using test_support::TempDir;

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x21 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Versionstamped keys and values carry this marker before their stamp.
const std::string kStampedKeys = "~vs/";
const std::string kStampedValue = "VS:";

// A key or value with its versionstamp masked.
std::string shown(std::string_view s, bool is_key) {
  const std::string& marker = is_key ? kStampedKeys : kStampedValue;
  if (s.size() >= marker.size() + 10 && s.substr(0, marker.size()) == marker)
    return printable(marker) + "<vs>" + printable(s.substr(marker.size() + 10));
  return printable(s);
}

std::string value_text(std::string_view v) {
  if (v.size() <= 24) return "'" + shown(v, false) + "'";
  // Long values by length and a checksum of their bytes.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
  return std::to_string(v.size()) + "B#" + std::to_string(h % 100000);
}

std::string rows_text(const RangeResult& r) {
  std::string out = std::to_string(r.kvs.size()) + " rows, more=" + (r.more ? "1" : "0") + ":";
  for (const auto& kv : r.kvs) out += " " + shown(kv.key, true) + "=" + value_text(kv.value);
  return out;
}

// The random parts of a program.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  std::string key() {
    switch (below(10)) {
      case 0:
        return "";
      case 1:
      case 2:
      case 3: {  // rows numbered for volume
        char buf[16];
        std::snprintf(buf, sizeof buf, "n%04d", below(500));
        return buf;
      }
      default: {  // a small alphabet, so that reads and writes meet
        std::string k;
        int n = 1 + below(3);
        for (int i = 0; i < n; ++i) k.push_back(static_cast<char>('a' + below(6)));
        if (chance(15)) k.push_back('\0');
        if (chance(5)) k.push_back('\xfe');
        return k;
      }
    }
  }

  std::string value() {
    int size;
    int r = below(100);
    if (r < 60) size = below(30);
    else if (r < 90) size = 100 + below(1900);
    else size = 5'000 + below(15'000);
    std::string v(static_cast<size_t>(size), '\0');
    for (auto& c : v) c = static_cast<char>('A' + below(26));
    return v;
  }

  std::string operand() {
    std::string p(static_cast<size_t>(below(10)), '\0');
    for (auto& c : p) c = static_cast<char>(below(256));
    return p;
  }

  KeySelector selector() {
    KeySelector s;
    s.or_equal = chance(50);
    static const int offsets[] = {0, 1, 1, 0, 1, 2, -1, 3, -2, 5};
    s.offset = offsets[below(10)];
    if (chance(5)) {  // the end of the keyspace, from below only
      s.key = std::string("\xff", 1);
      s.or_equal = false;
      s.offset = below(2);
    } else {
      s.key = key();
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// What a program may do, weighted.
struct Profile {
  const char* name;
  int writes, reads, pages, atomics, conflicts, control;
  int seeded_rows;  // committed before the program starts
};

class Program {
 public:
  Program(const Profile& p, uint64_t seed) : profile_(p), draw_(seed) {}

  // One step: a description and the action, given both transactions.
  struct Step {
    std::string what;
    std::function<std::string(Transaction& a, Transaction& b)> run;
  };

  std::vector<Step> build() {
    std::vector<Step> steps;
    const int n = 30 + draw_.below(40);
    for (int i = 0; i < n; ++i) steps.push_back(next());
    steps.push_back({"commit a", [](Transaction& a, Transaction&) { return commit(a); }});
    steps.push_back({"commit b", [](Transaction&, Transaction& b) { return commit(b); }});
    return steps;
  }

  // The rows committed before the program starts: the profile's, and the
  // rows at the top that no program writes.
  std::vector<std::pair<std::string, std::string>> seed_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (char c = 'a'; c <= 'j'; ++c) rows.emplace_back(std::string("\xfe\xfe", 2) + c, "top");
    for (int i = 0; i < profile_.seeded_rows; ++i) rows.emplace_back(draw_.key(), draw_.value());
    return rows;
  }

 private:
  static std::string commit(Transaction& t) {
    try {
      t.commit();
      return "committed";
    } catch (const Error& e) {
      return "error " + std::to_string(e.code());
    }
  }

  Step next() {
    const Profile& p = profile_;
    const int total = p.writes + p.reads + p.pages + p.atomics + p.conflicts + p.control;
    int r = draw_.below(total);
    const bool on_b = draw_.chance(25);
    auto pick = [on_b](Transaction& a, Transaction& b) -> Transaction& { return on_b ? b : a; };
    const std::string who = on_b ? "b " : "a ";
    if ((r -= p.writes) < 0) {
      int kind = draw_.below(4);
      if (kind <= 1) {
        std::string k = draw_.key(), v = draw_.value();
        return {who + "set " + printable(k) + " " + value_text(v),
                [=](Transaction& a, Transaction& b) { return guarded([&] { pick(a, b).set(k, v); }); }};
      }
      if (kind == 2) {
        std::string k = draw_.key();
        return {who + "clear " + printable(k),
                [=](Transaction& a, Transaction& b) { return guarded([&] { pick(a, b).clear(k); }); }};
      }
      std::string x = draw_.key(), y = draw_.key();
      if (!draw_.chance(5) && y < x) std::swap(x, y);
      return {who + "clear_range " + printable(x) + " " + printable(y),
              [=](Transaction& a, Transaction& b) { return guarded([&] { pick(a, b).clear_range(x, y); }); }};
    }
    if ((r -= p.reads) < 0) {
      const bool snapshot = draw_.chance(30);
      int kind = draw_.below(3);
      if (kind == 0) {
        std::string k = draw_.key();
        return {who + "get " + printable(k) + (snapshot ? " snapshot" : ""), [=](Transaction& a, Transaction& b) {
                  return result([&] {
                    auto v = pick(a, b).get(k, snapshot).get();
                    return v ? value_text(*v) : std::string("absent");
                  });
                }};
      }
      if (kind == 1) {
        KeySelector s = draw_.selector();
        return {who + "get_key " + sel_text(s) + (snapshot ? " snapshot" : ""), [=](Transaction& a, Transaction& b) {
                  return result([&] { return shown(pick(a, b).get_key(s, snapshot).get(), true); });
                }};
      }
      return range_step(who, on_b, snapshot);
    }
    if ((r -= p.pages) < 0) return pages_step(who, on_b);
    if ((r -= p.atomics) < 0) return atomic_step(who, on_b);
    if ((r -= p.conflicts) < 0) {
      int kind = draw_.below(4);
      std::string x = draw_.key(), y = draw_.key();
      if (y < x) std::swap(x, y);
      if (kind == 0)
        return {who + "add_read_conflict_range " + printable(x) + " " + printable(y),
                [=](Transaction& a, Transaction& b) { return guarded([&] { pick(a, b).add_read_conflict_range(x, y); }); }};
      if (kind == 1)
        return {who + "add_write_conflict_range " + printable(x) + " " + printable(y),
                [=](Transaction& a, Transaction& b) { return guarded([&] { pick(a, b).add_write_conflict_range(x, y); }); }};
      if (kind == 2)
        return {who + "next_write_no_write_conflict_range", [=](Transaction& a, Transaction& b) {
                  return guarded([&] { pick(a, b).set_option(TransactionOption::NextWriteNoWriteConflictRange); });
                }};
      return {who + "commit", [=](Transaction& a, Transaction& b) { return commit(pick(a, b)); }};
    }
    int kind = draw_.below(5);
    if (kind == 0) return {who + "reset", [=, this](Transaction& a, Transaction& b) {
                             pick(a, b).reset();
                             cut_[on_b] = stamped_[on_b] = false;
                             return std::string("ok");
                           }};
    if (kind == 1) {
      const int codes[] = {code::not_committed, code::transaction_too_old, code::commit_unknown_result,
                           code::key_outside_legal_range, code::inverted_range};
      int c = codes[draw_.below(5)];
      return {who + "on_error " + std::to_string(c), [=, this](Transaction& a, Transaction& b) {
                std::string r = guarded([&] { pick(a, b).on_error(Error(c)); });
                if (r == "ok") cut_[on_b] = stamped_[on_b] = false;
                return r;
              }};
    }
    if (kind == 2) return {who + "cancel", [=](Transaction& a, Transaction& b) {
                             pick(a, b).cancel();
                             return std::string("ok");
                           }};
    // Reads again what the other transaction may have just read or written.
    return range_step(who, on_b, false);
  }

  static std::string sel_text(const KeySelector& s) {
    return "(" + printable(s.key) + (s.or_equal ? ",=," : ",,") + std::to_string(s.offset) + ")";
  }

  RangeOptions options() {
    RangeOptions o;
    static const StreamingMode modes[] = {StreamingMode::WantAll, StreamingMode::Iterator, StreamingMode::Exact,
                                          StreamingMode::Small,   StreamingMode::Medium,   StreamingMode::Large,
                                          StreamingMode::Serial};
    o.mode = modes[draw_.below(7)];
    static const int limits[] = {0, 0, 0, 1, 2, 4, 10, 100, -1, -2};
    o.limit = limits[draw_.below(10)];
    static const int targets[] = {0, 0, 0, 0, 1, 100, 5'000, 30'000, -1};
    o.target_bytes = targets[draw_.below(9)];
    o.iteration = draw_.chance(5) ? 0 : 1 + draw_.below(12);
    o.reverse = draw_.chance(35);
    return o;
  }

  static std::string options_text(const RangeOptions& o) {
    return "mode=" + std::to_string(static_cast<int>(o.mode)) + " limit=" + std::to_string(o.limit) +
           " bytes=" + std::to_string(o.target_bytes) + " it=" + std::to_string(o.iteration) +
           (o.reverse ? " reverse" : "") + (o.snapshot ? " snapshot" : "");
  }

  Step range_step(const std::string& who, bool on_b, bool snapshot) {
    KeySelector b, e;
    if (draw_.chance(50)) {
      std::string x = draw_.key(), y = draw_.key();
      if (y < x) std::swap(x, y);
      if (draw_.chance(20)) y = std::string("\xff", 1);
      b = KeySelector::first_greater_or_equal(x);
      e = KeySelector::first_greater_or_equal(y);
    } else {
      b = draw_.selector();
      e = draw_.selector();
    }
    RangeOptions o = options();
    o.snapshot = snapshot;
    const bool counted = b.offset != 1 || e.offset != 1;
    return {who + "get_range " + sel_text(b) + " " + sel_text(e) + " " + options_text(o),
            [=, this](Transaction& a, Transaction& tb) {
              Transaction& t = on_b ? tb : a;
              if (counted && stamped_[on_b]) return std::string("left out: counted over a versionstamp");
              if (!counted && !cut_[on_b]) return result([&] { return rows_text(t.get_range(b, e, o).get()); });
              cut_[on_b] = true;
              return result([&] { return "to its end: " + rows_text(to_end(t, b, e, o)); });
            }};
  }

  // The range read reply after reply, each from where the one before ended.
  static RangeResult to_end(Transaction& t, KeySelector b, KeySelector e, RangeOptions o) {
    RangeResult all;
    for (int reply = 0; reply < 200; ++reply) {
      RangeResult r = t.get_range(b, e, o).get();
      for (auto& kv : r.kvs) all.kvs.push_back(std::move(kv));
      all.more = r.more;
      if (!r.more || r.kvs.empty()) break;
      if (o.reverse) e = KeySelector::first_greater_or_equal(all.kvs.back().key);
      else b = KeySelector::first_greater_than(all.kvs.back().key);
      if (o.mode == StreamingMode::Iterator) ++o.iteration;
    }
    return all;
  }

  // A whole range page by page, as the programs read one: each page's rows
  // and `more` show where the replies break.
  Step pages_step(const std::string& who, bool on_b) {
    std::string x = draw_.key(), y = draw_.key();
    if (y < x) std::swap(x, y);
    if (draw_.chance(40)) {
      x = "";
      y = std::string("\xff", 1);
    }
    RangeOptions o = options();
    o.limit = draw_.chance(70) ? 0 : o.limit;
    o.iteration = 1;
    o.snapshot = draw_.chance(30);
    const bool grow = o.mode == StreamingMode::Iterator;
    return {who + "pages " + printable(x) + " " + printable(y) + " " + options_text(o),
            [=, this](Transaction& a, Transaction& tb) {
              Transaction& t = on_b ? tb : a;
              if (cut_[on_b] || stamped_[on_b])
                return result([&] {
                  return "to its end: " + rows_text(to_end(t, KeySelector::first_greater_or_equal(x),
                                                          KeySelector::first_greater_or_equal(y), o));
                });
              std::string out;
              std::string from = x, to = y;
              RangeOptions opt = o;
              for (int page = 0; page < 200; ++page) {
                std::string r = result([&] {
                  RangeResult rr = t.get_range(from, to, opt).get();
                  std::string line = std::to_string(rr.kvs.size()) + (rr.more ? "+" : ".");
                  if (!rr.kvs.empty()) line += shown(rr.kvs.back().key, true);
                  if (rr.more && !rr.kvs.empty()) {
                    if (opt.reverse) to = rr.kvs.back().key;
                    else from = rr.kvs.back().key + std::string(1, '\0');
                  } else {
                    from = to;  // done
                  }
                  return line;
                });
                out += " " + r;
                if (from >= to || r.rfind("error", 0) == 0) break;
                if (grow) ++opt.iteration;
              }
              return out;
            }};
  }

  Step atomic_step(const std::string& who, bool on_b) {
    static const MutationType types[] = {
        MutationType::Add,     MutationType::BitAnd,  MutationType::BitOr,          MutationType::BitXor,
        MutationType::AppendIfFits, MutationType::Max, MutationType::Min,         MutationType::ByteMin,
        MutationType::ByteMax, MutationType::CompareAndClear, MutationType::SetVersionstampedKey,
        MutationType::SetVersionstampedValue};
    MutationType t = types[draw_.below(12)];
    std::string k = draw_.key(), p = draw_.operand();
    if (t == MutationType::SetVersionstampedKey) {
      // Marker, 10 placeholder bytes, a suffix, and the offset of the stamp.
      std::string suffix = draw_.chance(50) ? "" : std::string(1, static_cast<char>('a' + draw_.below(3)));
      k = kStampedKeys + std::string(10, '\0') + suffix;
      uint32_t off = draw_.chance(5) ? 60u : static_cast<uint32_t>(kStampedKeys.size());
      for (int i = 0; i < 4; ++i) k.push_back(static_cast<char>((off >> (8 * i)) & 0xff));
      p = "stamped";
    } else if (t == MutationType::SetVersionstampedValue) {
      p = kStampedValue + std::string(10, '\0');
      uint32_t off = draw_.chance(5) ? 40u : static_cast<uint32_t>(kStampedValue.size());
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((off >> (8 * i)) & 0xff));
    } else if (t == MutationType::CompareAndClear && draw_.chance(60)) {
      p = "";
    }
    const bool stamp = t == MutationType::SetVersionstampedKey || t == MutationType::SetVersionstampedValue;
    return {who + "atomic " + std::to_string(static_cast<int>(t)) + " " + printable(k) + " " + printable(p),
            [=, this](Transaction& a, Transaction& b) {
              std::string r = guarded([&] { (on_b ? b : a).atomic_op(k, p, t); });
              if (stamp && r == "ok") stamped_[on_b] = true;
              return r;
            }};
  }

  static std::string guarded(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const Error& e) {
      return "error " + std::to_string(e.code());
    }
  }

  static std::string result(const std::function<std::string()>& f) {
    try {
      return f();
    } catch (const Error& e) {
      return "error " + std::to_string(e.code());
    }
  }

  Profile profile_;
  Draw draw_;
  // Per transaction (a, b): replies may be cut apart from here on; it has
  // written a versionstamp.
  bool cut_[2] = {false, false};
  bool stamped_[2] = {false, false};
};

// Everything a program observes on one database.
std::vector<std::string> observe(Database& one, Database& two, const Profile& profile, uint64_t seed,
                                 std::vector<std::string>* steps_out) {
  run(one, [](Transaction& tx) { tx.clear_range("", "\xff"); });
  Program program(profile, seed);
  auto rows = program.seed_rows();
  for (size_t i = 0; i < rows.size(); i += 50)
    run(one, [&](Transaction& tx) {
      for (size_t j = i; j < std::min(rows.size(), i + 50); ++j) tx.set(rows[j].first, rows[j].second);
    });
  auto steps = program.build();
  std::vector<std::string> log;
  Transaction a = one.create_transaction();
  Transaction b = two.create_transaction();
  for (auto& s : steps) {
    if (steps_out) steps_out->push_back(s.what);
    log.push_back(s.run(a, b));
  }
  // The final contents, in a fresh transaction.
  std::string final_rows;
  read(one, [&](Transaction& tx) {
    final_rows.clear();
    std::string from;
    for (;;) {
      RangeOptions o;
      o.mode = StreamingMode::WantAll;
      RangeResult r = tx.get_range(from, "\xff", o).get();
      for (const auto& kv : r.kvs) final_rows += " " + shown(kv.key, true) + "=" + value_text(kv.value);
      if (!r.more || r.kvs.empty()) break;
      from = r.kvs.back().key + std::string(1, '\0');
    }
    return 0;
  });
  log.push_back("final:" + final_rows);
  return log;
}

// TOLVIN_DIFFERENTIAL_PROGRAMS draws more programs by hand;
// TOLVIN_DIFFERENTIAL_SEED reruns one; TOLVIN_DIFFERENTIAL_ALL reports every
// program that differs instead of stopping at the first.
int programs_per_profile() {
  const char* v = std::getenv("TOLVIN_DIFFERENTIAL_PROGRAMS");
  return v && *v ? std::atoi(v) : 60;
}
std::optional<uint64_t> one_seed() {
  const char* v = std::getenv("TOLVIN_DIFFERENTIAL_SEED");
  if (!v || !*v) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

void compare(const Profile& profile, uint64_t base) {
  TempDir dir;
  Database engine_a = Database::open_embedded(dir.path());
  Database engine_b = Database::open_embedded(dir.path());
  Database cluster_a = test_support::test_database("");
  Database cluster_b = Database::open(test_support::PooledCluster::get().cluster_file());
  const auto only = one_seed();
  if (only && (*only < base || *only >= base + 1'000)) return;
  const int n = only ? 1 : programs_per_profile();
  for (int i = 0; i < n; ++i) {
    const uint64_t seed = only ? *only : base + static_cast<uint64_t>(i);
    std::vector<std::string> steps;
    auto want = observe(cluster_a, cluster_b, profile, seed, &steps);
    auto got = observe(engine_a, engine_b, profile, seed, nullptr);
    ASSERT_EQ(want.size(), got.size());
    for (size_t s = 0; s < want.size(); ++s) {
      if (want[s] == got[s]) continue;
      std::ostringstream msg;
      msg << profile.name << " (TOLVIN_DIFFERENTIAL_SEED=" << seed << ") differs at step " << s << ": "
          << (s < steps.size() ? steps[s] : "final contents") << "\n  cluster: " << want[s]
          << "\n  engine:  " << got[s] << "\n  steps before it:";
      for (size_t j = 0; j < s && j < steps.size(); ++j) msg << "\n    " << j << " " << steps[j] << " -> " << want[j];
      if (std::getenv("TOLVIN_DIFFERENTIAL_ALL")) {
        ADD_FAILURE() << msg.str();
        break;
      }
      FAIL() << msg.str();
    }
  }
}

const Profile kWritesAndReads{"writes and reads", 30, 30, 10, 10, 10, 10, 40};
const Profile kPagesOverPendingWrites{"pages over pending writes", 45, 10, 35, 5, 0, 5, 300};
const Profile kSelectors{"selectors", 20, 60, 5, 5, 5, 5, 60};
const Profile kAtomicsAndStamps{"atomics and versionstamps", 25, 25, 5, 40, 5, 0, 20};
const Profile kConflicts{"conflicts", 30, 25, 5, 10, 25, 5, 30};

TEST(Differential, WritesAndReads) { compare(kWritesAndReads, 1'000); }
TEST(Differential, PagesOverPendingWrites) { compare(kPagesOverPendingWrites, 2'000); }
TEST(Differential, Selectors) { compare(kSelectors, 3'000); }
TEST(Differential, AtomicsAndVersionstamps) { compare(kAtomicsAndStamps, 4'000); }
TEST(Differential, Conflicts) { compare(kConflicts, 5'000); }

// The targeted cases: each runs on both databases, and what each observes
// must agree.
struct Databases {
  TempDir dir;
  Database cluster = test_support::test_database("");
  Database engine = Database::open_embedded(dir.path());
  std::vector<std::pair<const char*, Database*>> both() { return {{"cluster", &cluster}, {"engine", &engine}}; }
};

std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const Error& e) {
    return "error " + std::to_string(e.code());
  }
}

// Transactions committed more than five seconds after their read version:
// every one that took a read version (snapshot reads too) and has something
// to send is too old; one that read only its own writes has none yet.
TEST(Differential, TransactionsOlderThanTheWindowFailAtCommit) {
  Databases dbs;
  struct Case {
    const char* name;
    std::function<void(Transaction&)> before;  // before the wait
    std::function<void(Transaction&)> after;   // after it, then the commit
  };
  const std::vector<Case> cases = {
      {"snapshot read, then a set", [](Transaction& t) { t.get("w/k1", true).get(); },
       [](Transaction& t) { t.set("w/k2", "v"); }},
      {"snapshot read, then a write conflict range only", [](Transaction& t) { t.get("w/k1", true).get(); },
       [](Transaction& t) { t.add_write_conflict_range("w/k2", "w/k3"); }},
      {"snapshot range read, then a set",
       [](Transaction& t) { t.get_range("w/", "w0", RangeOptions{0, 0, StreamingMode::WantAll, 1, true}).get(); },
       [](Transaction& t) { t.set("w/k2", "v"); }},
      {"read, then a set", [](Transaction& t) { t.get("w/k1").get(); }, [](Transaction& t) { t.set("w/k2", "v"); }},
      {"read of its own write only, then a set",
       [](Transaction& t) {
         t.set("w/k3", "v");
         t.get("w/k3").get();
       },
       [](Transaction& t) { t.set("w/k4", "v"); }},
      {"a blind write", [](Transaction& t) { t.set("w/k5", "v"); }, [](Transaction&) {}},
      {"snapshot read, read-only", [](Transaction& t) { t.get("w/k1", true).get(); }, [](Transaction&) {}},
      {"snapshot read, then a read conflict range only", [](Transaction& t) { t.get("w/k1", true).get(); },
       [](Transaction& t) { t.add_read_conflict_range("w/k2", "w/k3"); }},
  };
  std::map<std::string, std::vector<std::string>> got;
  std::vector<std::pair<std::string, Transaction>> open;
  for (auto [name, db] : dbs.both()) {
    run(*db, [](Transaction& t) { t.set("w/k1", "stored"); });
    for (const auto& c : cases) {
      open.emplace_back(name, db->create_transaction());
      c.before(open.back().second);
    }
  }
  // A real wait: the window is measured in time.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (size_t i = 0; i < open.size(); ++i) {
    const Case& c = cases[i % cases.size()];
    Transaction& t = open[i].second;
    got[open[i].first].push_back(std::string(c.name) + ": " + outcome([&] {
                                   c.after(t);
                                   t.commit();
                                 }));
  }
  EXPECT_EQ(got["engine"], got["cluster"]);
  // The case the window is about is in the table.
  EXPECT_EQ(got["cluster"][0], std::string(cases[0].name) + ": error " + std::to_string(code::transaction_too_old));
}

// Transaction sizes as the cluster counts them: each shape just under and
// just over the limit (each mutation its two strings and 44 bytes, each
// merged conflict range its ends and 24, the transaction 27).
TEST(Differential, TransactionSizeAsTheClusterCountsIt) {
  Databases dbs;
  constexpr size_t kRoom = 10'000'000 - 27;
  auto key = [](const char* prefix, size_t i, size_t size) {
    char head[32];
    std::snprintf(head, sizeof head, "%s/%07zu/", prefix, i);
    std::string k = head;
    k.resize(size, 'k');
    return k;
  };
  struct Shape {
    const char* name;
    size_t each;   // what one item costs
    size_t fixed;  // what the rest of the transaction costs
    std::function<void(Transaction&, size_t i)> item;
    std::function<void(Transaction&)> rest;
  };
  const std::string v10(10, 'v'), v1000(1'000, 'v'), p8 = le64(1);
  // A range of two 90-byte ends that differ in their last byte.
  auto span = [&](const char* prefix, size_t i) {
    std::string b = key(prefix, i, 90), e = b;
    e.back() = 'l';
    return std::pair{b, e};
  };
  auto no_rest = [](Transaction&) {};
  auto one_set = [](Transaction& t) { t.set("w", "x"); };  // 1 + 1 + 44 and 1 + 2 + 24
  const std::vector<Shape> shapes = {
      {"sets of 90-byte keys and 10-byte values", 3 * 90 + 10 + 69, 0,
       [&](Transaction& t, size_t i) { t.set(key("s", i, 90), v10); }, no_rest},
      {"the same without write conflict ranges", 90 + 10 + 44, 0,
       [&](Transaction& t, size_t i) {
         t.set_option(TransactionOption::NextWriteNoWriteConflictRange);
         t.set(key("n", i, 90), v10);
       },
       no_rest},
      {"sets of 9,000-byte keys and 1,000-byte values", 3 * 9'000 + 1'000 + 69, 0,
       [&](Transaction& t, size_t i) { t.set(key("b", i, 9'000), v1000); }, no_rest},
      {"clears of 90-byte keys", 4 * 90 + 70, 0, [&](Transaction& t, size_t i) { t.clear(key("c", i, 90)); },
       no_rest},
      {"range clears with 90-byte ends", 4 * 90 + 68, 0,
       [&](Transaction& t, size_t i) {
         auto [b, e] = span("r", i);
         t.clear_range(b, e);
       },
       no_rest},
      {"adds of 8 bytes to 90-byte keys", 3 * 90 + 8 + 69, 0,
       [&](Transaction& t, size_t i) { t.atomic_op(key("a", i, 90), p8, MutationType::Add); }, no_rest},
      {"read conflict ranges with 90-byte ends, and one set", 2 * 90 + 24, 73,
       [&](Transaction& t, size_t i) {
         auto [b, e] = span("x", i);
         t.add_read_conflict_range(b, e);
       },
       one_set},
      {"write conflict ranges with 90-byte ends", 2 * 90 + 24, 0,
       [&](Transaction& t, size_t i) {
         auto [b, e] = span("y", i);
         t.add_write_conflict_range(b, e);
       },
       no_rest},
      {"reads of 9,000-byte keys, and one set", 2 * 9'000 + 1 + 24, 73,
       [&](Transaction& t, size_t i) { t.get(key("g", i, 9'000)).get(); }, one_set},
  };
  for (const auto& shape : shapes) {
    const size_t under = (kRoom - shape.fixed) / shape.each;
    for (size_t n : {under, under + 1}) {
      SCOPED_TRACE(std::string(shape.name) + " x " + std::to_string(n));
      std::vector<std::string> got;
      for (auto [name, db] : dbs.both()) {
        Transaction t = db->create_transaction();
        got.push_back(outcome([&] {
          for (size_t i = 0; i < n; ++i) shape.item(t, i);
          shape.rest(t);
          t.commit();
        }));
        run(*db, [](Transaction& c) { c.clear_range("", "\xff"); });
      }
      EXPECT_EQ(got[1], got[0]) << "engine against cluster";
      EXPECT_EQ(got[0], n == under ? "ok" : "error " + std::to_string(code::transaction_too_large));
    }
  }
  // The shape of the issue: 30,000 such sets.
  std::vector<std::string> got;
  for (auto [name, db] : dbs.both()) {
    Transaction t = db->create_transaction();
    got.push_back(outcome([&] {
      for (size_t i = 0; i < 30'000; ++i) t.set(key("s", i, 90), v10);
      t.commit();
    }));
  }
  EXPECT_EQ(got[1], got[0]);
}

// The client's on_error for every code the engine knows a message of, and
// a few it does not: retried, or handed back.
TEST(Differential, OnErrorRetriesWhatTheClusterRetries) {
  Databases dbs;
  std::vector<int> codes;
  for (int c = 1; c < 5'000; ++c)
    if (std::string(error_message(c)) != "Unknown error") codes.push_back(c);
  for (int c : {1, 1006, 1041, 1080, 1224, 2138, 4200}) codes.push_back(c);
  std::vector<std::string> got[2];
  int side = 0;
  for (auto [name, db] : dbs.both()) {
    for (int c : codes) {
      Transaction t = db->create_transaction();
      got[side].push_back(std::to_string(c) + ": " + outcome([&] { t.on_error(Error(c)); }));
    }
    ++side;
  }
  EXPECT_EQ(got[1], got[0]);
  for (size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(got[0][i] == std::to_string(codes[i]) + ": ok", Error(codes[i]).retryable()) << got[0][i];
}

// A process stopped in the middle of its commits (Ctrl-Z, a debugger) holds
// no one up for long: a commit made meanwhile is answered within its window,
// committed or with an error the retry loop retries.
TEST(Differential, ACommitterStoppedMidCommitHoldsNoOneUp) {
  Databases dbs;
  const std::string where[2] = {test_support::PooledCluster::get().cluster_file(), dbs.dir.path()};
  std::vector<std::string> got[2];
  int side = 0;
  for (auto [name, db] : dbs.both()) {
    run(*db, [](Transaction& t) { t.set("ready", "1"); });
    test_support::ChildOptions o;
    o.capture_stdout = true;
    test_support::Child writer(std::string(TOLVIN_TEST_TOOLS_DIR) + "/embedded_worker", {"stream", where[side], "s/"},
                               o);
    std::string line;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(writer.read_line(line)) << name;
      ASSERT_EQ(kill(writer.pid(), SIGSTOP), 0);
      int status = 0;
      ASSERT_EQ(waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
      Transaction t = db->create_transaction();
      const auto start = std::chrono::steady_clock::now();
      std::string r = outcome([&] {
        t.get("ready").get();
        t.set("mine", std::to_string(round));
        t.commit();
      });
      const bool in_time = std::chrono::steady_clock::now() - start < std::chrono::seconds(7);
      const bool answer = r == "ok" || (r.rfind("error ", 0) == 0 && Error(std::atoi(r.c_str() + 6)).retryable());
      got[side].push_back(std::string(in_time ? "in time" : "late") + (answer ? ", committed or retried" : ", " + r));
      ASSERT_EQ(kill(writer.pid(), SIGCONT), 0);
    }
    ++side;
  }
  EXPECT_EQ(got[1], got[0]);
}

}  // namespace
}  // namespace tolvin::fdb
