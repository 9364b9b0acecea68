// tolvin-dkim-rotate run as a program against temporary embedded cells, with
// chosen clock instants from faketime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/sealed_open.hpp"
#include "dkim_oracle.hpp"
#include "harness.hpp"
#include "tolvin/admin/dkimkeys.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("DkimRotateProgram.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
namespace ts = tolvin::test_support;

const std::string kProgram = "tolvin-dkim-rotate";
// The 64 hex digits that SetUp writes to the key file are also passed to open_sealed, so what the
// program seals under the file's key can be opened in the test process with the same key.
const std::string kHex = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Argument errors are compared with this text byte for byte, either alone or after a reason line,
// so a change to the program's help needs the same change here.
const std::string kUsage =
    "usage:\n"
    "  tolvin-dkim-rotate show --domain <name>\n"
    "  tolvin-dkim-rotate tick --domain <name> --master-key-file <path>\n"
    "      [--lifetime-secs <n>] [--hold-secs <n>]\n"
    "\n"
    "show   prints every selector the domain publishes and which one signs.\n"
    "tick   advances the rotation by at most ONE step (defaults: 90-day\n"
    "       lifetime, 7200s holds).\n"
    "\n"
    "The three phases exist because a receiver must be able to resolve a\n"
    "selector BEFORE it signs and AFTER it stops. Rotation therefore publishes\n"
    "the incoming key, waits a hold, switches signing, waits another hold, and\n"
    "only then drops the outgoing key.\n";

// The three UTF-8 bytes of one ellipsis character. Lengths in this file are counted in bytes, so
// it adds 3 to a line, not 1.
const std::string kEllipsis = "\xE2\x80\xA6";

// Gives each test its own embedded cell, folder and key file. The tests seed and inspect records
// through db while the program reaches the same cell through the environment from cell.env(), so a
// stored record is visible to both sides.
class DkimRotateProgram : public ::testing::Test {
 protected:
  EmbeddedCell cell;
  // Opened from cell, so it must stay declared after it: members are built in declaration order
  // and destroyed in reverse, which lets the handle go before the cell does. key_path depends on
  // dir in the same way.
  fdb::Database db = cell.open();
  test::TempDir dir;
  std::string key_path = dir / "master.key";

  void SetUp() override {
    test::write_file(key_path, kHex + "\n");
    // The program refuses a key file that group or others may read, as the 0644 case below shows,
    // so without this mode each tick with this key could fail before reaching the rotation.
    chmod(key_path.c_str(), 0600);
  }

  // Registers through the real registry, so the program finds an index record in the registry's
  // own form. Tests that need a malformed index record write the raw text with put instead.
  void domain(const std::string& name, const std::string& tenant) {
    admin::domains::DomainRegistry reg(std::make_shared<fdb::Database>(db));
    admin::domains::DomainRecord r;
    r.domain = name;
    r.tenant = tenant;
    reg.upsert(r);
  }
  void put(const std::string& key, const std::string& value) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  // An absent key comes back as an empty optional, which the "nothing was written" checks rely on.
  // Callers that dereference the result directly must have stored the key first.
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  // The extra settings are applied after the cell's own, so on a shared name the extra one wins.
  RunResult run(const std::vector<std::string>& args, EnvChanges extra = {}) {
    EnvChanges env = cell.env();
    for (auto& [k, v] : extra) env[k] = v;
    return test::run(kProgram, args, env);
  }
  // The program with the clock frozen at a Unix time.
  RunResult run_at(uint64_t when, const std::vector<std::string>& args) { return run(args, test::frozen_clock(when)); }
  // Names no lifetime or hold, so the program's defaults of 7776000 and 7200 seconds apply. Tests
  // that need other values spell out the whole argument list.
  std::vector<std::string> tick(const std::string& d) {
    return {"tick", "--domain", d, "--master-key-file", key_path};
  }
};

// Builds one expected selector line. A short selector is padded to 8 characters and a longer one
// is kept whole; the record text is cut at 48 characters, and the ellipsis follows even when
// nothing was cut. "v=DKIM1; k=rsa; p=" takes 18 of the 48, leaving 30 for the key.
std::string line_for(const std::string& selector, const std::string& txt) {
  std::string s = selector;
  if (s.size() < 8) s.append(8 - s.size(), ' ');
  return "  " + s + " " + txt.substr(0, 48) + kEllipsis + "\n";
}

// Field order and the lack of spaces matter, because the results are compared with the stored
// bytes and not as parsed JSON. Nothing is escaped, so the arguments must hold no quotes or
// backslashes.
std::string key_json(const std::string& sel, uint64_t created, const std::string& state, uint64_t since,
                     const std::string& spki, const std::string& sealed) {
  return R"({"selector":")" + sel + R"(","algorithm":"rsa-sha256","created":)" + std::to_string(created) +
         R"(,"state":")" + state + R"(","state_since":)" + std::to_string(since) + R"(,"public_spki":")" + spki +
         R"(","sealed_pkcs8_pem":")" + sealed + R"("})";
}

TEST_F(DkimRotateProgram, UsageAndArgumentErrors) {
  // Pins the expected text itself, so an accidental edit of the constant stops the test before the
  // cases run. A deliberate change to the help must update this byte count.
  ASSERT_EQ(kUsage.size(), 583u);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string lifetime_err = "--lifetime-secs must be a number of seconds, got ";
  // The rows also fix which error wins. The first word is judged as the subcommand, so a leading
  // "--domain" is an unknown option; an option that ends the line without a value reads as not
  // given; and a bad number is reported ahead of a missing key file. Key file failures come
  // without the usage text. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number
  // can hold.
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"Show", "--domain", "a.example"}, "unknown subcommand \"Show\"\n" + kUsage},
      {{"tick2", "--domain", "a.example"}, "unknown subcommand \"tick2\"\n" + kUsage},
      {{"--domain", "a.example", "show"}, "unknown option \"--domain\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file="},
       "--master-key-file must name a file or folder, got \"\"\n" + kUsage},
      {{"show", "--domain"}, "--domain is required\n" + kUsage},
      {{"show"}, "--domain is required\n" + kUsage},
      {{"tick", "--domain", "a.example"}, "tick needs --master-key-file (it may mint a key)\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file"}, "tick needs --master-key-file (it may mint a key)\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing"},
       "master key unavailable: " + dir / "missing" + ": No such file or directory\n"},
      // Numbers are read before the key file is looked at.
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--hold-secs", "2h"},
       "--hold-secs must be a number of seconds, got \"2h\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--lifetime-secs", "-60"},
       lifetime_err + "\"-60\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--lifetime-secs", "1e3"},
       lifetime_err + "\"1e3\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--lifetime-secs", ""},
       lifetime_err + "\"\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--lifetime-secs",
        "18446744073709551616"},
       lifetime_err + "\"18446744073709551616\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--lifetime-secs", "x\n\"y"},
       lifetime_err + "\"x\\n\\\"y\"\n" + kUsage},
      // The rotation settings belong to tick; show takes none of them.
      {{"show", "--domain", "a.example", "--hold-secs", "5"}, "--hold-secs is not an option of show\n" + kUsage},
      {{"show", "--domain", "a.example", "--domain", "b.example"}, "--domain is given more than once\n" + kUsage},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    // The expected message labels a failure, since the loop gives no other hint of which row it
    // was in.
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A key file others can read is refused the same way.
  std::string open_key = dir / "open.key";
  // The content is the same valid key, so the mode alone can cause the refusal.
  test::write_file(open_key, kHex + "\n");
  chmod(open_key.c_str(), 0644);
  RunResult r = run({"tick", "--domain", "a.example", "--master-key-file", open_key});
  EXPECT_EQ(r.status, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test; whatever the
  // message says after the phrase is left open.
  EXPECT_EQ(r.err.rfind("master key unavailable: " + open_key + ": group or others may read it", 0), 0u) << r.err;
  // Nothing was written to the cell by any of these.
  EXPECT_FALSE(get(Keyspace::domain_index("a.example")));
}

TEST_F(DkimRotateProgram, NumbersAndDomainLookups) {
  // The name is lower-cased before it is looked up and reported, so the message shows
  // "nowhere.example". The mixed-case lookup further down depends on the same folding.
  RunResult r = run({"show", "--domain", "Nowhere.Example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nowhere.example is not a domain this platform knows\n");
  put(Keyspace::domain_index("orphan.example"), R"({"domain":"orphan.example","tenant":""})");
  r = run({"show", "--domain", "orphan.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orphan.example has no tenant; nothing tenant-scoped exists for it\n");
  // An index record that does not parse gives the same answer as one that does not exist, not a
  // separate read error.
  put(Keyspace::domain_index("broken.example"), "{not json");
  r = run({"show", "--domain", "broken.example"});
  EXPECT_EQ(r.err, "broken.example is not a domain this platform knows\n");

  domain("mixed.example", "t9");
  r = run({"show", "--domain", "MiXeD.Example"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mixed.example: no DKIM key minted yet\n");
  // With no key record a tick succeeds without doing anything: it rotates existing keys and does
  // not mint the first one, which the final check confirms by finding the record still absent.
  r = run(tick("mixed.example"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no step: no dkim key yet\nmixed.example: no DKIM key minted yet\n");
  EXPECT_FALSE(get(Keyspace::dkim_key("t9", "mixed.example")));
}

TEST_F(DkimRotateProgram, ShowListsEveryKeyInRecordOrder) {
  domain("list.example", "t1");
  // 63 characters, so the record text is 18 + 63 = 81 long and gets cut at 48. The output shows 30
  // of the A's and never reaches "xyz".
  const std::string spki = std::string(60, 'A') + "xyz";
  put(Keyspace::dkim_key("t1", "list.example"),
      "{\"v\":2,\"keys\":[" + key_json("qm1", 1, "retiring", 5, spki, "S") + "," + key_json("qm2", 2, "active", 5, "B" + spki, "S") +
          "," + key_json("a-long-selector", 3, "published", 5, "C", "S") + "]}");
  RunResult r = run({"show", "--domain", "list.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string txt = "v=DKIM1; k=rsa; p=";
  // The last line is spelled out instead of built by line_for, so the 15-character selector is
  // checked for being neither padded nor cut without leaning on the helper.
  EXPECT_EQ(r.out, "list.example: 3 selector(s) published\n" + line_for("qm1", txt + spki) +
                       line_for("qm2", txt + "B" + spki) + "  a-long-selector " + txt + "C" + kEllipsis + "\n");
  // Each short-selector line is 2 + 8 + 1 + 48 characters and the ellipsis.
  EXPECT_EQ(line_for("qm1", txt + spki).size(), 2u + 8 + 1 + 48 + 3 + 1);
}

TEST_F(DkimRotateProgram, RefusalsAndNothingDue) {
  domain("shape.example", "t1");
  // The second key has an empty state, which counts as active. That is why the refusal reports 2
  // active keys although only one says so.
  put(Keyspace::dkim_key("t1", "shape.example"),
      "{\"v\":2,\"keys\":[" + key_json("a", 1, "active", 0, "P", "S") + "," + key_json("b", 1, "", 0, "P", "S") + "]}");
  RunResult r = run(tick("shape.example"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "rotation refused: stored zone-key record is not readable: dkim key states out of shape: 2 active, 0 "
            "published, 0 retiring\n");
  // show lists the same record without complaint: the rule on how many keys may be in each state
  // is applied by tick.
  r = run({"show", "--domain", "shape.example"});
  EXPECT_EQ(r.status, 0);

  // A record with an empty key list is an error even for show, unlike an absent record, which
  // reads as "no DKIM key minted yet".
  put(Keyspace::dkim_key("t1", "shape.example"), R"({"v":2,"keys":[]})");
  r = run({"show", "--domain", "shape.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "could not read the key record: stored zone-key record is not readable: v2 record holds no keys\n");

  domain("fresh.example", "t1");
  // The creation time lies decades ahead, so a tick on the real clock finds the key within its
  // lifetime: 4000000000 + 7776000 = 4007776000.
  const std::string rec = "{\"v\":2,\"keys\":[" + key_json("qm1", 4000000000, "active", 0, "PUB", "S") + "]}";
  put(Keyspace::dkim_key("t1", "fresh.example"), rec);
  r = run(tick("fresh.example"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no step: selector qm1 within lifetime until 4007776000\nfresh.example: 1 selector(s) published\n" +
                       line_for("qm1", "v=DKIM1; k=rsa; p=PUB"));
  EXPECT_EQ(get(Keyspace::dkim_key("t1", "fresh.example")), rec);
}

TEST_F(DkimRotateProgram, AVersionOneRecordRotatesToVersionTwoAtChosenInstants) {
  domain("rot.example", "t1");
  const std::string key = Keyspace::dkim_key("t1", "rot.example");
  const uint64_t c = 1800000000;
  // A version 1 record holds a single key in flat form, with neither a state nor a state_since.
  put(key, R"({"v":1,"selector":"qm1","created":1800000000,"public_spki":"P1","sealed_pkcs8_pem":"S1"})");
  // 90 days are 7776000 seconds, so the key falls due at 1807776000. The ticks one second before
  // and exactly at this instant show that the bound is inclusive.
  const uint64_t due = c + 7776000;

  RunResult r = run_at(due - 1, tick("rot.example"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no step: selector qm1 within lifetime until " + std::to_string(due) +
                       "\nrot.example: 1 selector(s) published\n" + line_for("qm1", "v=DKIM1; k=rsa; p=P1"));

  r = run_at(due, tick("rot.example"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The minted key differs on each run, so its public and sealed halves are read back and fed into
  // the expected record; everything else in that record is predicted.
  auto doc = nlohmann::json::parse(*get(key));
  const std::string spki = doc["keys"][1]["public_spki"], sealed = doc["keys"][1]["sealed_pkcs8_pem"];
  // On the rewrite to version 2, the old key becomes active with its creation time as state_since.
  const std::string k1_active = key_json("qm1", c, "active", c, "P1", "S1");
  EXPECT_EQ(*get(key), "{\"v\":2,\"keys\":[" + k1_active + "," + key_json("qm2", due, "published", due, spki, sealed) + "]}");
  const std::string txt2 = "v=DKIM1; k=rsa; p=" + spki;
  EXPECT_EQ(r.out, "stepped: PrePublish\nrot.example: 2 selector(s) published\n" +
                       line_for("qm1", "v=DKIM1; k=rsa; p=P1") + line_for("qm2", txt2));
  // The new key opens only for its own place, and its public half is the stored one.
  const std::string pem =
      admin::testing::open_sealed(kHex, admin::dkimkeys::dkim_aad("t1", "rot.example", "qm2"), *dns::b64_decode(sealed));
  // The selector is part of the associated data, so the same sealed bytes must fail to open under
  // the name of the other key.
  EXPECT_THROW(admin::testing::open_sealed(kHex, admin::dkimkeys::dkim_aad("t1", "rot.example", "qm1"),
                                           *dns::b64_decode(sealed)),
               admin::KeyError);
  test::write_file(dir / "k.pem", pem);
  // The inner call derives the public key in DER and the outer one encodes it as base64 without
  // line breaks, which is the form public_spki is stored in.
  EXPECT_EQ(ts::openssl({"base64", "-A"}, ts::openssl({"pkey", "-in", dir / "k.pem", "-pubout", "-outform", "DER"})), spki);

  // The first hold runs from the new key's state_since, so one second short of 7200 it must still
  // wait. Only the first output line is compared, as the selector listing follows it.
  r = run_at(due + 7199, tick("rot.example"));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "no step: incoming selector qm2 published, holding until " + std::to_string(due + 7200));
  const uint64_t sw = due + 7200;
  r = run_at(sw, tick("rot.example"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "stepped: Switch");
  // The switch changes both states in one write and stamps both keys with the same instant, while
  // the creation times stay. The second hold then counts from that stamp.
  EXPECT_EQ(*get(key), "{\"v\":2,\"keys\":[" + key_json("qm1", c, "retiring", sw, "P1", "S1") + "," +
                           key_json("qm2", due, "active", sw, spki, sealed) + "]}");
  r = run_at(sw + 7199, tick("rot.example"));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "no step: outgoing selector qm1 retiring, holding until " + std::to_string(sw + 7200));
  r = run_at(sw + 7200, tick("rot.example"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stepped: Retire\nrot.example: 1 selector(s) published\n" + line_for("qm2", txt2));
  // Retiring removes the outgoing key and leaves the remaining one untouched, including its
  // state_since from the switch.
  EXPECT_EQ(*get(key), "{\"v\":2,\"keys\":[" + key_json("qm2", due, "active", sw, spki, sealed) + "]}");
  // The next key is due from the new key's creation, not from its switch.
  r = run_at(due + 7776000 - 1, tick("rot.example"));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "no step: selector qm2 within lifetime until " + std::to_string(due + 7776000));
}

TEST_F(DkimRotateProgram, ConcurrentTicksStoreOnePrePublish) {
  domain("race.example", "t1");
  const std::string key = Keyspace::dkim_key("t1", "race.example");
  // Created at second 1, the key is long past its lifetime, so both ticks start out with a
  // PrePublish due.
  put(key, "{\"v\":2,\"keys\":[" + key_json("qm1", 1, "active", 0, "P", "S") + "]}");
  // The async policy forces a thread for each run. A deferred one would start only at get(), and
  // the two programs would run one after the other.
  auto a = std::async(std::launch::async, [&] { return run(tick("race.example")); });
  auto b = std::async(std::launch::async, [&] { return run(tick("race.example")); });
  RunResult ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  // Either run may win, so the matches are added up. The loser still exits with 0: once the new
  // key is stored, the default hold leaves nothing due, so it cannot go on to Switch.
  int stepped = (ra.out.rfind("stepped: PrePublish\n", 0) == 0) + (rb.out.rfind("stepped: PrePublish\n", 0) == 0);
  EXPECT_EQ(stepped, 1) << ra.out << rb.out;
  auto doc = nlohmann::json::parse(*get(key));
  EXPECT_EQ(doc["keys"].size(), 2u);
}

TEST_F(DkimRotateProgram, UnknownCommitResultsReportTheStepStored) {
  domain("faulty.example", "t1");
  const std::string key = Keyspace::dkim_key("t1", "faulty.example");
  put(key, "{\"v\":2,\"keys\":[" + key_json("qm1", 1, "active", 0, "P", "S") + "]}");
  // An unknown commit result means that the transaction may or may not have landed, so a retry has
  // to recognise a step it already stored instead of taking another.
  const EnvChanges faults = {{"TOLVIN_FDB_FAULTS", "commit_unknown_result:0.5"}};
  // Zero lifetime and zero holds make some step due at every tick, so each run should take exactly
  // one step.
  const std::vector<std::string> args = {"tick",       "--domain",          "faulty.example", "--master-key-file",
                                         key_path,     "--lifetime-secs",   "0",              "--hold-secs",
                                         "0"};
  // Two full rotations. A retry that advanced twice would report the wrong step here or spoil the
  // next one, and a second mint would show in the key count.
  for (const char* want : {"PrePublish", "Switch", "Retire", "PrePublish", "Switch", "Retire"}) {
    const std::string before = *get(key);
    RunResult r = run(args, faults);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("stepped: ") + want);
    auto doc = nlohmann::json::parse(*get(key));
    const size_t before_keys = nlohmann::json::parse(before)["keys"].size();
    if (std::string(want) == "PrePublish") {
      EXPECT_EQ(doc["keys"].size(), before_keys + 1);
    }
    if (std::string(want) == "Retire") {
      EXPECT_EQ(doc["keys"].size(), 1u);
    }
  }
  auto doc = nlohmann::json::parse(*get(key));
  // Each PrePublish takes the next number, so qm1 gives way to qm2 and then qm3. A skipped number
  // would mean that a retry had minted an extra key.
  EXPECT_EQ(doc["keys"][0]["selector"], "qm3");
}

}  // namespace
