// tolvin-dns-keys run as a program against temporary embedded cells, with DS
// answers from dnsmasq and a crafted server on loopback port 53, and ldns as
// the independent DNSSEC peer.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/dnsmasq.hpp"
#include "admin/sealed_open.hpp"
#include "dkim_oracle.hpp"
#include "ds_dns.hpp"
#include "harness.hpp"
#include "tolvin/admin/dnskeys.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("DnsKeysProgram.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
namespace dk = admin::dnskeys;
namespace ts = tolvin::test_support;

const std::string kProgram = "tolvin-dns-keys";
// SetUp writes these 64 digits to the key file and also builds master from them, so keys minted in
// the test process open in the program, and the program's keys open here.
const std::string kHex = "3c1f0e2d4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1ab";
const std::string kEllipsis = "\xE2\x80\xA6";

// The whole text is compared byte for byte with standard error. The dash is written as hex
// escapes, and such an escape swallows any hex digits that follow it, so the text after it must
// not begin with one; here a space ends it.
const std::string kUsage =
    "usage:\n"
    "  tolvin-dns-keys show --domain <name>\n"
    "  tolvin-dns-keys tick --domain <name> --master-key-file <path>\n"
    "      [--lifetime-secs <n>] [--hold-secs <n>]\n"
    "  tolvin-dns-keys roll-ksk-start  --domain <name> --master-key-file <path>\n"
    "  tolvin-dns-keys roll-ksk-switch --domain <name> [--unverified]\n"
    "  tolvin-dns-keys ds-check --domain <name> [--mark]\n"
    "\n"
    "show prints every key's role/state/tag plus the DS record for each KSK.\n"
    "tick advances the ZSK rollover by at most ONE step under the given policy\n"
    "(defaults: 90-day lifetime, 7200s hold). The hold windows exist because\n"
    "caches must see a key before it signs and after it stops; shrinking them\n"
    "outside a drill is how a zone goes dark.\n"
    "\n"
    "The KSK rolls by DOUBLE-DS, and the DS lives at the PARENT \xE2\x80\x94 somewhere this\n"
    "service cannot write. roll-ksk-start mints the incoming key and prints the\n"
    "DS to hand to the registrar; ds-check asks live DNS whether it appeared\n"
    "(--mark records what it finds); roll-ksk-switch swaps the keys and REFUSES\n"
    "until the new DS is verified, unless --unverified is spelled out for a zone\n"
    "whose parent holds no DS at all.\n"
    "\n"
    "ds-check asks the resolver TOLVIN_DNS_PROBE_RESOLVER names (IP addresses,\n"
    "port 53), else the system's, and trusts its answer.\n";

// getline yields no extra empty line for a final newline, so the count equals the number of
// newline-ended lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The words of a text, blanks and tabs squeezed.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Gives each test a cell, a folder and a key file, and adds a master key inside the test process.
// Tests can thus place minted keys straight into the store, let the program act on them, and
// decode the resulting record with the same library code.
class DnsKeysProgram : public ::testing::Test {
 protected:
  EmbeddedCell cell;
  // Must stay after cell, from which it is opened: construction follows declaration order and
  // destruction reverses it.
  fdb::Database db = cell.open();
  test::TempDir dir;
  std::string key_path = dir / "master.key";
  // Optional because it is filled in SetUp and not at construction; minting helpers dereference
  // it, so they can run only after SetUp.
  std::optional<admin::MasterKey> master;

  void SetUp() override {
    test::write_file(key_path, kHex + "\n");
    chmod(key_path.c_str(), 0600);
    master.emplace(admin::MasterKey::from_hex(kHex));
  }

  // Goes through the registry, so the index record has the form the program expects. Odd or broken
  // index records are written with put.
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
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  // Dereferences the stored value without a check, so the zone must already have a key record.
  dk::KeyRecord record(const std::string& tenant, const std::string& zone) {
    return dk::decode_record(*get(Keyspace::dns_key(tenant, zone)));
  }
  // Overwrites the record without any check on key states, which lets a test store an out-of-shape
  // one and see it refused.
  void store(const std::string& tenant, const std::string& zone, const dk::KeyRecord& r) {
    put(Keyspace::dns_key(tenant, zone), dk::encode_record(r));
  }
  // A zone whose record holds a minted active ZSK (and KSK, when asked).
  void zone_with_keys(const std::string& tenant, const std::string& zone, bool with_ksk, uint64_t created = 1000) {
    domain(zone, tenant);
    dk::KeyRecord r;
    // The KSK goes in first, so with_ksk gives keys[0] as the KSK and keys[1] as the ZSK, an order
    // many tests index by. Without it the ZSK is keys[0].
    if (with_ksk) {
      r.keys.push_back(dk::mint_key(*master, tenant, zone, "ksk", created));
      // A KSK comes out of mint_key as "staged", so the state has to be set by hand to make it the
      // signing one.
      r.keys.back().state = "active";
    }
    r.keys.push_back(dk::mint_key(*master, tenant, zone, "zsk", created));
    r.keys.back().state = "active";
    store(tenant, zone, r);
  }
  // Extra settings are applied last and so replace the cell's own on a shared name. The fault and
  // resolver settings come in this way.
  RunResult run(const std::vector<std::string>& args, EnvChanges extra = {}) {
    EnvChanges env = cell.env();
    for (auto& [k, v] : extra) env[k] = v;
    return test::run(kProgram, args, env);
  }
  // Runs with the clock frozen at a Unix time, so that a hold or lifetime can be tested one second
  // before its end and exactly at it.
  RunResult run_at(uint64_t when, const std::vector<std::string>& args) { return run(args, test::frozen_clock(when)); }
  // Serves the subcommands that take a key file. The others reject options that are not their own,
  // so they cannot use it.
  std::vector<std::string> keyed(const std::string& sub, const std::string& zone) {
    return {sub, "--domain", zone, "--master-key-file", key_path};
  }
  // The DS lines show prints, as "tag alg type hex" texts, in row order.
  std::vector<std::string> shown_ds(const std::string& zone) {
    RunResult r = run({"show", "--domain", zone});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    // The zone is part of the prefix, so a DS line for any other name would not be picked up.
    // Stripping it leaves the four fields, one entry per KSK in record order, which is why the
    // staged key's DS is entry 1 after a roll has started.
    const std::string lead = "      DS for the parent/registrar: " + zone + ". IN DS ";
    for (const auto& l : lines_of(r.out))
      if (l.rfind(lead, 0) == 0) out.push_back(l.substr(lead.size()));
    return out;
  }
};

// "tag alg type hex" as DS record data in hex.
std::string ds_rdata_hex(const std::string& presentation) {
  auto w = words(presentation);
  // EXPECT records the failure but does not leave the function, and ASSERT cannot be used where a
  // value is returned, so the next line returns before the words are indexed.
  EXPECT_EQ(w.size(), 4u) << presentation;
  if (w.size() != 4) return "";
  const unsigned tag = std::stoul(w[0]);
  std::string wire;
  // The tag is sent high byte first: 55648 is 0xD960, which gives the bytes D9 and 60. One byte
  // each for algorithm and digest type follows.
  wire += static_cast<char>(tag >> 8);
  wire += static_cast<char>(tag & 0xFF);
  wire += static_cast<char>(std::stoul(w[1]));
  wire += static_cast<char>(std::stoul(w[2]));
  // The digest is already hex text, so it is appended as it stands after the 8 digits of the four
  // leading bytes.
  return core::hex(wire) + w[3];
}

// ldns-key2ds -2 of a DNSKEY: the rdata words of the DS it writes.
std::string ldns_ds(const test::TempDir& dir, const std::string& zone, const std::string& pub) {
  const std::string path = dir / "dnskey.txt";
  // 257 marks a key-signing key, 3 is the fixed DNSSEC protocol value and 13 is ECDSA P-256 with
  // SHA-256. The owner name goes in too because the DS digest covers it, so the same key gives
  // another DS under another zone.
  test::write_file(path, zone + ". 3600 IN DNSKEY 257 3 13 " + pub + "\n");
  ts::RunOptions o;
  // -n sends the record to standard output instead of a file, and -2 asks for a SHA-256 digest.
  auto r = ts::run_to_end({"ldns-key2ds", "-n", "-2", path}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  auto w = words(r.out);
  // owner ttl IN DS tag alg type digest
  EXPECT_EQ(w.size(), 8u) << r.out;
  if (w.size() != 8) return "";
  return w[4] + " " + w[5] + " " + w[6] + " " + w[7];
}

TEST_F(DnsKeysProgram, UsageAndArgumentErrors) {
  // Guards the expected text itself against an accidental edit; a deliberate change to the help
  // must update the count.
  ASSERT_EQ(lines_of(kUsage).size(), 23u);
  const std::string needs = " needs --master-key-file (it mints or may mint a key)\n";
  const std::string hold_err = "--hold-secs must be a number of seconds, got ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Besides the wording, the rows fix how options are read. A word starting with "--" is not taken
  // as a value, so "--hold-secs --mark" lacks one, whereas "-5" is taken and then rejected as a
  // number. An option at the end of the line without a value counts as not given. The bad numbers
  // are paired with a missing key file to show that numbers are judged first.
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"Show", "--domain", "a.example"}, "unknown subcommand \"Show\"\n" + kUsage},
      {{"roll-ksk", "--domain", "a.example"}, "unknown subcommand \"roll-ksk\"\n" + kUsage},
      {{"--domain", "a.example", "show"}, "unknown option \"--domain\"\n" + kUsage},
      {{"show", "--domain"}, "--domain is required\n" + kUsage},
      {{"ds-check"}, "--domain is required\n" + kUsage},
      {{"tick", "--domain", "a.example"}, "tick" + needs + kUsage},
      {{"roll-ksk-start", "--domain", "a.example", "--master-key-file"}, "roll-ksk-start" + needs + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing"},
       "master key unavailable: " + dir / "missing" + ": No such file or directory\n"},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--hold-secs", "2h"},
       hold_err + "\"2h\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--hold-secs", "-5"},
       hold_err + "\"-5\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--hold-secs", "--mark"},
       "--hold-secs needs a value\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--lifetime-secs",
        "18446744073709551616"},
       "--lifetime-secs must be a number of seconds, got \"18446744073709551616\"\n" + kUsage},
      {{"tick", "--domain", "a.example", "--master-key-file", dir / "missing", "--hold-secs", "a\tb"},
       hold_err + "\"a\\tb\"\n" + kUsage},
      // Each subcommand takes only its own options.
      {{"ds-check", "--domain", "a.example", "--lifetime-secs", "5"}, "--lifetime-secs is not an option of ds-check\n" + kUsage},
      {{"show", "--domain", "a.example", "--mark"}, "--mark is not an option of show\n" + kUsage},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A bad key file is refused with the key's reason alone.
  const std::string short_key = dir / "short.key";
  // Dropping one digit leaves 63, an odd count that cannot be hex for whole bytes. The file keeps
  // mode 0600, so its content is what gets refused.
  test::write_file(short_key, kHex.substr(1) + "\n");
  chmod(short_key.c_str(), 0600);
  // The domain is not registered, yet the error is about the key: the key file is judged before
  // the zone is looked up. As with a missing key file, no usage text follows.
  RunResult r = run({"roll-ksk-start", "--domain", "a.example", "--master-key-file", short_key});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "master key unavailable: not hex: Odd number of digits\n");
  EXPECT_FALSE(get(Keyspace::domain_index("a.example")));
}

TEST_F(DnsKeysProgram, ZoneLookups) {
  // Numbers are checked but not needed by show; a leading "+" is a number,
  // and a number option given last keeps its default.
  RunResult r = run({"show", "--domain", "Nowhere.Example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nowhere.example is not a registered domain\n");
  // Written as raw text, so the index record exists but names no tenant. This must read
  // differently from an unknown domain, because key records are stored per tenant.
  put(Keyspace::domain_index("orphan.example"), R"({"domain":"orphan.example","tenant":""})");
  r = run({"ds-check", "--domain", "orphan.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orphan.example has no tenant; nothing tenant-scoped exists for it\n");

  domain("bare.example", "t1");
  // Registered in lower case and asked for in mixed case: the name is folded before the lookup.
  r = run({"show", "--domain", "BARE.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no key record \xE2\x80\x94 keys are created on first signed serve\n");
  // A missing key record is a normal answer for show but a failure for the subcommands that change
  // keys, since they work on an existing record and do not create one.
  for (const char* sub : {"tick", "roll-ksk-start"}) {
    r = run(keyed(sub, "bare.example"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zone-key storage failed: no key record\n");
  }
  // --unverified waives the DS check and nothing else, so the missing record is still reported.
  r = run({"roll-ksk-switch", "--domain", "bare.example", "--unverified"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zone-key storage failed: no key record\n");
  EXPECT_FALSE(get(Keyspace::dns_key("t1", "bare.example")));
}

TEST_F(DnsKeysProgram, ShowColumns) {
  domain("cols.example", "t1");
  // The example key of RFC 6605, whose published tag is 55648. A tag depends on the key data and
  // not on the owner name, so it holds for this zone too and gives a reference value from outside
  // the program.
  const std::string rfc6605 = "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==";
  dk::KeyRecord rec;
  // Builds keys by hand so that each column has a known value. show takes no master key, so the
  // sealed text can be a filler that is never opened.
  auto add = [&](std::string role, std::string state, uint64_t created, std::string pub) {
    dk::StoredKey k;
    k.role = std::move(role);
    k.algorithm = 13;
    k.created = created;
    k.public_key = std::move(pub);
    k.sealed_pkcs8 = "U0VBTA==";
    k.state = std::move(state);
    rec.keys.push_back(k);
  };
  add("zsk", "", 7, "AQIDBAUGBw");  // 10 characters, shown whole
  // The 88-character public key is cut to its first 24 characters in the listing.
  add("ksk", "staged", 1700000000, rfc6605);
  // The state is 14 characters in a 10-wide column and the creation time 12 digits in an 11-wide
  // one. Both must be printed whole and push the rest of the row to the right.
  add("zsk", "published-long", 123456789012, "AQID");
  store("t1", "cols.example", rec);
  RunResult r = run({"show", "--domain", "cols.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Uses the library's own tag function, so by itself it proves little; the fixed 55648 at the end
  // of the test is what anchors it.
  auto tag = [&](size_t i) { return std::to_string(dk::stored_tag(rec.keys[i])); };
  // The size is compared first because w - s.size() is unsigned and would wrap to a huge count for
  // text longer than the column.
  auto pad = [](std::string s, size_t w) { return s.size() < w ? s + std::string(w - s.size(), ' ') : s; };
  auto rpad = [](std::string s, size_t w) { return s.size() < w ? std::string(w - s.size(), ' ') + s : s; };
  auto row = [&](const std::string& role, const std::string& state, size_t i, const std::string& created,
                 const std::string& pub) {
    // The tag alone is aligned to the right, in 6 places, and two spaces separate it from the
    // creation time. The ellipsis is added even when the key was shown whole.
    return pad(role, 5) + " " + pad(state, 10) + " " + rpad(tag(i), 6) + "  " + pad(created, 11) + " " + pub +
           kEllipsis + "\n";
  };
  // The empty state prints as "active". A DS line follows the KSK's row and no other, and its
  // expected content comes from ldns, so the digest is not checked against the code that made it.
  const std::string want = "role  state      tag     created     public\n" +
                           row("zsk", "active", 0, "7", "AQIDBAUGBw") +
                           row("ksk", "staged", 1, "1700000000", rfc6605.substr(0, 24)) +
                           "      DS for the parent/registrar: cols.example. IN DS " +
                           ldns_ds(dir, "cols.example", rfc6605) + "\n" +
                           row("zsk", "published-long", 2, "123456789012", "AQID");
  // The columns as they stand under the header.
  EXPECT_EQ(row("ksk", "staged", 1, "1700000000", "GojIhhXUN/u4v54ZQqGSnyhW"),
            "ksk   staged      55648  1700000000  GojIhhXUN/u4v54ZQqGSnyhW" + kEllipsis + "\n");
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(tag(1), "55648");
  EXPECT_EQ(r.err, "");
}

// A zone whose name has no wire form: show still lists the KSK, and says on
// standard error why there is no DS line.
TEST_F(DnsKeysProgram, ShowWithoutADsForm) {
  // A DNS label holds at most 63 bytes, so this one of 64 cannot be put into the wire form that a
  // DS digest is computed over.
  const std::string zone = std::string(64, 'l') + ".example";
  // Stored directly, so the test does not depend on the registry accepting such a name.
  put(Keyspace::domain_index(zone), R"({"domain":")" + zone + R"(","tenant":"t1"})");
  dk::KeyRecord rec;
  rec.keys.push_back(dk::mint_key(*master, "t1", zone, "ksk", 5));
  store("t1", zone, rec);
  RunResult r = run({"show", "--domain", zone});
  // The missing DS form is a note and not a failure: the status stays 0, and the header and the
  // key row still appear on standard output.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 2u) << r.out;
  // 17 characters cover the role and state columns with their separators: 5 + 1 + 10 + 1. "staged"
  // is the state mint_key left, since nothing here changed it.
  EXPECT_EQ(lines_of(r.out)[1].substr(0, 17), "ksk   staged     ");
  EXPECT_EQ(r.err, "      ds: cannot canonicalise DS records for signing\n");
}

// Twenty minted KSKs: the DS that show prints is the one ldns derives from
// the DNSKEY, and each sealed document opens to the PKCS#8 key of that point.
TEST_F(DnsKeysProgram, MintedKeysAgreeWithLdnsAndOpenssl) {
  domain("many.example", "t2");
  dk::KeyRecord rec;
  // show does not object to twenty staged KSKs, so one run yields twenty DS lines to compare.
  for (int i = 0; i < 20; ++i) rec.keys.push_back(dk::mint_key(*master, "t2", "many.example", "ksk", 100 + i));
  store("t2", "many.example", rec);
  const auto shown = shown_ds("many.example");
  // Must stop the test on a mismatch, because the loop indexes shown up to 19.
  ASSERT_EQ(shown.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const auto& k = rec.keys[i];
    EXPECT_EQ(shown[i], ldns_ds(dir, "many.example", k.public_key));
    // The associated data names tenant, zone and role, so the document opens only with the same
    // three it was minted for.
    const std::string der = admin::testing::open_sealed(kHex, admin::aad_for("t2", "many.example", "ksk"),
                                                        *dns::b64_decode(k.sealed_pkcs8));
    const std::string spki = ts::openssl({"pkey", "-inform", "DER", "-pubout", "-outform", "DER"}, der);
    // A P-256 public key in DER is 91 bytes: 26 of header, the point marker 04, and 32 each for X
    // and Y. DNSKEY carries X and Y alone, so skipping 27 bytes leaves the 64 to compare.
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(core::hex(spki.substr(27)), core::hex(*dns::b64_decode(k.public_key)));
  }
}

TEST_F(DnsKeysProgram, ZskCycleOfTicks) {
  zone_with_keys("t3", "cycle.example", true, 1000);
  // Kept so that the end of the cycle can show the key was really replaced; index 1 because the
  // KSK comes first.
  const auto first_zsk = record("t3", "cycle.example").keys[1];
  const uint64_t L = 7776000, H = 7200;
  struct Step {
    uint64_t at;
    std::string out;
  };
  // Each boundary is tried one second early and then on time. With a creation time of 1000 the
  // steps fall at 7777000, 7784200 and 7791400. The new key was created at 7777000, so its own
  // lifetime ends at 15553000, counted from its creation and not from the switch.
  const std::vector<Step> steps = {
      {1000 + L - 1, "nothing to do: active zsk within lifetime until " + std::to_string(1000 + L)},
      {1000 + L, "advanced: PrePublish"},
      {1000 + L + H - 1, "nothing to do: incoming zsk published, holding until " + std::to_string(1000 + L + H)},
      {1000 + L + H, "advanced: Switch"},
      {1000 + L + 2 * H - 1, "nothing to do: outgoing zsk retiring, holding until " + std::to_string(1000 + L + 2 * H)},
      {1000 + L + 2 * H, "advanced: Retire"},
      {1000 + 2 * L - 1, "nothing to do: active zsk within lifetime until " + std::to_string(1000 + 2 * L)},
  };
  // The order matters: each run works on the record the previous one left, and a failed run stops
  // the test.
  for (const auto& s : steps) {
    RunResult r = run_at(s.at, keyed("tick", "cycle.example"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out + "\n");
  }
  const auto rec = record("t3", "cycle.example");
  ASSERT_EQ(rec.keys.size(), 2u);
  EXPECT_EQ(rec.keys[0].role, "ksk");
  // The old ZSK is gone and the KSK kept its place in front, so index 1 is now the key minted at
  // PrePublish.
  EXPECT_NE(rec.keys[1].public_key, first_zsk.public_key);
  EXPECT_EQ(rec.keys[1].state, "active");
  EXPECT_EQ(rec.keys[1].created, 1000 + L);
  // created is the PrePublish instant and state_since the Switch instant; Retire changed neither
  // on the key that stayed.
  EXPECT_EQ(rec.keys[1].state_since, 1000 + L + H);
  // An out-of-shape record is refused and left as it is.
  dk::KeyRecord bad = rec;
  // States are matched exactly. The capital letter makes this key count as none of the three, so
  // the refusal reports zeros, although an empty state would have passed as active.
  bad.keys[1].state = "Active";
  store("t3", "cycle.example", bad);
  const std::string before = *get(Keyspace::dns_key("t3", "cycle.example"));
  RunResult r = run(keyed("tick", "cycle.example"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stored zone-key record is not readable: zsk states out of shape: 0 active, 0 published, 0 retiring\n");
  EXPECT_EQ(*get(Keyspace::dns_key("t3", "cycle.example")), before);
}

// The private key of a sealed zone key in the key file form of ldns.
void write_ldns_key(const test::TempDir& dir, const std::string& base, const std::string& zone, uint16_t flags,
                    const std::string& pub, const std::string& der) {
  // d2i_AutoPrivateKey moves the pointer it is given past what it read, so it gets this separate
  // one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  // ASSERT in a helper returns from the helper only. The calling test goes on, and would then fail
  // at signing for want of the key files.
  ASSERT_NE(pkey, nullptr);
  BIGNUM* priv = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, and the caller has to free it.
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  std::string scalar(32, '\0');
  // Pads on the left to 32 bytes. A private scalar that starts with a zero byte would otherwise
  // come out short and land in the wrong place in the buffer.
  ASSERT_EQ(BN_bn2binpad(priv, reinterpret_cast<unsigned char*>(scalar.data()), 32), 32);
  BN_clear_free(priv);
  EVP_PKEY_free(pkey);
  // The two files share a base name and differ in suffix, because ldns-signzone is given the base
  // and finds both.
  test::write_file(dir / (base + ".key"), zone + ". IN DNSKEY " + std::to_string(flags) + " 3 13 " + pub + "\n");
  test::write_file(dir / (base + ".private"), "Private-key-format: v1.2\nAlgorithm: 13 (ECDSAP256SHA256)\nPrivateKey: " +
                                                  dns::b64(scalar) + "\n");
}

// Keys minted and rolled by the program sign a zone that ldns validates
// from the DS that show printed, and from no other DS.
TEST_F(DnsKeysProgram, RolledKeysSignAZoneLdnsValidates) {
  const std::string zone = "signed.example";
  domain(zone, "t4");
  dk::KeyRecord rec;
  rec.keys.push_back(dk::mint_key(*master, "t4", zone, "zsk", 1));
  // An empty state counts as active, so the first tick has a signing key to replace.
  rec.keys.back().state = "";
  store("t4", zone, rec);
  // The program replaces the ZSK and brings in the KSK.
  for (const char* want : {"PrePublish", "Switch", "Retire"}) {
    // Zero lifetime and holds let three ticks in a row complete a whole rollover without moving
    // the clock.
    RunResult r = run({"tick", "--domain", zone, "--master-key-file", key_path, "--lifetime-secs", "0", "--hold-secs",
                       "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("advanced: ") + want + "\n");
  }
  RunResult r = run(keyed("roll-ksk-start", zone));
  ASSERT_EQ(r.status, 0) << r.err;
  // Nothing has looked up a DS for this zone, so a plain switch would be refused. The zone had no
  // KSK before, so the staged key becomes its first active one.
  r = run({"roll-ksk-switch", "--domain", zone, "--unverified"});
  ASSERT_EQ(r.status, 0) << r.err;
  rec = record("t4", zone);
  // The retired ZSK has left the record and the KSK was added at the end, hence ZSK at 0 and KSK
  // at 1.
  ASSERT_EQ(rec.keys.size(), 2u);
  const auto& zsk = rec.keys[0];
  const auto& ksk = rec.keys[1];
  ASSERT_EQ(zsk.role, "zsk");
  ASSERT_EQ(ksk.role, "ksk");
  ASSERT_EQ(ksk.state, "active");

  for (const auto* k : {&zsk, &ksk}) {
    const std::string der = admin::testing::open_sealed(kHex, admin::aad_for("t4", zone, k->role),
                                                        *dns::b64_decode(k->sealed_pkcs8));
    // The flags differ by the bit that marks a secure entry point: 257 for the KSK, 256 for the
    // ZSK. They are part of the DNSKEY data, so a wrong value would change the tag and the DS
    // digest.
    write_ldns_key(dir, "K" + k->role, zone, k->role == "ksk" ? 257 : 256, k->public_key, der);
  }
  test::write_file(dir / "zone.txt", "$ORIGIN " + zone + ".\n$TTL 3600\n"
                   "@ IN SOA ns1 hostmaster 1 7200 3600 1209600 3600\n@ IN NS ns1\nns1 IN A 192.0.2.1\n"
                   "www IN A 192.0.2.2\n@ IN MX 10 mx.example.net.\n");
  // ldns signs with the private keys taken from the sealed documents but publishes the stored
  // public halves, so the zone can validate only if the two belong together.
  ts::RunResult sign = ts::run_to_end({"ldns-signzone", "-f", dir / "zone.signed", dir / "zone.txt", dir / "Kzsk",
                                       dir / "Kksk"});
  ASSERT_EQ(sign.status, 0) << sign.err << sign.out;

  const auto shown = shown_ds(zone);
  ASSERT_EQ(shown.size(), 1u);
  // Writes the given DS as the sole trust anchor and checks the signed zone from it, so the exit
  // status tells whether that DS leads to the zone's keys.
  auto verify = [&](const std::string& ds) {
    test::write_file(dir / "anchor.ds", zone + ". IN DS " + ds + "\n");
    return ts::run_to_end({"ldns-verify-zone", "-k", dir / "anchor.ds", dir / "zone.signed"});
  };
  ts::RunResult ok = verify(shown[0]);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // One digit of the digest changed: no longer a trust anchor for the zone.
  std::string wrong = shown[0];
  // Swapping the last digit for another hex digit keeps the record well formed with the right tag,
  // so the digest alone can make validation fail.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  ts::RunResult bad = verify(wrong);
  EXPECT_NE(bad.status, 0) << bad.out;
}

// A KSK roll against the parent's DS served on loopback port 53.
TEST_F(DnsKeysProgram, KskRollChecksTheServedDs) {
  const std::string zone = "roll.example.test";
  zone_with_keys("t5", zone, true);
  // Taken before the roll, so the end of the test can show that neither remaining key is the old
  // KSK.
  const std::string old_ksk = record("t5", zone).keys[0].public_key;
  RunResult r = run(keyed("roll-ksk-start", zone));
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // regex_match requires the whole output to fit, not just a part, and the group captures the tag
  // that later messages must repeat.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("staged incoming KSK, tag (\\d+)\n"
                                                    "publish its DS at the parent \\(see `show`\\), verify with ds-check,\n"
                                                    "wait out the parent's DS TTL, THEN roll-ksk-switch\n")))
      << r.out;
  const std::string tag = m[1];
  // The staged key is appended after the active KSK and the ZSK, so it sits at index 2.
  EXPECT_EQ(tag, std::to_string(dk::stored_tag(record("t5", zone).keys[2])));
  const auto shown = shown_ds(zone);
  ASSERT_EQ(shown.size(), 2u);
  const std::string staged_ds = shown[1];
  ASSERT_EQ(words(staged_ds)[0], tag);

  // The two runs of 18 spaces are part of the program's message. The same text is expected again
  // after a DS with a wrong digest has been seen.
  const std::string refusal = "zone-key storage failed: DS for the staged KSK (tag " + tag +
                              ") is not verified at the parent;" + std::string(18, ' ') +
                              "run ds-check after publishing it, or pass --unverified for a zone" +
                              std::string(18, ' ') + "whose parent holds no DS at all\n";
  r = run({"roll-ksk-switch", "--domain", zone});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal);

  // The right tag with a wrong digest is not the staged key's DS.
  {
    std::string wrong = staged_ds;
    // Tag, algorithm and digest type stay right, so a check that looked at the tag alone would
    // wrongly accept this record.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    // The last byte comes from the process id and lies between 2 and 251, so test processes
    // running side by side are unlikely to claim the same address on port 53. The second server
    // below uses another network for the same reason.
    const std::string address = "127.0.57." + std::to_string(2 + getpid() % 250);
    // 43 is the record type number of DS, followed by the record data in hex. The server lives
    // until this block ends.
    admin::testing::Dnsmasq server(address, {"--dns-rr=" + zone + ",43," + ds_rdata_hex(wrong)});
    const EnvChanges env = {{"TOLVIN_DNS_PROBE_RESOLVER", address}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // dnsmasq may not answer yet when the first query goes out, so the lookup is repeated for up
    // to 10 seconds. A server that has died ends the wait at once.
    for (;;) {
      r = run({"ds-check", "--domain", zone, "--mark"}, env);
      if (r.status == 0 || std::chrono::steady_clock::now() > deadline) break;
      ASSERT_TRUE(server.running());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DS tags at the parent right now: [" + tag + "]\n"
                     "our active KSK tag " + words(shown[0])[0] + ": no DS at parent\n"
                     "our staged KSK tag " + tag +
                         ": a DS with this tag is at the parent, but its algorithm or digest does not match this key\n"
                         "recorded \xE2\x80\x94 the daemon's failure posture follows what ds-check found\n");
    // Even with --mark the tag is not recorded, because the served DS does not match the staged
    // key in full. The switch that follows therefore still refuses.
    EXPECT_TRUE(record("t5", zone).ds_published.empty());
    r = run({"roll-ksk-switch", "--domain", zone});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
  }
  // Both DS records served: the old one and the staged key's.
  const std::string address = "127.0.58." + std::to_string(2 + getpid() % 250);
  admin::testing::Dnsmasq server(address, {"--dns-rr=" + zone + ",43," + ds_rdata_hex(shown[0]),
                                           "--dns-rr=" + zone + ",43," + ds_rdata_hex(staged_ds)});
  const EnvChanges env = {{"TOLVIN_DNS_PROBE_RESOLVER", address}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Polls without --mark, so that waiting for the server cannot change the record before the
    // check that nothing was marked.
    r = run({"ds-check", "--domain", zone}, env);
    if (r.status == 0 || std::chrono::steady_clock::now() > deadline) break;
    ASSERT_TRUE(server.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("our staged KSK tag " + tag + ": DS PRESENT at parent\n"), std::string::npos) << r.out;
  EXPECT_TRUE(record("t5", zone).ds_published.empty());  // not without --mark
  r = run({"ds-check", "--domain", zone, "--mark"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("our active KSK tag " + words(shown[0])[0] + ": DS PRESENT at parent\n"), std::string::npos);
  // Both served records match their keys, so the old tag and the new one are marked.
  const auto marked = record("t5", zone).ds_published;
  EXPECT_EQ(marked.size(), 2u);
  EXPECT_NE(std::find(marked.begin(), marked.end(), std::stoul(tag)), marked.end());

  // Needs no --unverified now: the mark stored by the previous ds-check is what lets it through.
  r = run({"roll-ksk-switch", "--domain", zone});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "switched: KSK tag " + tag + " is now active; the OLD key is gone\n"
                   "the OLD DS can come off the parent once caches expire; ds-check shows it\n");
  const auto rec = record("t5", zone);
  ASSERT_EQ(rec.keys.size(), 2u);
  for (const auto& k : rec.keys) EXPECT_NE(k.public_key, old_ksk);
  // Switching leaves the marks as they were, so the old key's tag stays listed although the key
  // itself is gone.
  EXPECT_EQ(rec.ds_published, marked);
}

TEST_F(DnsKeysProgram, FailedLookupsMarkNothing) {
  ts::DsServer server(59);
  const EnvChanges env = {{"TOLVIN_DNS_PROBE_RESOLVER", server.address()}};
  // The first label of each zone selects how the test server fails, and the text beside it is what
  // the reported reason must contain.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"servfail", "(rcode SERVFAIL)"}, {"refused", "(rcode REFUSED)"}, {"silent", "timed out"}};
  for (const auto& [first, why] : failing) {
    const std::string zone = first + ".zone.test";
    SCOPED_TRACE(zone);
    zone_with_keys("t6", zone, true);
    dk::KeyRecord rec = record("t6", zone);
    // The tag is marked beforehand, so a failed lookup mistaken for "no DS" would show up as a
    // removed mark.
    rec.ds_published = {dk::stored_tag(rec.keys[0])};
    store("t6", zone, rec);
    const std::string before = *get(Keyspace::dns_key("t6", zone));
    RunResult r = run({"ds-check", "--domain", zone, "--mark"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("DS lookup failed (dns: ", 0), 0u) << r.err;
    // The reason must close with this phrase whatever went wrong; the loop checks the failure's
    // own text separately.
    EXPECT_NE(r.err.find("); saying nothing rather than guessing\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(*get(Keyspace::dns_key("t6", zone)), before);
  }
  // No DS at all: every KSK reads "no DS at parent", and --mark takes the tag out.
  const std::string zone = "plain.zone.test";
  zone_with_keys("t6", zone, true);
  dk::KeyRecord rec = record("t6", zone);
  const uint16_t tag = dk::stored_tag(rec.keys[0]);
  // The 3 stands for a mark that belongs to no key here. The check below expects it to survive:
  // --mark settles the tags of the zone's own KSKs and leaves others in the list.
  rec.ds_published = {3, tag};
  store("t6", zone, rec);
  RunResult r = run({"ds-check", "--domain", zone, "--mark"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DS tags at the parent right now: []\nour active KSK tag " + std::to_string(tag) +
                       ": no DS at parent\nrecorded \xE2\x80\x94 the daemon's failure posture follows what ds-check found\n");
  EXPECT_EQ(record("t6", zone).ds_published, std::vector<uint16_t>{3});

  // A record that cannot be read fails; only a missing one has nothing to compare.
  put(Keyspace::dns_key("t6", zone), R"({"v":2,"keys":[]})");
  r = run({"ds-check", "--domain", zone, "--mark"}, env);
  EXPECT_EQ(r.status, 1);
  // Version 2 is unknown for this kind of record, and the stored bytes must stay as they were,
  // even with --mark.
  EXPECT_EQ(r.err, "stored zone-key record is not readable: unknown record version 2\n");
  EXPECT_EQ(*get(Keyspace::dns_key("t6", zone)), R"({"v":2,"keys":[]})");
  // With --mark and no KSK at all, the closing line still comes.
  zone_with_keys("t6", "zsk-only.zone.test", false);
  r = run({"ds-check", "--domain", "zsk-only.zone.test", "--mark"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DS tags at the parent right now: []\n"
                   "recorded \xE2\x80\x94 the daemon's failure posture follows what ds-check found\n");
  // A registered zone without any key record is not an error. The tags are still printed, but the
  // "recorded" line is absent because there was no record to write to.
  domain("none.zone.test", "t6");
  r = run({"ds-check", "--domain", "none.zone.test", "--mark"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DS tags at the parent right now: []\n(no key record here to compare against)\n");
}

TEST_F(DnsKeysProgram, ConcurrentStartsStageOneKey) {
  zone_with_keys("t7", "race.example", true);
  auto start = [&] { return run(keyed("roll-ksk-start", "race.example")); };
  auto a = std::async(std::launch::async, start);
  // The async policy makes the two programs overlap; a deferred start would run them in turn at
  // get().
  auto b = std::async(std::launch::async, start);
  const RunResult ra = a.get(), rb = b.get();
  // A sum of 1 means that one run succeeded and the other exited with 1. Which of them wins is
  // left open.
  EXPECT_EQ(ra.status + rb.status, 1) << ra.err << rb.err;
  const RunResult& refused = ra.status == 1 ? ra : rb;
  EXPECT_EQ(refused.err, "zone-key storage failed: a KSK roll is already staged; switch or abandon it first\n");
  size_t staged = 0;
  // The comparison adds 0 or 1 per key, so this counts the staged keys; two would mean that both
  // starts had stored theirs.
  for (const auto& k : record("t7", "race.example").keys) staged += k.state == "staged";
  EXPECT_EQ(staged, 1u);
}

// Commits reported unknown half the time (landed or not): every subcommand
// prints and stores what one clean run does.
TEST_F(DnsKeysProgram, UnknownCommitResults) {
  const std::string zone = "faulty.example.test";
  zone_with_keys("t8", zone, true);
  const EnvChanges faults = {{"TOLVIN_FDB_FAULTS", "commit_unknown_result:0.5"}};
  // With zero lifetime and holds each run has exactly one step due, so a retry that took a second
  // step would show in the next run's output.
  const std::vector<std::string> tick = {"tick", "--domain", zone, "--master-key-file", key_path,
                                         "--lifetime-secs", "0", "--hold-secs", "0"};
  for (const char* want : {"PrePublish", "Switch", "Retire", "PrePublish", "Switch", "Retire"}) {
    const size_t before = record("t8", zone).keys.size();
    RunResult r = run(tick, faults);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("advanced: ") + want + "\n");
    const size_t after = record("t8", zone).keys.size();
    // Over one cycle the record goes from 2 keys to 3, stays at 3 for the switch and returns to 2.
    // A retry that minted again after a commit that had landed would break the first number.
    EXPECT_EQ(after, std::string(want) == "PrePublish" ? before + 1 : std::string(want) == "Retire" ? before - 1 : before);
  }
  ts::DsServer server(60);
  // Each round starts from the previous round's result. The old KSK leaves and the new one moves
  // to index 1 behind the ZSK, so the next staged key is again at index 2.
  for (int round = 0; round < 3; ++round) {
    RunResult r = run(keyed("roll-ksk-start", zone), faults);
    ASSERT_EQ(r.status, 0) << r.err;
    auto rec = record("t8", zone);
    ASSERT_EQ(rec.keys.size(), 3u);
    const uint16_t tag = dk::stored_tag(rec.keys[2]);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "staged incoming KSK, tag " + std::to_string(tag));
    // Serves the DS of the staged key alone; entry 1 is the staged one, since the active KSK is
    // listed before it.
    server.set(zone, {ds_rdata_hex(shown_ds(zone)[1])});
    r = run({"ds-check", "--domain", zone, "--mark"},
            {{"TOLVIN_FDB_FAULTS", "commit_unknown_result:0.5"}, {"TOLVIN_DNS_PROBE_RESOLVER", server.address()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The active key's DS is not served, so any mark it had from the round before is taken out and
    // only the staged tag remains.
    EXPECT_EQ(record("t8", zone).ds_published, std::vector<uint16_t>{tag});
    // Runs without --unverified, so it succeeds only if the mark was really stored despite the
    // unknown commit results.
    r = run({"roll-ksk-switch", "--domain", zone}, faults);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "switched: KSK tag " + std::to_string(tag) +
                                                      " is now active; the OLD key is gone");
    rec = record("t8", zone);
    ASSERT_EQ(rec.keys.size(), 2u);
    EXPECT_EQ(rec.keys[1].state, "active");
    EXPECT_EQ(dk::stored_tag(rec.keys[1]), tag);
  }
}

}  // namespace
