// Domain records: shape, upsert keep/refuse rules, delete, paged listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin_util.hpp"
#include "admin/dnsmasq.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/verify.hpp"
#include "tolvin/core/uuid.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("DomainTest.*");
// Not under faults: it counts commits.
TOLVIN_NOT_UNDER_FAULTS("DomainTest.DeleteIsOneTransaction");

namespace tolvin::admin::testing {
namespace {

using domains::DkimPublished;
using domains::DnsMode;
using domains::DomainAtRest;
using domains::DomainRecord;
using domains::DomainRegistry;
using domains::OperatorStatus;
using store::Keyspace;

// Tests act through the registry and check through raw reads and writes, so they see the stored
// bytes themselves and can plant rows the registry would never write.
class DomainTest : public CellTest {
 protected:
  // Must stay above the registry: members are initialised in declaration order, and the registry
  // is built from this pointer.
  std::shared_ptr<fdb::Database> dbp = std::make_shared<fdb::Database>(db);
  DomainRegistry domains{dbp};

  // Sets only the two members a stored record cannot do without; the rest keep their defaults, so
  // the record has no identifier.
  static DomainRecord plain(std::string domain, std::string tenant) {
    DomainRecord r;
    r.domain = std::move(domain);
    r.tenant = std::move(tenant);
    return r;
  }
  // Gives each member that an upsert may carry over a value other than its default, so a test can
  // tell a kept value from a reset one.
  static DomainRecord rich(std::string domain, std::string tenant) {
    DomainRecord r = plain(std::move(domain), std::move(tenant));
    r.domain_id = "11111111-2222-4333-8444-555555555555";
    r.at_rest = DomainAtRest::Required;
    r.dns_mode = DnsMode::Internal;
    r.status_override = OperatorStatus::Disabled;
    r.dkim_published = DkimPublished{"s1", 42};
    r.created_at = 7;
    return r;
  }
};

TEST(DomainRecordJson, MinimalRecordWritesOnlyAlwaysMembers) {
  DomainRecord r;
  r.domain = "a.example";
  r.tenant = "t1";
  // Parsed with member order preserved, because the comparison below checks the order of the names
  // as well as the set.
  const auto j = tolvin::json::parse_ordered(tolvin::json::write(r));
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  // Empty or zero members such as domainId and created_at are still written, while the DNS mode,
  // the status override and the DKIM publication are left out at their defaults.
  EXPECT_EQ(names, (std::vector<std::string>{"domainId", "domain", "tenant", "selectors", "created_at", "atRest"}));
}

TEST(DomainRecordJson, ReadRules) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // Domain and tenant are required, a DKIM publication with just a selector is incomplete, and an
  // unknown mode word fails the read instead of falling back to the default. Entries 0 and 3 are
  // read again by index below, so their places matter.
  const Case cases[] = {
      {R"({"domain":"a.example","tenant":"t"})", true},
      {R"({"domain":"a.example"})", false},
      {R"({"domain":"a.example","tenant":"t","dkim_published":{"selector":"s"}})", false},
      {R"({"domain":"a.example","tenant":"t","dnsMode":"internal","atRest":"required"})", true},
      {R"({"domain":"a.example","tenant":"t","dnsMode":"sideways"})", false},
  };
  for (const auto& c : cases) {
    auto r = tolvin::json::try_read<DomainRecord>(c.json);
    EXPECT_EQ(r.has_value(), c.decodes) << c.json;
  }
  auto r = tolvin::json::read<DomainRecord>(cases[0].json);
  EXPECT_TRUE(r.domain_id.empty());
  EXPECT_TRUE(r.selectors.empty());
  EXPECT_EQ(r.at_rest, DomainAtRest::Optional);
  EXPECT_EQ(r.dns_mode, DnsMode::External);
  EXPECT_FALSE(r.status_override.has_value());
  auto internal = tolvin::json::read<DomainRecord>(cases[3].json);
  EXPECT_EQ(internal.dns_mode, DnsMode::Internal);
  // A mode other than the default must be written out, or the next read would turn it back into
  // External.
  EXPECT_NE(tolvin::json::write(internal).find("\"dnsMode\":\"internal\""), std::string::npos);
}

TEST(DomainRecordJson, DnsModeObjectFormNeedsNull) {
  struct Case {
    const char* mode;
    std::optional<DnsMode> read;
  };
  // The object form is accepted with exactly one known member whose value is null. A value, both
  // members at once, no member, a capitalised word or a number is refused.
  const Case cases[] = {
      {R"({"internal":null})", DnsMode::Internal}, {R"({"external":null})", DnsMode::External},
      {R"({"internal":5})", std::nullopt},         {R"({"internal":{}})", std::nullopt},
      {R"({"internal":null,"external":null})", std::nullopt}, {R"({})", std::nullopt},
      {R"("Internal")", std::nullopt},            {R"(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The mode is pasted in as raw JSON, so each case carries its own quotes or braces.
    const std::string json = std::string(R"({"domain":"a.example","tenant":"t","dnsMode":)") + c.mode + "}";
    auto r = tolvin::json::try_read<DomainRecord>(json);
    EXPECT_EQ(r.has_value(), c.read.has_value()) << json;
    if (r && c.read) {
      EXPECT_EQ(r->dns_mode, *c.read) << json;
    }
  }
}

TEST_F(DomainTest, NewDomainMintsIdAndTimeUnderThreeKeys) {
  // Taken before the call, so the minted time can be checked without knowing the exact second.
  const uint64_t before = provision::now_secs();
  DomainRecord out = domains.upsert(plain("new.example", "t1"));
  EXPECT_TRUE(core::is_uuid_v4(out.domain_id)) << out.domain_id;
  EXPECT_GE(out.created_at, before);
  const auto idx = get_raw(Keyspace::domain_index("new.example"));
  ASSERT_TRUE(idx.has_value());
  // The index row, the tenant row and the identifier row must hold identical bytes, since a reader
  // may arrive through any of them.
  EXPECT_EQ(get_raw(Keyspace::domain("t1", "new.example")), idx);
  EXPECT_EQ(get_raw(Keyspace::domain_by_id(out.domain_id)), idx);
  EXPECT_EQ(domains.get_by_name("new.example"), out);
}

TEST_F(DomainTest, UpsertKeepRules) {
  struct Case {
    const char* name;
    std::string stored_tenant;
    bool keeps;
  };
  const Case cases[] = {{"same tenant keeps stored members", "t1", true},
                        {"stored empty tenant keeps nothing", "", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own domain, so the first case's rows cannot influence the second.
    const std::string dom = "keep" + std::to_string(n++) + ".example";
    const DomainRecord stored = rich(dom, c.stored_tenant);
    // Only the index row is planted, so whatever the upsert keeps must have been read from there.
    put_raw(Keyspace::domain_index(dom), tolvin::json::write(stored));
    DomainRecord given = plain(dom, "t1");
    given.selectors = {"s2"};
    // Differs from the stored 7 to show that a non-zero time from the caller wins, as the caller's
    // selectors do, in both cases.
    given.created_at = 99;
    const DomainRecord out = domains.upsert(given);
    EXPECT_EQ(out.selectors, given.selectors);
    EXPECT_EQ(out.created_at, given.created_at);
    if (c.keeps) {
      // The caller left these members at their defaults, yet the stored values survive: a routine
      // upsert by the owner must not reset the at-rest rule or the status override.
      EXPECT_EQ(out.domain_id, stored.domain_id);
      EXPECT_EQ(out.at_rest, stored.at_rest);
      EXPECT_EQ(out.dns_mode, stored.dns_mode);
      EXPECT_EQ(out.status_override, stored.status_override);
      EXPECT_EQ(out.dkim_published, stored.dkim_published);
    } else {
      // A stored record with an empty tenant has no owner to keep things for, so it is treated as
      // new: a fresh identifier is minted and the caller's defaults are written.
      EXPECT_NE(out.domain_id, stored.domain_id);
      EXPECT_TRUE(core::is_uuid_v4(out.domain_id));
      EXPECT_EQ(out.at_rest, given.at_rest);
      EXPECT_EQ(out.dns_mode, given.dns_mode);
      EXPECT_EQ(out.status_override, given.status_override);
      EXPECT_EQ(out.dkim_published, given.dkim_published);
    }
    EXPECT_EQ(domains.get_by_name(dom), out);
  }
}

TEST_F(DomainTest, UpsertRefusals) {
  domains.upsert(plain("owned.example", "t1"));
  // The owner's row before any refusal; it must still match after each case.
  const auto before = get_raw(Keyspace::domain_index("owned.example"));
  struct Case {
    std::string tenant;
    AdminError::Kind kind;
    std::string text;
  };
  // The two refusals differ in kind: another tenant's domain gives Fdb, an empty tenant gives
  // Invalid. The texts are compared in full, so a change of wording must be made here too.
  const Case cases[] = {
      {"t2", AdminError::Kind::Fdb,
       "domain \"owned.example\" already belongs to tenant \"t1\"; refusing to re-key it under \"t2\" \u2014 a re-key "
       "mints a new domainId and drops the DNS mode, custom records, at-rest mandate and status override. Use "
       "tolvin-domain-reparent to move it."},
      {"", AdminError::Kind::Invalid,
       "domain \"owned.example\": refusing to write it with an empty tenant; that would detach it from its owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant);
    try {
      domains.upsert(plain("owned.example", c.tenant));
      ADD_FAILURE() << "upsert was not refused";
    } catch (const AdminError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.text(), c.text);
    }
    EXPECT_EQ(get_raw(Keyspace::domain_index("owned.example")), before);
    // A refused upsert must not leave a tenant row behind either. The empty tenant is looked up
    // under "x", which no case uses.
    EXPECT_FALSE(get_raw(Keyspace::domain(c.tenant.empty() ? "x" : c.tenant, "owned.example")).has_value());
  }
}

TEST_F(DomainTest, UpsertKeepsMembersOfANewerShape) {
  const DomainRecord first = domains.upsert(plain("kept.example", "t1"));
  std::string json = tolvin::json::write(first);
  // Cuts off the closing brace, appends one more member and closes the object again, as if a newer
  // writer had stored it.
  json = json.substr(0, json.size() - 1) + R"(,"customRecords":[{"type":"TXT","value":"v=x"}]})";
  put_raw(Keyspace::domain_index("kept.example"), json);
  DomainRecord again = plain("kept.example", "t1");
  again.selectors = {"s2"};
  domains.upsert(again);
  const auto stored = get_raw(Keyspace::domain_index("kept.example"));
  ASSERT_TRUE(stored);
  // The member this build does not know must survive the rewrite and stays last, even though the
  // record passed in never held it.
  EXPECT_TRUE(stored->ends_with(R"(,"customRecords":[{"type":"TXT","value":"v=x"}]})")) << *stored;
  EXPECT_NE(stored->find(R"("selectors":["s2"])"), std::string::npos) << *stored;
  // The tenant row gets the same bytes, so the extra member is not lost on the other read path.
  EXPECT_EQ(get_raw(Keyspace::domain("t1", "kept.example")), stored);
}

TEST_F(DomainTest, RefusalQuotesNamesInTheirDebugForm) {
  // The hex escape ends at the dot because that is not a hex digit; followed directly by a letter
  // such as "e" it would read on and change the byte.
  const std::string odd = "line\nfeed\x1b.example";
  domains.upsert(plain(odd, "t\"1"));
  try {
    domains.upsert(plain(odd, "t2\t"));
    ADD_FAILURE() << "upsert was not refused";
  } catch (const AdminError& e) {
    EXPECT_TRUE(e.text().starts_with("domain \"line\\nfeed\\u{1b}.example\" already belongs to tenant \"t\\\"1\"; "
                                     "refusing to re-key it under \"t2\\t\" \u2014 "))
        << e.text();
  }
}

// A range that cannot be read within one transaction's life fails with a
// clear error instead of retrying for ever.
TEST(DomainScanBound, GivesUpAfterRepeatedTooOld) {
  TempDir dir;
  {
    // Opened without faults so that the row can be written. The inner scope releases this handle
    // before the same path is opened again.
    auto plain_db = std::make_shared<fdb::Database>(fdb::Database::open_embedded(dir.path() + "/cell"));
    DomainRecord r;
    r.domain = "a.example";
    r.tenant = "t1";
    DomainRegistry(plain_db).upsert(r);
  }
  ::setenv("TOLVIN_FDB_FAULTS", "too_old:1", 1);
  // The fault setting is in the environment only around this open, so it reaches this handle and
  // no later test.
  auto aged = std::make_shared<fdb::Database>(fdb::Database::open_embedded(dir.path() + "/cell"));
  ::unsetenv("TOLVIN_FDB_FAULTS");
  try {
    // The range holds a single row, so the failure comes from the repeated too-old errors and not
    // from real size.
    DomainRegistry(aged).list(10);
    ADD_FAILURE() << "the scan did not fail";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Fdb);
    // The message names too many rows as the cause, because a scan that keeps outliving its
    // transaction normally means that.
    EXPECT_EQ(e.text(), "the domain index range holds too many rows to scan within one transaction");
  }
}

TEST_F(DomainTest, DeleteIsOneTransaction) {
  const DomainRecord rec = domains.upsert(plain("gone.example", "t1"));
  // Read after the upsert, so the difference counts the commits of the delete alone.
  const int commits = inj->commits.load();
  domains.remove("t1", "gone.example");
  // One commit for the three rows means that no reader can find the domain under one key after it
  // is gone from another.
  EXPECT_EQ(inj->commits.load() - commits, 1);
  EXPECT_FALSE(get_raw(Keyspace::domain_index("gone.example")).has_value());
  EXPECT_FALSE(get_raw(Keyspace::domain("t1", "gone.example")).has_value());
  // The identifier row can be found only through the identifier, which is why the upsert's result
  // was kept.
  EXPECT_FALSE(get_raw(Keyspace::domain_by_id(rec.domain_id)).has_value());
  EXPECT_NO_THROW(domains.remove("t1", "gone.example"));  // absent: success
}

TEST_F(DomainTest, DeleteRefusals) {
  domains.upsert(plain("theirs.example", "t1"));
  // A row that cannot be decoded does not say who owns it, so the delete must refuse it and leave
  // it in place.
  put_raw(Keyspace::domain_index("broken.example"), "{");
  struct Case {
    std::string domain;
    std::string prefix;
  };
  const Case cases[] = {{"theirs.example", "domain theirs.example belongs to tenant t1, not t2"},
                        {"broken.example", "stored domain record: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    try {
      domains.remove("t2", c.domain);
      ADD_FAILURE() << "delete was not refused";
    } catch (const AdminError& e) {
      EXPECT_EQ(e.kind(), AdminError::Kind::Invalid);
      // Searching from position 0 makes this a prefix check; the parser's own wording after it is
      // left open.
      EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    }
    EXPECT_TRUE(get_raw(Keyspace::domain_index(c.domain)).has_value());
  }
}

TEST_F(DomainTest, ListPagesAcrossReplies) {
  const int rows = 120;
  const int broken_every = 10;
  int broken = 0;
  // Padding makes each row about 2 KB, some 240 KB for the 120 rows, so that the range should not
  // fit in one reply.
  const std::string pad(2000, 'x');
  fdb::run(raw, [&](fdb::Transaction& tx) {
    for (int i = 0; i < rows; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%03d.example", i);
      // Hits 3, 13, and so on up to 113: 12 broken rows, which leaves 108 good ones.
      if (i % broken_every == 3) {
        tx.set(Keyspace::domain_index(name), "not json" + pad);
        continue;
      }
      DomainRecord r = plain(name, "t1");
      r.selectors = {pad};
      tx.set(Keyspace::domain_index(name), tolvin::json::write(r));
    }
  });
  // Counted outside the transaction, because its body may run again after a retry and would then
  // count rows twice.
  for (int i = 0; i < rows; ++i) broken += (i % broken_every == 3);
  const std::string begin = Keyspace::domain_index_prefix();
  // Raising the last byte of the prefix gives the exclusive end of the range that holds every key
  // with that prefix.
  std::string end = begin;
  end.back() = static_cast<char>(end.back() + 1);
  const auto one = fdb::read(raw, [&](fdb::Transaction& tx) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::WantAll;
    return tx.get_range(begin, end, o).get();
  });
  // Checks the setup itself: if one reply could hold all the rows, the test would pass without a
  // second read.
  ASSERT_TRUE(one.more) << "one reply holds the whole range; the listing is not exercised";
  ASSERT_LT(one.kvs.size(), static_cast<std::size_t>(rows));

  struct Case {
    uint64_t limit;
    std::size_t records;
    bool truncated;
  };
  const std::size_t good = rows - broken;
  // The limit counts good records only. With 108 of them, a limit of 108 ends exactly at the last
  // row and is not truncated, 107 is, and 0 returns nothing but still reports that there is more.
  const Case cases[] = {{1000, good, false}, {good, good, false}, {good - 1, good - 1, true}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const int reads = inj->range_reads.load();
    const auto scan = domains.list(c.limit);
    EXPECT_EQ(scan.records.size(), c.records);
    EXPECT_EQ(scan.truncated, c.truncated);
    // A scan that stops early has not seen all the broken rows, so their count and the number of
    // reads are checked only for limits that reach the end.
    if (c.limit >= good) {
      EXPECT_EQ(scan.undecodable, static_cast<uint64_t>(broken));
      EXPECT_GT(inj->range_reads.load() - reads, 1);
    }
    // Strictly rising names show that the seams between replies neither repeat a row nor disturb
    // the key order.
    for (std::size_t i = 1; i < scan.records.size(); ++i)
      EXPECT_LT(scan.records[i - 1].domain, scan.records[i].domain);
  }
}

TEST_F(DomainTest, PagedListReadsTheIndexInSeveralTransactions) {
  const std::string pad(500, 'x');
  std::vector<std::string> want;
  fdb::run(raw, [&](fdb::Transaction& tx) {
    want.clear();  // a retried body starts over
    for (int i = 0; i < 250; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%03d.example", i);
      // Hits 7, 57, 107, 157 and 207, which gives the 5 undecodable rows expected below.
      if (i % 50 == 7) {
        tx.set(Keyspace::domain_index(name), "not json");
        continue;
      }
      DomainRecord r = plain(name, "t1");
      r.selectors = {pad};
      tx.set(Keyspace::domain_index(name), tolvin::json::write(r));
      want.push_back(name);
    }
  });
  // Both counters are read after the setup, so the differences belong to the listing alone.
  const int commits = inj->commits.load();
  const int reads = inj->range_reads.load();
  const auto scan = domains.list_paged(40);
  std::vector<std::string> got;
  for (const auto& r : scan.records) got.push_back(r.domain);
  EXPECT_EQ(got, want);
  EXPECT_EQ(scan.undecodable, 5u);
  EXPECT_FALSE(scan.truncated);
  // 250 / 40 is 6.25, so at least seven reads are needed. Broken rows fill page places like any
  // others.
  EXPECT_GE(inj->range_reads.load() - reads, 7) << "250 rows in pages of 40";
  EXPECT_EQ(inj->commits.load(), commits) << "read-only";
  // A page size of 0 must still list everything; taken literally it would never move forward.
  EXPECT_TRUE(domains.list_paged(0).records.size() == want.size());
}

TEST_F(DomainTest, AssignMissingIdKeepsEveryOtherMember) {
  // A stored entry with members this build does not know, a selector list
  // another writer changed after any scan, and no "created_at".
  const std::string stored =
      R"({"domainId":"","domain":"keep.example","tenant":"t1","selectors":["s1","s2"],"active_selector":"s2",)"
      R"("atRest":"required","futureFlag":{"a":[1,2]},"note":"caf\u00e9"})";
  put_raw(Keyspace::domain_index("keep.example"), stored);
  const uint64_t before = provision::now_secs();
  // The caller passes the tenant it expects, so a domain that changed hands since the caller's
  // scan is refused and not rewritten.
  const auto a = domains.assign_missing_id("keep.example", "t1");
  ASSERT_EQ(a.outcome, domains::IdOutcome::Assigned);
  EXPECT_TRUE(core::is_uuid_v4(a.domain_id)) << a.domain_id;
  const auto written = get_raw(Keyspace::domain_index("keep.example"));
  ASSERT_TRUE(written);
  // The two other rows did not exist before; assigning the identifier also creates them, with the
  // same bytes as the index row.
  EXPECT_EQ(get_raw(Keyspace::domain("t1", "keep.example")), written);
  EXPECT_EQ(get_raw(Keyspace::domain_by_id(a.domain_id)), written);
  const auto j = tolvin::json::parse_ordered(*written);
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  // The missing created_at appears at its usual place among the known members, and the unknown
  // ones follow in their stored order.
  EXPECT_EQ(names, (std::vector<std::string>{"domainId", "domain", "tenant", "selectors", "active_selector",
                                             "created_at", "atRest", "futureFlag", "note"}));
  EXPECT_EQ(j["domainId"], a.domain_id);
  EXPECT_EQ(j["selectors"], nlohmann::ordered_json::parse(R"(["s1","s2"])"));
  EXPECT_EQ(j["active_selector"], "s2");
  EXPECT_EQ(j["atRest"], "required");
  EXPECT_EQ(j["futureFlag"], nlohmann::ordered_json::parse(R"({"a":[1,2]})"));
  // The JSON escape and these two UTF-8 bytes are the same character, so the value is intact even
  // if its spelling in the stored text changes.
  EXPECT_EQ(j["note"], "caf\xC3\xA9");
  EXPECT_GE(j["created_at"].get<uint64_t>(), before);

  // Again: the identifier is there; nothing is written.
  const int commits_before = inj->commits.load();
  const auto again = domains.assign_missing_id("keep.example", "t1");
  EXPECT_EQ(again.outcome, domains::IdOutcome::Present);
  EXPECT_EQ(again.domain_id, a.domain_id);
  EXPECT_EQ(get_raw(Keyspace::domain_index("keep.example")), written);
  // The counter still rises by one for a call that changes nothing, so it is the unchanged bytes
  // above that show the row was left alone.
  EXPECT_EQ(inj->commits.load(), commits_before + 1);
}

TEST_F(DomainTest, AssignMissingIdRefusalsAndGoneEntries) {
  // Gone, or no longer a record: nothing is (re)created.
  EXPECT_EQ(domains.assign_missing_id("gone.example", "t1").outcome, domains::IdOutcome::Gone);
  // The range from the empty string up to 0xFF spans the ordinary keys, so an empty result means
  // that no row of any kind was created.
  EXPECT_TRUE(range_raw(std::string(), "\xFF").empty());
  // Without a tenant this does not decode as a domain record. It is reported as Gone instead of
  // raising an error, and its bytes stay for someone to look at.
  put_raw(Keyspace::domain_index("bad.example"), R"({"domain":"bad.example"})");
  EXPECT_EQ(domains.assign_missing_id("bad.example", "t1").outcome, domains::IdOutcome::Gone);
  EXPECT_EQ(get_raw(Keyspace::domain_index("bad.example")), R"({"domain":"bad.example"})");

  // Moved to another tenant: the re-key refusal, nothing written.
  put_raw(Keyspace::domain_index("moved.example"), tolvin::json::write(plain("moved.example", "t2")));
  try {
    domains.assign_missing_id("moved.example", "t1");
    FAIL() << "no error";
  } catch (const AdminError& e) {
    // Here what() is compared, which puts the error kind "fdb: " in front of the text that text()
    // returns alone.
    EXPECT_EQ(std::string(e.what()),
              "fdb: domain \"moved.example\" already belongs to tenant \"t2\"; refusing to re-key it under \"t1\" "
              "\xE2\x80\x94 a re-key mints a new domainId and drops the DNS mode, custom records, at-rest mandate "
              "and status override. Use tolvin-domain-reparent to move it.");
  }
  EXPECT_EQ(get_raw(Keyspace::domain_index("moved.example")), tolvin::json::write(plain("moved.example", "t2")));
  EXPECT_FALSE(get_raw(Keyspace::domain("t1", "moved.example")));

  put_raw(Keyspace::domain_index("orphan.example"), tolvin::json::write(plain("orphan.example", "")));
  // The expected and the stored tenant are equal here, but an empty tenant is refused all the
  // same.
  EXPECT_THROW(domains.assign_missing_id("orphan.example", ""), AdminError);
}

TEST_F(DomainTest, ListLimitOverSmallRange) {
  for (const char* d : {"a.example", "b.example", "c.example"}) domains.upsert(plain(d, "t1"));
  // Valid JSON but not a record, and its name sorts last, so it is the one row left over when the
  // limit of 3 is reached.
  put_raw(Keyspace::domain_index("d.example"), "{}");
  struct Case {
    uint64_t limit;
    std::size_t records;
    bool truncated;
  };
  // A limit of 3 is met with a row still unread, so the result counts as truncated although that
  // row would not decode. A limit of 4 reaches the end and finds three records.
  for (const Case& c : {Case{2, 2, true}, Case{3, 3, true}, Case{4, 3, false}}) {
    SCOPED_TRACE(c.limit);
    const auto scan = domains.list(c.limit);
    EXPECT_EQ(scan.records.size(), c.records);
    EXPECT_EQ(scan.truncated, c.truncated);
  }
  EXPECT_EQ(domains.list(10).undecodable, 1u);
}

}  // namespace
}  // namespace tolvin::admin::testing

// ---- DnsVerifier against a real DNS server on loopback

namespace tolvin::admin::testing {
namespace {

using verify::DnsVerifier;

// Sets a process-wide variable for the length of a scope. It must exist before the verifier is
// built, since from_system takes the resolver from it.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

// The last octet runs from 2 to 251, and the third one differs from those of the other DNS tests.
std::string loopback_for_test() {
  // A per-process address keeps parallel test runs apart.
  return "127.0.53." + std::to_string(2 + getpid() % 250);
}

// The members depend on each other in order: the record text goes into the server's arguments, and
// the server's address into the setting. Reordering them would use one before it is built.
class DomainDnsTest : public ::testing::Test {
 protected:
  const std::string want = "v=DKIM1; k=ed25519; p=abc";
  Dnsmasq server{loopback_for_test(),
                 {"--txt-record=s1._domainkey.example.test," + want,
                  "--txt-record=s2._domainkey.example.test,v=DKIM1; p=other",
                  "--host-record=mail.example.test,127.0.0.9"}};
  // The list also carries an entry with a port and some empty ones; these must be skipped without
  // spoiling the usable address in front.
  EnvVar env{"TOLVIN_DNS_PROBE_RESOLVER", server.address() + ", 10.0.0.1:53, ,"};

  void SetUp() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ASSERT_TRUE(server.running()) << "dnsmasq exited";
      try {
        // The first record being served is the sign that the server is ready. Errors before that
        // are expected and only lead to another try, until the 10-second deadline.
        if (!DnsVerifier::from_system().txt("s1._domainkey.example.test", std::chrono::milliseconds(200)).empty())
          return;
      } catch (const AdminError&) {
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dnsmasq not ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(DomainDnsTest, VerifyOutcomes) {
  const DnsVerifier v = DnsVerifier::from_system();
  ASSERT_TRUE(v.ready()) << v.error();
  struct Case {
    const char* name;
    bool present;  // the wanted value is among the answers
    bool any;      // there is some TXT answer
  };
  // s2 has a TXT record with another value, mail has only an address, and the last name does not
  // exist. The last two both give an empty list and not an error.
  const Case cases[] = {{"s1._domainkey.example.test", true, true},
                        {"s2._domainkey.example.test", false, true},
                        {"mail.example.test", false, false},
                        {"nothing.example.test", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto texts = v.txt(c.name);
    EXPECT_EQ(!texts.empty(), c.any);
    EXPECT_EQ(std::find(texts.begin(), texts.end(), want) != texts.end(), c.present)
        << (texts.empty() ? std::string("(none)") : texts.front());
  }
}

TEST(DomainDnsUnreachable, QueryFailsWithDnsError) {
  // Nothing listens there; the query must end by its own timeout or refusal.
  EnvVar env{"TOLVIN_DNS_PROBE_RESOLVER", "127.0.54.1"};
  const DnsVerifier v = DnsVerifier::from_system();
  // Being ready means that a resolver is configured, not that it answers, so an unreachable
  // address passes here and fails at the query.
  ASSERT_TRUE(v.ready()) << v.error();
  const auto start = std::chrono::steady_clock::now();
  try {
    v.txt("s1._domainkey.example.test", std::chrono::milliseconds(500));
    ADD_FAILURE() << "query answered";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Dns);
    // Only the start of the message is fixed, because the reason after it depends on whether the
    // query timed out or was refused.
    EXPECT_EQ(e.text().rfind("DNS query for s1._domainkey.example.test ", 0), 0u) << e.text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tolvin::admin::testing

namespace tolvin::admin::testing {
namespace {

TEST(DomainDnsEnv, NothingUsableFallsBackToSystem) {
  // An empty value, bare separators, a host name and an address with a port all count as naming no
  // resolver.
  for (const char* value : {"", " , ", "resolver.example:53", "127.0.0.1:53"}) {
    SCOPED_TRACE(value);
    EnvVar env{"TOLVIN_DNS_PROBE_RESOLVER", value};
    const verify::DnsVerifier v = verify::DnsVerifier::from_system();
    // Either the system's resolver or the kept text of why it failed.
    EXPECT_NE(v.ready(), !v.error().empty());
  }
}

}  // namespace
}  // namespace tolvin::admin::testing
