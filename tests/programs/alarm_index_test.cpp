// tolvin-alarm-index run as a program against temporary embedded cells seeded
// through the registry and the DAV store; the clock set with faketime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("AlarmIndex.*");

namespace {

using namespace tolvin;
using store::DavKind;
using store::Keyspace;
using store::PutCondition;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
using Rows = std::map<std::string, std::string>;

// Given as a bare name to test::run, and turned into a path by test::program_path for the tests
// that start the process themselves.
const std::string kProgram = "tolvin-alarm-index";

// The help runs must print exactly this text on standard output, and refused arguments must end
// standard error with it, so a change to the program's wording has to be repeated here byte for
// byte. The three escaped bytes are an em dash in UTF-8. The space after them matters, because a
// hex digit there would be read as part of the escape.
const std::string kUsage =
    "tolvin-alarm-index \xE2\x80\x94 arm calendar reminders for events stored before the\n"
    "                     alarm scheduler existed.\n"
    "\n"
    "  tolvin-alarm-index                 index every calendar in every tenant\n"
    "  tolvin-alarm-index --dry-run       count what would be armed, change nothing\n"
    "  tolvin-alarm-index --tenant <id>   one tenant only\n"
    "\n"
    "Idempotent and online-safe: each object is scheduled in its own transaction,\n"
    "and scheduling REPLACES an object's row rather than adding one, so a re-run\n"
    "converges instead of accumulating.\n"
    "\n"
    "It reads every calendar object, so run it in a quiet period.\n"
    "\n"
    "Exits non-zero if anything could not be read or armed \xE2\x80\x94 a backfill that\n"
    "half-ran and reported success is worse than one that failed loudly.\n"
    "\n";

// The runs' clock: 2023-11-14 19:00:00 UTC.
constexpr int64_t kNow = 1699988400;

// YYYYMMDDTHHMMSSZ of an instant after 1970.
std::string stamp(int64_t t) {
  // Goes through gmtime_r rather than localtime, so the result does not depend on the time zone of
  // the machine. kNow, for example, becomes 20231114T190000Z: sixteen characters and a terminating
  // NUL, well inside the buffer.
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// An event at `start` with one alarm of that action `minutes` before it.
std::string event(const std::string& uid, int64_t start, const std::string& action = "EMAIL", int minutes = 15,
                  const std::string& extra = "") {
  // The alarm falls at start minus minutes times 60, which is the value the tests expect in the
  // schedule rows. The extra text lands between DTSTART and the alarm, inside the event, so it
  // must consist of whole property lines that each end in CRLF.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tolvin tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20231101T000000Z\r\nDTSTART:" + stamp(start) + "\r\n" + extra +
         "BEGIN:VALARM\r\nACTION:" + action + "\r\nTRIGGER:-PT" + std::to_string(minutes) +
         "M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Each test gets its own instance and so its own empty cell. A test seeds the cell through
// registry and st, runs the program as a separate process on the same cluster, then reads the raw
// rows back through db and compares them with the counts the program printed.
class AlarmIndex : public ::testing::Test {
 protected:
  // The order of these members matters: db is opened from cell, and registry and st are built on
  // db. Members are initialised in the order they are declared and destroyed in reverse, so the
  // cell outlives everything that uses it.
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  admin::provision::ProvisionRegistry registry{db};
  store::Store st{db};

  // The program's environment, its clock frozen at kNow.
  EnvChanges env(const std::string& faults = "") {
    EnvChanges e = cell.env();
    for (auto& [k, v] : test::frozen_clock(kNow)) e[k] = v;
    // An object store on a closed port: the run never needs one.
    e["TOLVIN_S3_ENDPOINT"] = "http://127.0.0.1:9";
    // Without faults the variable is left out altogether rather than set to an empty text.
    if (!faults.empty()) e["TOLVIN_FDB_FAULTS"] = faults;
    return e;
  }
  // Builds a complete argument vector, program path first, for run_to_end. The run method below
  // passes the name and the arguments separately and always uses this fixture's own environment,
  // so tests that need other options take this way.
  std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> all{test::program_path(kProgram)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  RunResult run(const std::vector<std::string>& args, const std::string& faults = "") {
    return test::run(kProgram, args, env(faults));
  }
  // Reads a whole prefix in one transaction, or the entire normal key space when no prefix is
  // given. The dry-run and argument tests compare such full snapshots, so they notice a change to
  // any row and not just to alarm rows.
  Rows rows(const std::string& prefix = "") {
    return fdb::read(db, [&](fdb::Transaction& tx) {
      // Created inside the lambda, so each call of it starts from an empty map and cannot keep
      // rows of an earlier attempt.
      Rows out;
      // An empty prefix has no end to derive, so the range stops at the byte FF, where
      // FoundationDB's normal keys end and its system keys begin.
      for (auto& [k, v] : store::range_kv(tx, prefix, prefix.empty() ? "\xff" : Keyspace::prefix_end(prefix),
                                          store::kNoLimit, false))
        out[k] = v;
      return out;
    });
  }
  // Merges the two families of alarm rows into one map. Their prefixes differ, so no key of one
  // can hide a key of the other, and each armed object contributes two entries.
  Rows alarm_rows() {
    Rows out = rows("alarmat");
    for (auto& kv : rows("alarmdue")) out.insert(kv);
    return out;
  }
  // Returns the generated id and not the name, because keys, the store's calls and the --tenant
  // option all take the id.
  std::string tenant(const std::string& name) { return registry.create_tenant(name, "plan", "cell-1").id; }
  std::string account(const std::string& tenant_id, const std::string& local) {
    return registry.create_account_full(tenant_id, local, "example.com", "dom-1", local, {}, 0).address;
  }
  // Creates the collection on first use and then writes unconditionally, so putting the same uid
  // again replaces the object. ASSERT_NE needs a function returning void, and on failure it leaves
  // only this helper: the calling test goes on.
  void put(const std::string& t, const std::string& a, const std::string& coll, const std::string& uid,
           const std::string& body, DavKind kind = DavKind::Calendar) {
    if (!st.dav_collection_exists(t, a, kind, coll)) st.dav_create_collection(t, a, kind, coll);
    ASSERT_NE(st.dav_put_object(t, a, kind, coll, uid, body, PutCondition::always()).kind,
              store::PutOutcome::Kind::Refused);
  }
  // The schedule row's time and whether exactly its due-index row exists.
  std::optional<uint64_t> scheduled_at(const std::string& t, const std::string& a, const std::string& c,
                                       const std::string& o) {
    // Only the alarmat row is read here; expect_consistent_alarm_rows is the one that matches it
    // with its alarmdue row. An absent row gives nullopt, which lets a test tell an unarmed object
    // from one armed at time zero.
    auto v = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(Keyspace::alarm_at(t, a, c, o)).get(); });
    if (!v) return std::nullopt;
    // EXPECT and not ASSERT, since the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(v->size(), 8u);
    uint64_t at = 0;
    // The time is stored most significant byte first. The loop variable is unsigned so that a byte
    // such as F1 adds 241 and is not sign-extended: 00 00 00 00 65 53 F1 00 gives 1,700,000,000.
    for (unsigned char ch : *v) at = at << 8 | ch;
    return at;
  }
  // Every schedule row has its one due-index row and there is no other.
  void expect_consistent_alarm_rows(size_t armed) {
    // Equal counts together with a due row found for each schedule row rule out strays: different
    // schedule keys lead to different due keys, so nothing is left over in alarmdue.
    Rows at = rows("alarmat"), due = rows("alarmdue");
    EXPECT_EQ(at.size(), armed);
    EXPECT_EQ(due.size(), armed);
    for (const auto& [key, value] : at) {
      ASSERT_EQ(value.size(), 8u);
      const std::string parts = key.substr(8);  // after "alarmat" 00
      // The due key is the prefix, a NUL, the eight time bytes, a NUL and then the same tenant,
      // account, collection and object parts as in the schedule key. With the big-endian time in
      // front, due rows sort by the moment they fall due.
      const std::string due_key = "alarmdue" + std::string(1, '\0') + value + std::string(1, '\0') + parts;
      EXPECT_EQ(due.count(due_key), 1u) << core::escape_controls(key);
    }
  }
};

// Lies 11,600 seconds after kNow, so the alarm is still ahead on the frozen clock. Its bytes are
// spelled out in the first test, so changing it means changing them too.
const int64_t kAlarm = 1700000000;  // 15 minutes before the soon event

std::string etag_of(const store::Store& st, const std::string& t, const std::string& a, const std::string& c,
                    const std::string& uid) {
  // Looks up the etag the store recorded at the put, which the program quotes when a damaged
  // object no longer matches it.
  for (const auto& ref : st.dav_list_objects(t, a, DavKind::Calendar, c))
    if (ref.uid == uid) return ref.etag;
  return "";
}

// One run over a cell that holds each kind of object the program must tell apart. The expected
// counts follow from the seeding below, so adding or removing an object means working out both the
// summary line and the number of alarm rows again.
TEST_F(AlarmIndex, ArmsEveryCalendarObjectOnce) {
  const std::string big_tenant = tenant("big"), small_tenant = tenant("small");
  std::vector<std::string> accounts;
  // Of these 450 accounts only two hold anything: number 7 has the calendars and number 300 an
  // address book. The rest show up in accounts=451 alone, where the last one is the small
  // tenant's.
  for (int i = 0; i < 450; ++i) {
    char local[16];
    std::snprintf(local, sizeof local, "u%03d", i);
    accounts.push_back(account(big_tenant, local));
  }
  const std::string& a = accounts[7];
  put(big_tenant, a, "home", "soon.ics", event("soon", kAlarm + 900));
  put(big_tenant, a, "home", "display.ics", event("display", kNow + 3600, "DISPLAY"));
  put(big_tenant, a, "home", "chunked.ics",
      event("chunked", kNow + 7200, "EMAIL", 30, "DESCRIPTION:" + std::string(70000, 'd') + "\r\n"));
  // A lone E9 byte is Latin-1 and not valid UTF-8. This object is the one behind unreadable=1, and
  // it gets no line of its own on standard error.
  put(big_tenant, a, "home", "latin1.ics", event("latin1", kNow + 3600, "EMAIL", 15, "SUMMARY:caf\xE9\r\n"));
  put(big_tenant, a, "home", "damaged.ics",
      event("damaged", kNow + 3600, "EMAIL", 15, "DESCRIPTION:" + std::string(70000, 'x') + "\r\n"));
  // Removes the second chunk of the long description, counted from 0. The first 65,536 bytes
  // remain, which is the length the expected corruption message reports, and the object counts
  // under errors rather than unreadable.
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.clear(Keyspace::dav_object_chunk(big_tenant, a, "cal", "home", "damaged.ics", 1));
  });
  put(big_tenant, a, "home", "past.ics", event("past", kNow - 86400 * 30));
  put(big_tenant, a, "home", "yearday.ics",
      event("yearday", kNow + 3600, "EMAIL", 15, "RRULE:FREQ=YEARLY;BYYEARDAY=10\r\n"));
  put(big_tenant, a, "home", "none.ics",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:n\r\nDTSTART:20231120T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // The scheduling inbox and outbox are left out whatever the case of their names. The collection
  // called inboxes is walked, which shows that the whole name is compared and not its beginning.
  put(big_tenant, a, "Inbox", "i.ics", event("i", kNow + 3600));
  put(big_tenant, a, "OUTBOX", "o.ics", event("o", kNow + 3600));
  put(big_tenant, a, "inboxes", "x.ics", event("x", kNow + 4 * 3600));
  put(big_tenant, accounts[300], "contacts", "c.vcf", "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n", DavKind::AddressBook);
  const std::string b = account(small_tenant, "solo");
  // The action is written in lower case here and must be armed all the same.
  put(small_tenant, b, "work", "w.ics", event("w", kNow + 86400, "email"));
  // An alarm row of an object without alarms stays as it is.
  st.alarm_schedule(big_tenant, a, "home", "none.ics", kNow + 5);

  RunResult r = run({});
  EXPECT_EQ(r.err, "walking 2 tenant(s)\n"
                   "read home/damaged.ics: corruption detected: dav object damaged.ics: 65536 reassembled bytes do "
                   "not match etag " +
                       etag_of(st, big_tenant, a, "home", "damaged.ics") +
                       "\n"
                       "series not expanded: NoStart=0 Unmodelled=1 Malformed=0 UnresolvableZone=0 Exhausted=0\n");
  // Collections are home, inboxes and work. Objects are the eight in home plus one in each of the
  // other two, 10 in all. Scheduled are soon, chunked, past, yearday, x and w. The address book
  // counts nowhere but in its account.
  EXPECT_EQ(r.out, "accounts=451 collections=3 objects=10 scheduled=6 unreadable=1 errors=1\n");
  EXPECT_EQ(r.status, 1);

  // 1,700,000,000 is 00 00 00 00 65 53 F1 00, as the value and inside the due key.
  const std::string soon_at = Keyspace::alarm_at(big_tenant, a, "home", "soon.ics");
  // The length is given explicitly because the text starts with NUL bytes, and a plain C string
  // would end at the first one.
  const std::string bytes("\x00\x00\x00\x00\x65\x53\xF1\x00", 8);
  EXPECT_EQ(rows("alarmat").at(soon_at), bytes);
  // The key is put together by hand before it is compared with Keyspace::alarm_due, so a changed
  // layout is noticed even if the program and the helper change together.
  const std::string soon_due = "alarmdue" + std::string(1, '\0') + bytes + std::string(1, '\0') + big_tenant +
                               std::string(1, '\0') + a + std::string(1, '\0') + "home" + std::string(1, '\0') +
                               "soon.ics";
  EXPECT_EQ(rows("alarmdue").at(soon_due), "\x01");
  EXPECT_EQ(soon_due, Keyspace::alarm_due(kAlarm, big_tenant, a, "home", "soon.ics"));
  EXPECT_EQ(scheduled_at(big_tenant, a, "home", "chunked.ics"), kNow + 7200 - 1800);
  // 34,560,000 seconds are 400 days. Both the event whose alarm has passed and the series that was
  // not expanded get a row that far ahead instead of none.
  EXPECT_EQ(scheduled_at(big_tenant, a, "home", "past.ics"), kNow + 34560000);
  EXPECT_EQ(scheduled_at(big_tenant, a, "home", "yearday.ics"), kNow + 34560000);
  EXPECT_EQ(scheduled_at(big_tenant, a, "inboxes", "x.ics"), kNow + 4 * 3600 - 900);
  EXPECT_EQ(scheduled_at(small_tenant, b, "work", "w.ics"), kNow + 86400 - 900);
  EXPECT_EQ(scheduled_at(big_tenant, a, "home", "none.ics"), kNow + 5);
  for (const char* uid : {"display.ics", "latin1.ics", "damaged.ics"})
    EXPECT_EQ(scheduled_at(big_tenant, a, "home", uid), std::nullopt) << uid;
  EXPECT_EQ(scheduled_at(big_tenant, a, "Inbox", "i.ics"), std::nullopt);
  EXPECT_EQ(scheduled_at(big_tenant, a, "OUTBOX", "o.ics"), std::nullopt);
  // Six rows from the run and the one that was scheduled by hand for none.ics.
  expect_consistent_alarm_rows(7);
}

// Goes through a dry run, a first run, a repeat and a run after a change, on the same three
// objects. The AUDIO alarm is counted as an object but never armed, hence scheduled=2 of 3.
TEST_F(AlarmIndex, DryRunChangesNothingAndRerunsConverge) {
  const std::string t = tenant("t");
  const std::string a = account(t, "alice");
  put(t, a, "home", "soon.ics", event("soon", kAlarm + 900));
  put(t, a, "home", "later.ics", event("later", kNow + 86400 * 3, "EMAIL", 60));
  put(t, a, "home", "quiet.ics", event("quiet", kNow + 3600, "AUDIO"));

  const Rows before = rows();
  RunResult dry = run({"--dry-run"});
  EXPECT_EQ(dry.err, "walking 1 tenant(s) (dry run)\n");
  EXPECT_EQ(dry.out, "accounts=1 collections=1 objects=3 scheduled=2 unreadable=0 errors=0\n");
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(rows(), before);

  RunResult first = run({});
  EXPECT_EQ(first.out, "accounts=1 collections=1 objects=3 scheduled=2 unreadable=0 errors=0\n");
  EXPECT_EQ(first.status, 0);
  const Rows armed = alarm_rows();
  EXPECT_EQ(armed.size(), 4u);
  RunResult second = run({});
  // The repeat reports the same two as scheduled although their rows already exist: the figure
  // counts objects handled, not rows added.
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(alarm_rows(), armed);

  // The event moved: its old due row goes, the new one comes.
  put(t, a, "home", "soon.ics", event("soon", kAlarm + 900 + 7200));
  EXPECT_EQ(run({}).status, 0);
  EXPECT_EQ(scheduled_at(t, a, "home", "soon.ics"), kAlarm + 7200);
  // If the old due row stayed, the object would come up at both times. The move is 7,200 seconds,
  // so the new row lies exactly that far after kAlarm.
  EXPECT_EQ(rows("alarmdue").count(Keyspace::alarm_due(kAlarm, t, a, "home", "soon.ics")), 0u);
  EXPECT_EQ(rows("alarmdue").count(Keyspace::alarm_due(kAlarm + 7200, t, a, "home", "soon.ics")), 1u);
  expect_consistent_alarm_rows(2);
}

TEST_F(AlarmIndex, WalkingNothing) {
  RunResult empty = run({});
  EXPECT_EQ(empty.err, "walking 0 tenant(s)\n");
  EXPECT_EQ(empty.out, "accounts=0 collections=0 objects=0 scheduled=0 unreadable=0 errors=0\n");
  EXPECT_EQ(empty.status, 0);
  // A tenant given by id is walked as it stands, without a check that it exists: it counts as one
  // tenant, has no accounts, and the run succeeds.
  RunResult unknown = run({"--tenant", "no-such-tenant"});
  EXPECT_EQ(unknown.err, "walking 1 tenant(s)\n");
  EXPECT_EQ(unknown.out, empty.out);
  EXPECT_EQ(unknown.status, 0);
}

// The usage text promises a failing status when anything could not be read.
TEST_F(AlarmIndex, AnUnreadableObjectAloneFailsTheRun) {
  const std::string t = tenant("t");
  // The bytes FF and FE occur nowhere in valid UTF-8. With errors=0 the unreadable count is the
  // only reason left for status 1.
  put(t, account(t, "carol"), "home", "bytes.ics", event("b", kNow + 3600, "EMAIL", 15, "X-B:\xFF\xFE\r\n"));
  RunResult r = run({});
  EXPECT_EQ(r.err, "walking 1 tenant(s)\n");
  EXPECT_EQ(r.out, "accounts=1 collections=1 objects=1 scheduled=0 unreadable=1 errors=0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(alarm_rows().empty());
}

TEST_F(AlarmIndex, AnUndecodableTenantRecordIsAnError) {
  const std::string t = tenant("good");
  put(t, account(t, "bob"), "home", "e.ics", event("e", kNow + 3600));
  // The broken record is reported before the walk and left out of the tenant count, yet it raises
  // errors to 1. The good tenant is still armed, so one bad record does not stop the rest.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(Keyspace::prov_tenant("broken-id"), "{not json"); });
  RunResult r = run({});
  EXPECT_EQ(r.err, "tenant record \"broken-id\" does not decode; skipped\nwalking 1 tenant(s)\n");
  EXPECT_EQ(r.out, "accounts=1 collections=1 objects=1 scheduled=1 unreadable=0 errors=1\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(AlarmIndex, ArgumentsAndUsage) {
  const std::string t1 = tenant("one"), t2 = tenant("two");
  put(t1, account(t1, "a"), "home", "e.ics", event("e", kNow + 3600));
  put(t2, account(t2, "b"), "home", "e.ics", event("e", kNow + 3600));
  const Rows before = rows();
  // A request for help wins wherever it stands: after other options, next to an unknown one, and
  // even in the place of --tenant's value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--tenant", t1, "-h"}, {"--dry-run", "--help", "--apply"}, {"--tenant", "-h"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(rows(), before);
  struct Case {
    std::vector<std::string> args;
    std::string err, out;
  };
  const std::string one = "accounts=1 collections=1 objects=1 scheduled=1 unreadable=0 errors=0\n";
  // Both cases are dry runs, so the snapshot taken before them can be compared again after the
  // refusals.
  const std::vector<Case> cases = {
      {{"--tenant", t1, "--dry-run"}, "walking 1 tenant(s) (dry run)\n", one},
      {{"--dry-run"}, "walking 2 tenant(s) (dry run)\n",
       "accounts=2 collections=2 objects=2 scheduled=2 unreadable=0 errors=0\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, 0);
  }
  // A repeated tenant, a tenant with no value and an option it does not
  // take are refused before the cell is read.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--tenant", t2, "--tenant", t1, "--dry-run"}, {"--tenant", "--dry-run"}, {"--dry-run", "--apply"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    // Only the end is compared, because the reason for the refusal stands in front of the usage
    // text.
    EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(rows(), before);
  RunResult all = run({});
  EXPECT_EQ(all.err, "walking 2 tenant(s)\n");
  EXPECT_EQ(all.status, 0);
  expect_consistent_alarm_rows(2);
}

TEST_F(AlarmIndex, UnopenableDatabase) {
  // Started through run_to_end because the cluster file in the environment has to be replaced,
  // which the fixture's run method does not allow.
  test_support::RunOptions o;
  o.env = env();
  o.env["FDB_CLUSTER_FILE"] = cell.cluster_file() + ".missing";
  o.stdin_data = "";
  RunResult r = test_support::run_to_end(command({}), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("fdb: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Many objects, for the runs that fail and race.
std::vector<std::tuple<std::string, std::string, std::string, std::string>> seed(AlarmIndex& f,
                                                                                 admin::provision::ProvisionRegistry& reg,
                                                                                 store::Store& st, int accounts,
                                                                                 int per_calendar) {
  // Records every object in the order it was stored. Account names and uids carry the loop numbers
  // i and k, from which the tests work out the expected time, so the two naming patterns must stay
  // as their parsing expects.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> armed;
  const std::string t = reg.create_tenant("many", "plan", "cell-1").id;
  for (int i = 0; i < accounts; ++i) {
    const std::string a = reg.create_account_full(t, "m" + std::to_string(i), "example.com", "d", "m", {}, 0).address;
    for (const char* c : {"home", "work"}) {
      st.dav_create_collection(t, a, DavKind::Calendar, c);
      for (int k = 0; k < per_calendar; ++k) {
        const std::string uid = "e" + std::to_string(k) + ".ics";
        st.dav_put_object(t, a, DavKind::Calendar, c, uid, event(uid, kNow + 3600 * (k + 1) + i * 60),
                          PutCondition::always());
        armed.emplace_back(t, a, c, uid);
      }
    }
  }
  (void)f;
  return armed;
}

TEST_F(AlarmIndex, FaultsAndTwoConcurrentRunsLeaveOneRowPairPerObject) {
  auto armed = seed(*this, registry, st, 6, 5);
  // These are FoundationDB's retryable errors. After commit_unknown_result the transaction may
  // already have been applied, so its retry can write the same rows a second time; that must not
  // leave an extra due row.
  const std::string faults = "commit_unknown_result:0.05,not_committed:0.05,too_old:0.05";
  test_support::RunOptions o;
  o.env = env(faults);
  o.stdin_data = "";
  RunResult r1, r2;
  std::thread other([&] { r2 = test_support::run_to_end(command({}), o); });
  r1 = test_support::run_to_end(command({}), o);
  // r2 is written by the other thread and may be read only after this join.
  other.join();
  for (const RunResult* r : {&r1, &r2}) {
    EXPECT_EQ(r->status, 0) << r->err;
    // Six accounts with two calendars of five objects make 60. Each run reports all of them, since
    // neither leaves out what the other has already armed.
    EXPECT_EQ(r->out, "accounts=6 collections=12 objects=60 scheduled=60 unreadable=0 errors=0\n");
  }
  expect_consistent_alarm_rows(armed.size());
  for (const auto& [t, a, c, uid] : armed) {
    const int k = std::stoi(uid.substr(1));
    const int i = std::stoi(a.substr(1, a.find('@') - 1));
    EXPECT_EQ(scheduled_at(t, a, c, uid), kNow + 3600 * (k + 1) + i * 60 - 900);
  }
}

TEST_F(AlarmIndex, KilledRunIsCompletedByARerun) {
  // Objects are scheduled many to a transaction: enough of them for three.
  const int per_calendar = static_cast<int>(3 * store::Store::kAlarmBatch / 16);
  // Eight accounts with two calendars each are the sixteen that per_calendar was divided by.
  // Changing the number of accounts means changing that divisor as well.
  auto armed = seed(*this, registry, st, 8, per_calendar);
  test_support::ChildOptions co;
  co.env = env();
  test_support::Child child(test::program_path(kProgram), {}, co);
  // Kill it once it has armed some objects, before it is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every two milliseconds, because the time between the first commit and the end of the run
  // may be short. The deadline ends the loop if nothing is ever armed, and the check for at least
  // one row then fails.
  while (rows("alarmat").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  child.kill_now();
  child.wait();
  const size_t partial = rows("alarmat").size();
  EXPECT_GE(partial, 1u);
  // Shows that the kill came in the middle: with all rows present the rerun would have nothing to
  // complete.
  EXPECT_LT(partial, armed.size()) << "the run ended before it was killed";
  // Each object the killed run reached has its whole row pair.
  expect_consistent_alarm_rows(partial);
  RunResult r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string n = std::to_string(armed.size());
  // The rerun counts every object, including those the killed run had already armed.
  EXPECT_EQ(r.out, "accounts=8 collections=16 objects=" + n + " scheduled=" + n + " unreadable=0 errors=0\n");
  expect_consistent_alarm_rows(armed.size());
  for (const auto& [t, a, c, uid] : armed) {
    const int k = std::stoi(uid.substr(1));
    const int i = std::stoi(a.substr(1, a.find('@') - 1));
    EXPECT_EQ(scheduled_at(t, a, c, uid), kNow + 3600 * (k + 1) + i * 60 - 900);
  }
}

}  // namespace
