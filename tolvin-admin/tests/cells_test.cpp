// Cells, domain bindings, write-pauses and the local fence.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin_util.hpp"
#include "tolvin/admin/cells.hpp"
#include "tolvin/core/metrics.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("CellIds.* CellListing.*");

namespace tolvin::admin {
namespace {

using cells::Binding;
using cells::CellRecord;
using cells::CellRegistry;
using cells::CellStatus;
using cells::PauseRecord;
using store::Keyspace;
using testing::CellTest;

constexpr uint64_t kStart = 1'800'000'000'000;  // a fixed "now" for the injected clock

// Big-endian encoding: the loop fills from the last byte backwards, so 258 ends in the bytes 1 and
// 2 after six zero bytes.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

// Passes only for an AdminError of kind Invalid whose text matches exactly. Another exception type
// is not caught here and fails the test through gtest.
template <class F>
void expect_invalid(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Invalid) << e.what();
    EXPECT_EQ(e.text(), text);
  }
}

// The registry acts as cell "c1" and works through the injecting handle, so armed failures and
// request counts apply to it.
class CellBase : public CellTest {
 protected:
  uint64_t now = kStart;
  CellRegistry cells{db, "c1"};
  void SetUp() override {
    // The lambda reads the field at each call, so a test moves time by assigning to now.
    cells.clock = [this] { return now; };
  }
  CellRecord cell(const std::string& id, CellStatus status = CellStatus::Active) {
    CellRecord r;
    r.id = id;
    r.status = status;
    r.smtp = id + ".example:25";
    return r;
  }
};

// ---- cell records

class CellIds : public CellBase {};

TEST_F(CellIds, ValidationTexts) {
  struct Case {
    std::string id;
    std::string error;  // empty: valid
  };
  // The blank case ends in a no-break space, so blankness covers more than ASCII. The NUL case
  // passes an explicit length, because the literal would otherwise stop at "a". Surrounding blanks
  // alone do not make an id invalid.
  const std::vector<Case> cases = {
      {"", "cell id must not be empty"},
      {" \t\u00a0", "cell id must not be empty"},
      {"a/b", "cell id must not contain NUL or '/'"},
      {std::string("a\0b", 3), "cell id must not contain NUL or '/'"},
      {" c9 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.error.empty()) {
      EXPECT_NO_THROW(cells::validate_cell_id(c.id));
    } else {
      expect_invalid([&] { cells::validate_cell_id(c.id); }, c.error);
    }
  }
}

TEST_F(CellIds, BlanksAreKeptInStoredId) {
  auto written = cells.put_cell(cell(" c9 "));
  EXPECT_EQ(written.id, " c9 ");
  EXPECT_EQ(written.updated_ms, now);
  auto raw = get_raw(Keyspace::cell_record(" c9 "));
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::read<CellRecord>(*raw), written);
  // A trimmed id would have put the record under this key.
  EXPECT_FALSE(get_raw(Keyspace::cell_record("c9")));
}

TEST_F(CellIds, PutRefusesBadIdAndWritesNothing) {
  expect_invalid([&] { cells.put_cell(cell("a/b")); }, "cell id must not contain NUL or '/'");
  EXPECT_TRUE(range_raw(Keyspace::cell_record_prefix(), Keyspace::cell_record_prefix() + "\xFF").empty());
}

TEST_F(CellIds, GetCellRoundTripAndUndecodable) {
  auto written = cells.put_cell(cell("c2", CellStatus::Draining));
  EXPECT_EQ(cells.get_cell("c2"), written);
  // A record that cannot be decoded reads the same as one that does not exist: both give an empty
  // result, not an error.
  put_raw(Keyspace::cell_record("c3"), "{not json");
  EXPECT_FALSE(cells.get_cell("c3"));
  EXPECT_FALSE(cells.get_cell("c4"));
  EXPECT_EQ(cells::display_name(CellStatus::Draining), "Draining");
}

TEST_F(CellIds, ListSkipsRecordWithoutStatus) {
  auto a = cells.put_cell(cell("a"));
  // The incomplete record sorts between two good ones, so the listing must step over it and carry
  // on, not stop there.
  put_raw(Keyspace::cell_record("b"), R"({"id":"b"})");
  auto c = cells.put_cell(cell("c", CellStatus::Down));
  EXPECT_EQ(cells.list_cells(), (std::vector<CellRecord>{a, c}));
}

TEST_F(CellIds, DatabaseFailureIsFdb) {
  // One failure is enough because the injected error is not retryable. It must reach the caller as
  // an AdminError of kind Fdb, unlike the undecodable record above, which gives no error.
  inj->fail_reads = 1;
  try {
    cells.get_cell("c2");
    ADD_FAILURE() << "no error";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Fdb);
  }
}

// ---- listings across replies

class CellListing : public CellBase {};

TEST_F(CellListing, CellsSpanningRepliesAllReturned) {
  std::vector<CellRecord> written;
  fdb::run(raw, [&](fdb::Transaction& tx) {
    // The callback may run again on a retry, and without this the expected list would hold each
    // record twice.
    written.clear();
    for (int i = 0; i < 300; ++i) {
      char id[16];
      // Zero padding makes key order equal to creation order, so the listing can be compared with
      // the vector directly.
      std::snprintf(id, sizeof id, "cell-%04d", i);
      CellRecord r = cell(id);
      // The padding adds 180,000 bytes over 300 records, to push the range past a single reply.
      r.https = std::string(600, 'h');
      r.capacity = static_cast<uint64_t>(i);
      tx.set(Keyspace::cell_record(r.id), json::write(r));
      written.push_back(r);
    }
  });
  std::string prefix = Keyspace::cell_record_prefix();
  // Guards the fixture: if one reply held everything, the test would pass without exercising
  // continuation.
  ASSERT_FALSE(one_reply_holds(prefix, prefix + "\xFF"));
  int before = inj->range_reads.load();
  EXPECT_EQ(cells.list_cells(), written);
  // The fixture wrote and probed through the plain handle, so the difference counts just the
  // requests of list_cells.
  EXPECT_GT(inj->range_reads.load() - before, 1);
}

TEST_F(CellListing, PausesSpanningRepliesAllReturned) {
  std::vector<PauseRecord> live;
  fdb::run(raw, [&](fdb::Transaction& tx) {
    // Cleared for the same reason as above: a repeated attempt must not duplicate entries.
    live.clear();
    for (int i = 0; i < 300; ++i) {
      char d[24];
      std::snprintf(d, sizeof d, "d%04d.example", i);
      // Every third pause ends exactly now and must be left out.
      PauseRecord p{d, i % 3 == 0 ? now : now + 1000 + static_cast<uint64_t>(i), now - 10, std::string(600, 'r')};
      tx.set(Keyspace::domain_pause(p.domain), json::write(p));
      // Indexes 0, 3, 6 and so on end exactly at now and are left out, so 200 of the 300 are
      // expected. Index 1 ends at now + 1001 and stays.
      if (p.until_ms > now) live.push_back(p);
    }
  });
  std::string begin = Keyspace::domain_pause_prefix();
  std::string end = begin;
  // Raising the last byte by one gives the first key after everything that starts with the prefix.
  end.back() = static_cast<char>(end.back() + 1);
  ASSERT_FALSE(one_reply_holds(begin, end));
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(cells.list_pauses(), live);
}

// ---- bindings

class BindEpochs : public CellBase {};

TEST_F(BindEpochs, BindUnbindBindAgain) {
  struct Step {
    std::string op;  // "bind" or "unbind"
    std::string cell;
    uint64_t epoch;
    std::string stored_cell;
    bool deleted;
  };
  // The epoch rises by one on each write, including a repeated bind to the same cell and an
  // unbind. The tombstone keeps the last cell, c1, and its epoch 3, which is why the next bind
  // gets 4 and does not start over.
  const std::vector<Step> steps = {
      {"bind", "c1", 1, "c1", false},
      {"bind", "c1", 2, "c1", false},
      {"unbind", "", 3, "c1", true},
      {"bind", "c2", 4, "c2", false},
  };
  const std::string given = " \tExample.COM ";
  const std::string norm = "example.com";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + " " + std::to_string(s.epoch));
    // Moving the clock at each step shows that updated_ms is stamped anew, even when the cell
    // stays the same.
    now += 7;
    Binding b = s.op == "bind" ? cells.bind_domain(given, s.cell) : cells.unbind_domain(given);
    EXPECT_EQ(b, (Binding{norm, s.stored_cell, s.epoch, now, s.deleted, {}}));
    auto raw_value = get_raw(Keyspace::cell_domain(norm));
    ASSERT_TRUE(raw_value);
    EXPECT_EQ(json::read<Binding>(*raw_value), b);
    // The raw read returns the stored bytes even for a tombstone, whereas domain_binding below
    // hides it.
    EXPECT_EQ(cells.domain_binding_raw(given), raw_value);
    if (s.deleted) {
      EXPECT_FALSE(cells.domain_binding(given));
    } else {
      EXPECT_EQ(cells.domain_binding(given), b);
    }
  }
}

TEST_F(BindEpochs, UnbindNeverBoundWritesTombstoneAtOne) {
  auto t = cells.unbind_domain("new.example");
  // With nothing to carry over, the tombstone has an empty cell and the first epoch.
  EXPECT_EQ(t, (Binding{"new.example", "", 1, now, true, {}}));
  EXPECT_FALSE(cells.domain_binding("new.example"));
}

TEST_F(BindEpochs, UndecodableBindingRestartsAtOne) {
  put_raw(Keyspace::cell_domain("bad.example"), "not json");
  EXPECT_FALSE(cells.domain_binding("bad.example"));
  // An unreadable value offers no epoch to continue from, so the bind counts as the first one and
  // overwrites it.
  EXPECT_EQ(cells.bind_domain("bad.example", " c7 ").epoch, 1u);
  // The cell id as given, blanks included, as put_cell stores it.
  EXPECT_EQ(cells.domain_binding("bad.example")->cell, " c7 ");
}

// A bind or unbind follows the stored binding: what a newer writer put in it
// besides the declared members stays.
TEST_F(BindEpochs, UndeclaredMembersOfTheStoredBindingStay) {
  // The stored value has epoch 4, two undeclared members, and neither updated_ms nor deleted. The
  // bind must still decode it, continue at 5 and fill in the missing members.
  put_raw(Keyspace::cell_domain("kept.example"),
          R"({"tenant":"kept.example","cell":"c1","epoch":4,"moved":{"from":"c0","at":[1,2]},"note":"x"})");
  const std::string tail = R"(,"moved":{"from":"c0","at":[1,2]},"note":"x"})";
  now += 1;
  EXPECT_EQ(cells.bind_domain("kept.example", "c2").epoch, 5u);
  // Compares exact text, so member order counts: declared members come first, then the undeclared
  // ones unchanged, nested object included.
  EXPECT_EQ(*get_raw(Keyspace::cell_domain("kept.example")),
            R"({"tenant":"kept.example","cell":"c2","epoch":5,"updated_ms":)" + std::to_string(now) +
                R"(,"deleted":false)" + tail);
  now += 1;
  EXPECT_EQ(cells.unbind_domain("kept.example").epoch, 6u);
  EXPECT_EQ(*get_raw(Keyspace::cell_domain("kept.example")),
            R"({"tenant":"kept.example","cell":"c2","epoch":6,"updated_ms":)" + std::to_string(now) +
                R"(,"deleted":true)" + tail);
}

// What the caller adds to a bind commits with it, or nothing does.
TEST_F(BindEpochs, AWriteAddedToTheBindCommitsWithIt) {
  const Binding b = cells.bind_domain("with.example", "c1", [](fdb::Transaction& tx) { tx.set("beside", "1"); });
  EXPECT_EQ(cells.domain_binding("with.example"), b);
  EXPECT_EQ(get_raw("beside"), std::optional<std::string>("1"));
  // The callback fails after its own write, so the transaction ends without a commit. Neither
  // "beside" nor the move to c2 may be visible afterwards, and the database error reaches the
  // caller as an AdminError.
  EXPECT_THROW(cells.bind_domain("with.example", "c2",
                                 [](fdb::Transaction& tx) {
                                   tx.set("beside", "2");
                                   throw fdb::Error(fdb::code::io_error);
                                 }),
               AdminError);
  // Comparing the whole binding also shows that the failed attempt used up no epoch.
  EXPECT_EQ(cells.domain_binding("with.example"), b);
  EXPECT_EQ(get_raw("beside"), std::optional<std::string>("1"));
}

TEST_F(BindEpochs, EmptyArgumentsRefusedNothingWritten) {
  expect_invalid([&] { cells.bind_domain("  ", "c1"); }, "domain and cell must not be empty");
  expect_invalid([&] { cells.bind_domain("x.example", " \t"); }, "domain and cell must not be empty");
  expect_invalid([&] { cells.unbind_domain(" "); }, "domain must not be empty");
  // '0' is the character after '/', so this range covers every key that starts with
  // "cellmap-dom/".
  EXPECT_TRUE(range_raw("cellmap-dom/", "cellmap-dom0").empty());
}

// ---- pauses

class PauseWindows : public CellBase {};

TEST_F(PauseWindows, LimitsAndTexts) {
  struct Case {
    std::string name;
    std::string domain;
    uint64_t until;
    std::string reason;
    std::string error;  // empty: accepted
  };
  // The limit itself is accepted and one millisecond more is refused. The message cuts to whole
  // seconds, which is why one over still reads 300s and 450,999 ms reads 450s. The case that is
  // both expired and without a reason fixes the order of the checks: expiry is reported first.
  const std::vector<Case> cases = {
      {"at limit", "a.example", now + cells::kMaxPauseMs, "move", ""},
      {"one over", "a.example", now + cells::kMaxPauseMs + 1, "move",
       "a write-pause may not exceed 300s (asked for 300s)"},
      {"far over", "a.example", now + 450'999, "move", "a write-pause may not exceed 300s (asked for 450s)"},
      {"until now", "a.example", now, "move", "the pause would already have expired; nothing was written"},
      {"past", "a.example", now - 1, "move", "the pause would already have expired; nothing was written"},
      {"expired and no reason", "a.example", now, " ", "the pause would already have expired; nothing was written"},
      {"blank reason", "a.example", now + 1000, " \t ",
       "a pause must carry a reason; it will be the only explanation anyone finds in a log"},
      {"blank domain", " ", now + 1000, "move", "domain must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      auto p = cells.pause_domain(c.domain, c.until, c.reason);
      EXPECT_EQ(p, (PauseRecord{c.domain, c.until, now, c.reason}));
    } else {
      // Replaces whatever the accepted case stored. A refused call must neither overwrite nor
      // clear the key, so the sentinel has to survive.
      put_raw(Keyspace::domain_pause("a.example"), "sentinel");
      expect_invalid([&] { cells.pause_domain(c.domain, c.until, c.reason); }, c.error);
      EXPECT_EQ(get_raw(Keyspace::domain_pause("a.example")), "sentinel");
    }
  }
}

TEST_F(PauseWindows, StoredPauseLifecycle) {
  auto p = cells.pause_domain(" Shop.Example ", now + 60'000, "  tenant move  ");
  // The domain is trimmed and lowercased, and the reason is trimmed but keeps its inner blank.
  EXPECT_EQ(p, (PauseRecord{"shop.example", now + 60'000, now, "tenant move"}));
  auto raw_value = get_raw(Keyspace::domain_pause("shop.example"));
  ASSERT_TRUE(raw_value);
  EXPECT_EQ(json::read<PauseRecord>(*raw_value), p);
  EXPECT_EQ(cells.domain_pause("SHOP.example"), p);
  EXPECT_EQ(cells.list_pauses(), std::vector<PauseRecord>{p});

  // The end is exclusive: at exactly until_ms the pause no longer holds, though its record remains
  // until someone resumes the domain.
  now = p.until_ms;  // ends by itself, stays stored
  EXPECT_FALSE(cells.domain_pause("shop.example"));
  EXPECT_TRUE(cells.list_pauses().empty());
  EXPECT_TRUE(get_raw(Keyspace::domain_pause("shop.example")));

  // Moves the clock back before the end, so resume acts on a pause that is in force again.
  now = kStart;
  cells.resume_domain(" shop.EXAMPLE");
  EXPECT_FALSE(get_raw(Keyspace::domain_pause("shop.example")));
  // Resuming a domain that has no pause is not an error.
  EXPECT_NO_THROW(cells.resume_domain("never.example"));
}

// ---- map age, fence and routes

class RouteFence : public CellBase {
 protected:
  // Writes the sync marker as raw bytes, so that tests can also store malformed ones.
  void marker(const std::string& bytes) { put_raw(Keyspace::cell_map_sync(), bytes); }
};

TEST_F(RouteFence, MapAge) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<uint64_t> age;
  };
  // The marker is an eight-byte big-endian time in milliseconds. Fewer bytes give no age, and
  // bytes after the eighth are ignored. A marker 99 ms in the future gives age 0, where a plain
  // unsigned subtraction would wrap to a huge number.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"seven bytes", be64(now - 5).substr(0, 7), std::nullopt},
      {"past", be64(now - 1234), 1234},
      {"future", be64(now + 99), 0},
      {"extra bytes ignored", be64(now - 77) + "zz", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      marker(*c.stored);
    else
      fdb::run(raw, [](fdb::Transaction& tx) { tx.clear(Keyspace::cell_map_sync()); });
    EXPECT_EQ(cells.map_age_ms(), c.age);
  }
}

TEST_F(RouteFence, AuditReport) {
  cells.put_cell(cell("c1"));
  cells.put_cell(cell("c2"));
  cells.put_cell(cell("c3"));
  cells.bind_domain("b.example", "c2");
  cells.bind_domain("own.example", "c1");
  cells.bind_domain("a.example", "c3");
  marker(be64(now - 500));
  // Mixes case, blanks, empty names, an own domain and an unbound one. Just the two bound to other
  // cells may be fenced.
  std::vector<std::string> names = {" B.example", "", "own.example", "none.example", "a.example", "  "};
  auto rep = cells.audit_local_ownership(names);
  EXPECT_EQ(rep.map_age_ms, std::optional<uint64_t>(500));
  // Three cells are on record, but c1 is the registry's own and does not count as a peer.
  EXPECT_EQ(rep.peers, 2u);
  // Counts the names as passed in, so the two blank ones are included and the result is 6.
  EXPECT_EQ(rep.checked, names.size());
  EXPECT_FALSE(rep.never_synced);
  // Names come back normalized and in input order, which is why b.example precedes a.example.
  EXPECT_EQ(rep.fenced, (std::vector<cells::FencedDomain>{{"b.example", "c2", 1}, {"a.example", "c3", 1}}));
  // The audit leaves its findings in the fence as well as in the report.
  EXPECT_TRUE(cells.fence->known.load());
  EXPECT_EQ(cells.fence->peers.load(), 2u);
  EXPECT_EQ(cells.fence->last_sync_ms.load(), now - 500);
}

TEST_F(RouteFence, GuardLocalRefusals) {
  // Until an audit has filled the fence, the guard lets local serving go on.
  EXPECT_FALSE(cells.guard_local());  // never audited
  cells.put_cell(cell("c2"));
  // An empty name list is enough for the audit to find the peer c2 and note that no sync marker
  // exists.
  auto rep = cells.audit_local_ownership({});
  EXPECT_TRUE(rep.never_synced);
  // The metric may already hold counts from earlier tests, so the check uses the difference: two
  // refusals add two.
  uint64_t before = metrics::CELL_ROUTE_STALE.load();
  for (int i = 0; i < 2; ++i) {
    auto g = cells.guard_local();
    ASSERT_TRUE(g);
    ASSERT_TRUE(std::holds_alternative<cells::route::NeverSynced>(*g));
    EXPECT_EQ(std::get<cells::route::NeverSynced>(*g).limit_ms, cells.serving_staleness_ms);
  }
  EXPECT_EQ(metrics::CELL_ROUTE_STALE.load() - before, 2u);
  // A limit of zero switches the guard off, even with a peer present and no sync on record.
  cells.serving_staleness_ms = 0;
  EXPECT_FALSE(cells.guard_local());
}

TEST_F(RouteFence, RouteMatrix) {
  const uint64_t limit = 60'000;
  // The order must match the alternatives of the route variant, because the check below compares
  // its index with this value.
  enum class Want { Local, Remote, RemoteDown, Unknown, Paused, NeverSynced, Stale };
  struct Case {
    std::string name;
    std::function<void()> setup;
    Want want;
  };
  const std::string d = "route.example";
  // Prepares a fence with one peer. The marker must be stored before the audit, which reads its
  // time into the fence. Without an age no marker is written, giving the never-synced state.
  auto peer_audit = [&](std::optional<uint64_t> age) {
    cells.put_cell(cell("c2"));
    if (age) marker(be64(now - *age));
    cells.audit_local_ownership({d});
  };
  // An unbound domain is served locally only while no other cell is on record, and a tombstone
  // counts as unbound. A domain bound elsewhere depends on that cell's record: missing gives
  // Unknown, draining is still Remote, down gives RemoteDown. For a domain bound here, a map age
  // of 60,000 ms is still Local and 60,001 ms is Stale.
  const std::vector<Case> cases = {
      {"unbound, no cells", [] {}, Want::Local},
      {"unbound, only this cell", [&] { cells.put_cell(cell("c1")); }, Want::Local},
      {"unbound, another cell", [&] { cells.put_cell(cell("c2")); }, Want::Unknown},
      {"tombstone, another cell",
       [&] {
         cells.put_cell(cell("c2"));
         cells.bind_domain(d, "c1");
         cells.unbind_domain(d);
       },
       Want::Unknown},
      {"bound elsewhere, no record", [&] { cells.bind_domain(d, "c9"); }, Want::Unknown},
      {"bound elsewhere, active",
       [&] {
         cells.put_cell(cell("c2"));
         cells.bind_domain(d, "c2");
       },
       Want::Remote},
      {"bound elsewhere, draining",
       [&] {
         cells.put_cell(cell("c2", CellStatus::Draining));
         cells.bind_domain(d, "c2");
       },
       Want::Remote},
      {"bound elsewhere, down",
       [&] {
         cells.put_cell(cell("c2", CellStatus::Down));
         cells.bind_domain(d, "c2");
       },
       Want::RemoteDown},
      {"bound here, paused",
       [&] {
         cells.bind_domain(d, "c1");
         cells.pause_domain(d, now + 5000, "cutover");
       },
       Want::Paused},
      {"bound here, expired pause",
       [&] {
         cells.bind_domain(d, "c1");
         cells.pause_domain(d, now + 5000, "cutover");
         // Lands exactly on the end of the pause, which is the first moment it no longer applies.
         now += 5000;
       },
       Want::Local},
      {"bound here, fence unknown",
       [&] {
         // A peer exists, but no audit has run, so the fence has nothing to refuse on.
         cells.put_cell(cell("c2"));
         cells.bind_domain(d, "c1");
       },
       Want::Local},
      {"bound here, never synced",
       [&] {
         cells.bind_domain(d, "c1");
         peer_audit(std::nullopt);
       },
       Want::NeverSynced},
      {"bound here, age at limit",
       [&] {
         cells.bind_domain(d, "c1");
         peer_audit(limit);
       },
       Want::Local},
      {"bound here, age over limit",
       [&] {
         cells.bind_domain(d, "c1");
         peer_audit(limit + 1);
       },
       Want::Stale},
      {"bound here, stale map, fence off",
       [&] {
         cells.bind_domain(d, "c1");
         peer_audit(limit + 1);
         cells.serving_staleness_ms = 0;
       },
       Want::Local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cell and handle per case.
    admin::testing::TempDir case_dir;
    CellRegistry fresh{fdb::Database::open_embedded(case_dir.path() + "/cell"), "c1"};
    fresh.clock = [this] { return now; };
    fresh.serving_staleness_ms = limit;
    // The expired-pause case advances the clock, so each case starts again from the same time.
    now = kStart;
    // The setup lambdas use the fixture's cells member, so the fresh registry is swapped into it
    // and the original waits in fresh.
    std::swap(cells, fresh);
    fdb::Database saved_raw = raw;
    // marker() writes through raw, so raw must point at this case's database too, or the registry
    // would not see the marker.
    raw = *cells.db;
    c.setup();
    auto route = cells.route_for_domain(" ROUTE.example ");
    EXPECT_EQ(route.index(), static_cast<std::size_t>(c.want));
    switch (c.want) {
      case Want::Remote:
      case Want::RemoteDown: {
        auto b = cells.domain_binding(d);
        const CellRecord* got = nullptr;
        if (auto* r = std::get_if<cells::route::Remote>(&route)) got = &r->cell;
        if (auto* r = std::get_if<cells::route::RemoteDown>(&route)) got = &r->cell;
        // A non-fatal check followed by an if: a fatal one would return from the test before the
        // swapped handles are put back.
        EXPECT_TRUE(b && got);
        if (b && got) {
          EXPECT_EQ(*got, cells.get_cell(b->cell));
        }
        break;
      }
      case Want::Paused:
        if (auto* p = std::get_if<cells::route::Paused>(&route)) {
          EXPECT_EQ(p->until_ms, cells.domain_pause(d)->until_ms);
        }
        break;
      case Want::NeverSynced:
        if (auto* p = std::get_if<cells::route::NeverSynced>(&route)) {
          EXPECT_EQ(p->limit_ms, limit);
        }
        break;
      case Want::Stale:
        if (auto* p = std::get_if<cells::route::Stale>(&route)) {
          EXPECT_EQ(p->limit_ms, limit);
          // The injected clock stands still between the two calls, so the ages can be compared
          // exactly.
          EXPECT_EQ(p->age_ms, *cells.map_age_ms());
        }
        break;
      default:
        break;
    }
    // Puts the fixture's handles back before the case ends. The case registry returns to fresh,
    // which is declared after case_dir and therefore destroyed before the directory is.
    raw = saved_raw;
    std::swap(cells, fresh);
  }
}

}  // namespace
}  // namespace tolvin::admin
