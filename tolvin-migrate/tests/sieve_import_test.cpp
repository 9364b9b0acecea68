// import-sieve: which scripts a source holds and which one it marks active,
// and the program against the embedded cell's registry, with python3-sievelib
// as the second opinion on which scripts parse.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/migrate/sieve_import.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SieveImport.*");

namespace tolvin::migrate {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using store::Keyspace;

std::string tool(const std::string& name) { return source_file("tolvin-migrate/tests/tools/" + name); }

// The require line matters: fileinto is an extension, and the "unrequired" script of the last test
// is refused for using it without one.
const std::string kGood = "require [\"fileinto\"];\nif header :contains \"subject\" \"[list]\" { fileinto \"Lists\"; stop; }\n";
// The block is left open, so this fails only at the parse: it is short, valid UTF-8 that a scan
// accepts, which lets one bad script sit beside good ones.
const std::string kBroken = "if true { keep;\n";

// Keeps the order of the scan, so comparing with a literal list checks the sorting too: b is
// written before a below, yet {"a", "b"} is expected.
std::vector<std::string> names(const sieve::ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.scripts) out.push_back(s.name);
  return out;
}

// Calls sieve::scan directly on small trees under one temporary directory, without the program or
// a database. Each layout has its own subdirectory (d, e, f, g, h), because a scan sees whatever
// earlier steps left in the same one.
class SieveSource : public ::testing::Test {
 protected:
  TempDir dir_{"tolvin-sieve"};
  fs::path put(const std::string& rel, const std::string& text) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    write_file(p, text);
    return p;
  }
  // The target is stored as written and resolved from the link's own directory, so "b.sieve" in
  // d/active.sieve means d/b.sieve. The target need not exist, but the link's directory must, so a
  // put into it comes first.
  void link(const std::string& target, const std::string& rel) { fs::create_symlink(target, dir_.path() / rel); }
  // Gives the error's debug text, or "scanned" when nothing was thrown, so a scan that wrongly
  // succeeds shows up as a readable mismatch. Exceptions of other types pass through and fail the
  // test.
  std::string refusal(const fs::path& p) {
    try {
      sieve::scan(p);
    } catch (const MigrateError& e) {
      return e.debug();
    }
    return "scanned";
  }
};

TEST_F(SieveSource, TheActiveScriptIsOnlyWhatTheSourceSays) {
  put("d/b.sieve", kGood);
  put("d/a.sieve", kGood);
  // The suffix is matched by case: this file is missing from the names and, like notes.txt, is not
  // reported as passed over either.
  put("d/Filters.SIEVE", kGood);
  put("d/.hidden.sieve", kGood);
  put("d/notes.txt", kGood);
  auto r = sieve::scan(dir_.path() / "d");
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.active);
  // As a symbolic link this name is a marker, not a script, so the list of names stays the same.
  // In f below the same name is a regular file and counts as a script.
  link("b.sieve", "d/active.sieve");
  r = sieve::scan(dir_.path() / "d");
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.active, "b");
  EXPECT_EQ(r.scripts[1].source_file, dir_.path() / "d/b.sieve");
  EXPECT_EQ(r.scripts[1].text, kGood);

  // Just the hidden script is reported; the marker link itself is not.
  EXPECT_EQ(r.passed_over.size(), 1u);
  EXPECT_EQ(r.passed_over[0].source_file, dir_.path() / "d/.hidden.sieve");

  // A marker whose target is not among the scripts names nothing, even
  // beside a single script: that one is not what the link names.
  put("e/y.sieve", kGood);
  put("e/z.sieve", kGood);
  // Only the last component of the target is kept: "../sieve/x.sieve" is reported below as
  // "x.sieve".
  link("../sieve/x.sieve", "e/.dovecot.sieve");
  EXPECT_FALSE(sieve::scan(dir_.path() / "e").active);
  fs::remove(dir_.path() / "e/z.sieve");
  r = sieve::scan(dir_.path() / "e");
  EXPECT_FALSE(r.active);
  EXPECT_EQ(r.link_target, "x.sieve");

  // dovecot's layout: the active script is a regular file active.sieve that
  // the link .dovecot.sieve names; a link to a script is passed over with
  // its reason.
  put("f/other.sieve", kGood);
  put("f/active.sieve", kGood);
  link("active.sieve", "f/.dovecot.sieve");
  // The name copy.sieve is no marker, so this link decides nothing about the active script, and it
  // is reported under its name without the suffix.
  link("other.sieve", "f/copy.sieve");
  r = sieve::scan(dir_.path() / "f");
  EXPECT_EQ(names(r), (std::vector<std::string>{"active", "other"}));
  EXPECT_EQ(r.active, "active");
  ASSERT_EQ(r.passed_over.size(), 1u);
  EXPECT_EQ(r.passed_over[0].name, "copy");
  EXPECT_EQ(r.passed_over[0].reason, "a symbolic link to a script is not imported; import the file it points at");

  // Two markers naming different scripts: the one listed later wins.
  put("g/p.sieve", kGood);
  put("g/q.sieve", kGood);
  link("p.sieve", "g/active");
  link("q.sieve", "g/.dovecot.sieve");
  // Directory order is unspecified and differs between file systems, so the expected winner is
  // found by walking the same unchanged directory instead of being written down.
  std::string later;
  for (const auto& e : fs::directory_iterator(dir_.path() / "g")) {
    const std::string n = e.path().filename().string();
    if (n == "active") later = "p";
    if (n == ".dovecot.sieve") later = "q";
  }
  EXPECT_EQ(sieve::scan(dir_.path() / "g").active, later);

  // A single file is the one script and the active one, whatever its name.
  r = sieve::scan(put("rules.txt", kGood));
  EXPECT_EQ(names(r), (std::vector<std::string>{"rules"}));
  EXPECT_EQ(r.active, "rules");
}

TEST_F(SieveSource, OneUnreadableScriptFailsTheWholeScan) {
  put("h/fine.sieve", kGood);
  // One byte over the limit, 1048576 + 1 = 1048577, is the smallest size refused. The good script
  // beside it does not rescue the scan.
  const fs::path big = put("h/big.sieve", std::string(sieve::kMaxScriptBytes + 1, '#'));
  EXPECT_EQ(refusal(dir_.path() / "h"),
            "Config(\"" + big.string() + " is 1048577 bytes, over the 1048576-byte limit for a sieve script\")");
  fs::remove(big);
  // Exactly at the limit is accepted. The oversized file had to be removed first, or its error
  // would still end this scan.
  put("h/max.sieve", std::string(sieve::kMaxScriptBytes, '#'));
  EXPECT_EQ(names(sieve::scan(dir_.path() / "h")), (std::vector<std::string>{"fine", "max"}));
  // Byte E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, and the line
  // feed after it cannot continue one. It stands in a sieve comment, so the encoding rule covers
  // the whole text, not just the commands.
  const fs::path latin1 = put("h/latin1.sieve", "# caf\xE9\n");
  EXPECT_EQ(refusal(dir_.path() / "h"),
            "Config(\"" + latin1.string() + " is not valid UTF-8; sieve scripts are UTF-8 by definition\")");
  EXPECT_EQ(refusal(dir_.path() / "none"),
            "Config(\"sieve source " + (dir_.path() / "none").string() + ": No such file or directory\")");
}

TEST(SieveNames, ScriptNameRule) {
  // The longest name here has 128 letters. Dots alone are allowed, as are inner spaces and
  // accented letters.
  for (std::string ok : {std::string("a"), std::string(128, 'n'), std::string("."), std::string(".."), std::string("d\xC3\xA9j\xC3\xA0 vu")})
    EXPECT_TRUE(sieve::script_name_ok(ok)) << ok;
  // One letter more, 129, is too long. C2 9F encodes the control character U+009F, so controls
  // beyond ASCII are refused too. The last entry gives its length of 2 because a plain literal
  // would end at the zero byte and leave the valid name "a".
  for (std::string bad : {std::string(), std::string(129, 'n'), std::string("x "), std::string(" x"), std::string("a/b"),
                          std::string("a\\b"), std::string("a\x7f"), std::string("a\xC2\x9F"), std::string("a\0", 2)})
    EXPECT_FALSE(sieve::script_name_ok(bad)) << bad;
}

// Runs the whole program against the fixture's registry and compares three views of one import:
// the JSON report, the lines on standard error and the rows left in the database.
class SieveImport : public Program {
 protected:
  fs::path src(const std::string& rel) { return fs::path(dir_.path()) / rel; }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(src(rel).parent_path());
    write_file(src(rel), text);
  }
  // Reads in a transaction of its own after the program has ended, so it sees what was committed.
  // An absent key gives an empty optional, which is distinct from a row holding empty text.
  std::optional<std::string> row(const std::string& key) {
    return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
};

TEST_F(SieveImport, OnlyAStoredScriptIsActivated) {
  // The account gets a mixed-case alias, while the address returned here is its own; the rows are
  // looked up by the latter.
  const std::string address = registry_.create_account_full(tenant_, "gus", "dest.example", "", "", {"Gus.Alias@dest.example"}, 0).address;
  put("s/a.sieve", kGood);
  put("s/b.sieve", kBroken);
  // Without its suffix the name is "x ", whose trailing space breaks the name rule. That costs
  // this script alone, not the whole scan.
  put("s/x .sieve", kGood);
  fs::create_symlink("b.sieve", src("s/active.sieve"));
  // The address differs from the stored alias in the case of its domain, and must still find the
  // account. The report repeats it as typed.
  auto r = run({"import-sieve", "--address", "Gus.Alias@DEST.example", "--sieve", src("s").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  auto report = nlohmann::ordered_json::parse(r.out);
  // Dumping the parsed report again must give the same bytes, which proves that standard output
  // holds the report alone. The ordered JSON type keeps the members as printed, so their order can
  // be checked next.
  EXPECT_EQ(r.out, report.dump(2) + "\n");
  std::vector<std::string> members;
  for (auto& [k, v] : report.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"account", "scripts", "stored", "failed", "active", "activeNote"}));
  EXPECT_EQ(report["account"], "Gus.Alias@DEST.example");
  ASSERT_EQ(report["scripts"].size(), 3u);
  members.clear();
  for (auto& [k, v] : report["scripts"][0].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"name", "sourceFile", "stored", "activated", "error"}));
  EXPECT_EQ(report["scripts"][0]["name"], "a");
  EXPECT_EQ(report["scripts"][0]["stored"], true);
  EXPECT_EQ(report["scripts"][1]["name"], "b");
  const std::string b_error = report["scripts"][1]["error"];
  // Only the prefix is fixed; the parser's own wording follows, and is reused below to check the
  // line on standard error.
  EXPECT_EQ(b_error.rfind("does not parse: ", 0), 0u) << b_error;
  EXPECT_EQ(report["scripts"][2]["error"], "\"x \" is not a usable script name");
  EXPECT_EQ(report["stored"], 1);
  EXPECT_EQ(report["failed"], 2);
  EXPECT_EQ(report["active"], "");
  const std::string note =
      "the source's active script \"b\" was not stored, so nothing was activated; activating another script "
      "instead would run rules this account never had";
  EXPECT_EQ(report["activeNote"], note);
  EXPECT_EQ(r.err, "  ! b (" + src("s/b.sieve").string() + "): " + b_error + "\n  ! x  (" +
                       src("s/x .sieve").string() + "): \"x \" is not a usable script name\n  note: " + note + "\n");
  // Keyed by the account's own address, lower-cased.
  EXPECT_EQ(row(Keyspace::prov_sieve_script(address, "a")), kGood);
  // A script that failed leaves no row, and without an activation there is no active row.
  EXPECT_FALSE(row(Keyspace::prov_sieve_script(address, "b")));
  EXPECT_FALSE(row(Keyspace::prov_sieve_active(address)));

  // The marker on a stored script activates it; the broken one still fails the status.
  fs::remove(src("s/active.sieve"));
  fs::create_symlink("a.sieve", src("s/active.sieve"));
  r = run({"import-sieve", "--address", address, "--sieve", src("s").string()});
  EXPECT_EQ(r.status, 1);
  report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["active"], "a");
  EXPECT_EQ(report["activeNote"], "");
  EXPECT_EQ(report["scripts"][0]["activated"], true);
  // Activation shows in two rows: this one holds the script's name, the next a copy of its text.
  // Storing the active script again must therefore update the copy as well.
  EXPECT_EQ(row(Keyspace::prov_sieve_active(address)), "a");
  EXPECT_EQ(row(Keyspace::prov_sieve(address)), kGood);

  // Re-importing the active script rewrites the active text as it stores it.
  const std::string changed = kGood + "# changed\n";
  put("one/a.sieve", changed);
  put("one/c.sieve", kGood);
  r = run({"import-sieve", "--address", address, "--sieve", src("one").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["active"], "");
  EXPECT_EQ(report["activeNote"],
            "the source did not say which script is active, so none was activated; activating a guess would silently "
            "filter this account's mail with the wrong rules");
  // A run that activates nothing leaves the earlier choice standing, while the copied text follows
  // the newly stored script.
  EXPECT_EQ(row(Keyspace::prov_sieve_active(address)), "a");
  EXPECT_EQ(row(Keyspace::prov_sieve(address)), changed);

  // An unknown account ends the run with one error instead of a failure for each script.
  r = run({"import-sieve", "--address", "nobody@dest.example", "--sieve", src("one").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Config(\"destination account does not exist: nobody@dest.example\")\n");
}

TEST_F(SieveImport, TheScriptTheLinkNamesIsActivatedAndNoneIsDroppedUnseen) {
  const std::string address = registry_.create_account_full(tenant_, "ivo", "dest.example", "", "", {}, 0).address;
  struct Case {
    std::string dir;
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    int status;
    std::vector<std::string> stored;
    std::string active;
    std::vector<std::pair<std::string, std::string>> failed;  // name, error
  };
  // The cases run in order on one account, so rows from one are still there for the next.
  // Passed-over files count as failures: "hidden" stores a, fails .b and c, and so expects status
  // 1.
  const std::vector<Case> cases = {
      {"dovecot", {{"active.sieve", kGood}, {"other.sieve", kGood}}, {{".dovecot.sieve", "active.sieve"}}, 0,
       {"active", "other"}, "active", {}},
      {"main", {{"main.sieve", kGood}, {"other.sieve", kGood}}, {{".dovecot.sieve", "main.sieve"}}, 0,
       {"main", "other"}, "main", {}},
      {"dangling", {{"only.sieve", kGood}}, {{".dovecot.sieve", "gone.sieve"}}, 0, {"only"}, "", {}},
      {"hidden", {{"a.sieve", kGood}, {".b.sieve", kGood}}, {{"c.sieve", "a.sieve"}, {"active", "a.sieve"}}, 1, {"a"},
       "a",
       {{".b", "not imported: a hidden file is not imported; rename it to import it"},
        {"c", "not imported: a symbolic link to a script is not imported; import the file it points at"}}},
  };
  for (const Case& c : cases) {
    for (const auto& [name, text] : c.files) put(c.dir + "/" + name, text);
    // The links come after the files because put creates the directory they go into.
    for (const auto& [name, target] : c.links) fs::create_symlink(target, src(c.dir + "/" + name));
    auto r = run({"import-sieve", "--address", address, "--sieve", src(c.dir).string()});
    EXPECT_EQ(r.status, c.status) << c.dir << r.err;
    auto report = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> stored;
    std::vector<std::pair<std::string, std::string>> failed;
    // Passed-over files appear in this list too, with stored false and a reason, so splitting it
    // by that flag accounts for every file the report mentions.
    for (const auto& s : report["scripts"]) {
      if (s["stored"] == true) stored.push_back(s["name"]);
      else failed.emplace_back(s["name"], s["error"]);
    }
    EXPECT_EQ(stored, c.stored) << c.dir;
    EXPECT_EQ(failed, c.failed) << c.dir;
    EXPECT_EQ(report["stored"], c.stored.size()) << c.dir;
    EXPECT_EQ(report["failed"], c.failed.size()) << c.dir;
    EXPECT_EQ(report["active"], c.active) << c.dir;
    // The dangling case alone has no active script, hence the fixed target name in the expected
    // note. The active row is not compared there, since an earlier case may have set it.
    if (c.active.empty()) {
      EXPECT_EQ(report["activeNote"], "the source's active-script link names \"gone.sieve\", which is not a script "
                                      "of the source, so nothing was activated")
          << c.dir;
    } else {
      EXPECT_EQ(row(Keyspace::prov_sieve_active(address)), c.active) << c.dir;
    }
    for (const auto& [name, error] : c.failed) EXPECT_NE(r.err.find("  ! " + name + " ("), std::string::npos) << r.err;
  }
  // The dry run lists a passed-over file and fails for it.
  auto dry = run({"import-sieve", "--dry-run", "--address", address, "--sieve", src("hidden").string()});
  EXPECT_EQ(dry.status, 1);
  EXPECT_NE(dry.out.find(".b\t" + src("hidden/.b.sieve").string() +
                         "\tNOT IMPORTED: a hidden file is not imported; rename it to import it\n"),
            std::string::npos)
      << dry.out;
}

TEST_F(SieveImport, ParseVerdictsAgreeWithSievelib) {
  // The map sorts by name, the order in which the program prints its verdicts, so line i belongs
  // to entry i. The first seven entries written here should parse and the last five should not.
  const std::map<std::string, std::string> scripts = {
      {"fileinto", kGood},
      {"envelope", "require \"envelope\";\nif envelope :all :is \"from\" \"a@b.example\" { discard; stop; }\n"},
      {"vacation", "require \"vacation\";\nvacation :days 3 :subject \"Away\" \"I am away.\";\n"},
      {"anyof", "if anyof (header :is \"x\" \"y\", not exists \"z\") { redirect \"a@b.example\"; }\n"},
      {"elsif", "if size :over 100K { discard; } elsif address :domain \"from\" \"x.example\" { keep; } else { stop; }\n"},
      {"comments", "# a comment\n/* a block\n comment */\nkeep;\n"},
      {"allof", "require [\"fileinto\", \"envelope\"];\nif allof (envelope :domain :is \"to\" \"x.example\", header :matches \"subject\" \"*sale*\") { fileinto \"Ads\"; }\n"},
      {"unrequired", "if header :contains \"subject\" \"x\" { fileinto \"X\"; }\n"},
      {"unknown", "frobnicate;\n"},
      {"unterminated", kBroken},
      {"stray_argument", "keep \"x\";\n"},
      {"unbalanced", "if true { keep; } }\n"},
  };
  for (const auto& [name, text] : scripts) put("v/" + name + ".sieve", text);
  // Neither the database nor the object store can be reached with these settings, and the address
  // below has no account: a dry run has to reach its verdicts from the files alone.
  test_support::EnvChanges down{{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}, {"TOLVIN_S3_ENDPOINT", "http://127.0.0.1:1"}};
  auto r = run({"import-sieve", "--dry-run", "--address", "nobody@x", "--sieve", src("v").string()}, "", down);
  EXPECT_EQ(r.status, 1) << r.err;
  auto lib = test_support::run_to_end({"/usr/bin/python3", tool("sieve_verdicts.py"), src("v").string()});
  ASSERT_EQ(lib.status, 0) << lib.err;
  const auto theirs = nlohmann::json::parse(lib.out);
  std::vector<std::string> lines;
  // Collects the lines that end with a line feed; an unfinished last line would be left out and
  // make the count below fail.
  for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(r.out.substr(pos, nl - pos));
  // One line for each script and a closing line about the active one, 12 + 1 = 13. The loop
  // indexes by script, so a wrong count must stop the test here.
  ASSERT_EQ(lines.size(), scripts.size() + 1);
  size_t parsed = 0;
  auto it = scripts.begin();
  for (size_t i = 0; i < scripts.size(); ++i, ++it) {
    const std::string prefix = it->first + "\t" + src("v/" + it->first + ".sieve").string() + "\t";
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    const std::string verdict = lines[i].substr(prefix.size());
    const bool ours = verdict == "parses";
    if (!ours) {
      EXPECT_EQ(verdict.rfind("DOES NOT PARSE: ", 0), 0u) << verdict;
    }
    // Compares only whether each side accepts the script; the wording of a refusal is not
    // compared.
    EXPECT_EQ(ours, theirs[it->first].get<bool>()) << it->first << ": " << verdict;
    parsed += ours;
  }
  // Agreement alone would also hold if both sides refused everything, so the number accepted is
  // fixed as well.
  EXPECT_EQ(parsed, 7u);
  EXPECT_EQ(lines.back(), "active: (the source does not say)");
}

}  // namespace
}  // namespace tolvin::migrate
