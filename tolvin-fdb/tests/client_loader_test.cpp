// The client library loader, the network guard and the default cluster file
// search, each run in a child process: the library is looked for once per
// process, and LD_LIBRARY_PATH chooses which test double it finds.
#include <gtest/gtest.h>

#include <string>

#include "client_support.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

using client_testing::EnvChanges;
using client_testing::exists;
using client_testing::run_probe;
using client_testing::stub_dir;
using client_testing::TempDir;
using client_testing::write_file;

constexpr const char* kFdbClusterFile = "test:Abc123@127.0.0.1:4500\n";

// A sandbox for a child: its own home and data folder, no cluster file variable.
struct Sandbox {
  TempDir root;
  std::string no_library = root / "no-library";
  EnvChanges env() const {
    return {{"HOME", root / "home"},
            {"TOLVIN_DATA_DIR", root / "data"},
            {"FDB_CLUSTER_FILE", std::nullopt},
            {"TOLVIN_FDB_FAULTS", std::nullopt}};
  }
  Sandbox() { std::filesystem::create_directories(no_library); }
  bool any_cell() const { return exists(root / "data/cell") || exists(root / "home/.local"); }
};

std::string error_line(const std::string& text) {
  // How every program prints a plain error: quoted after "Error: ".
  std::string q = "\"";
  for (char c : text) q += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return "Error: " + q + "\"\n";
}

std::optional<std::string> read_key(const std::string& dir, const std::string& key) {
  Database db = Database::open_embedded(dir);
  return read(db, [&](Transaction& tx) { return tx.get(key).get(); });
}

// Cases that need a machine without the FoundationDB client library.
#define REQUIRE_NO_CLIENT_LIBRARY()                                           \
  if (Network::client_available())                                            \
  GTEST_SKIP() << "a FoundationDB client library is installed on this machine"

TEST(ClientLoader, MissingLibraryNetworkDoesNothing) {
  REQUIRE_NO_CLIENT_LIBRARY();
  Sandbox s;
  auto r = run_probe({"network"}, s.no_library, s.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "client_available=0\n");
  EXPECT_EQ(r.err, "");
}

TEST(ClientLoader, MissingLibraryRefusesAFoundationDbClusterFile) {
  REQUIRE_NO_CLIENT_LIBRARY();
  Sandbox s;
  std::string cluster = s.root / "prod.cluster";
  write_file(cluster, kFdbClusterFile);
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, EnvChanges>>{
           {{"open", cluster, "k", "v"}, s.env()},
           {{"open", "-", "k", "v"}, [&] {
              auto e = s.env();
              e["FDB_CLUSTER_FILE"] = cluster;
              return e;
            }()}}) {
    auto r = run_probe(args, s.no_library, env, s.root.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_line("The FoundationDB client library (libfdb_c.so) is not installed, and "
                                "the cluster file " + cluster + " names a FoundationDB cluster"));
  }
  EXPECT_FALSE(s.any_cell()) << "an embedded cell was opened instead";
}

TEST(ClientLoader, MissingClusterFileNamedByTheVariable) {
  REQUIRE_NO_CLIENT_LIBRARY();
  Sandbox s;
  auto env = s.env();
  env["FDB_CLUSTER_FILE"] = s.root / "nowhere.cluster";
  auto r = run_probe({"open", "-", "k", "v"}, s.no_library, env, s.root.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("Cannot read the cluster file " + (s.root / "nowhere.cluster") +
                              " (named by FDB_CLUSTER_FILE): No such file or directory"));
  EXPECT_FALSE(s.any_cell());
}

TEST(ClientLoader, OlderLibraryStopsWithItsHighestVersion) {
  Sandbox s;
  auto r = run_probe({"network"}, stub_dir("old_client"), s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "the program went on after the version check";
  EXPECT_EQ(r.err, error_line("The installed FoundationDB client library (" + stub_dir("old_client") +
                              "/libfdb_c.so) supports API versions up to 710, and tolvin needs API "
                              "version 730 (FoundationDB 7.3 or later)"));
}

TEST(ClientLoader, OlderLibraryStillOpensEmbeddedCells) {
  Sandbox s;
  std::string cluster = s.root / "fdb.cluster";
  write_file(cluster, "embedded:cell\n");
  std::filesystem::create_directories(s.root / "cell");
  auto r = run_probe({"open-no-network", cluster, "k", "old"}, stub_dir("old_client"), s.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.values()["backend"], "embedded");
  EXPECT_EQ(r.values()["read"], "old");
}

TEST(ClientLoader, IncompleteLibraryIsRefusedByName) {
  Sandbox s;
  auto r = run_probe({"network"}, stub_dir("partial_client"), s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, error_line("The FoundationDB client library " + stub_dir("partial_client") +
                              "/libfdb_c.so does not export fdb_select_api_version_impl, which "
                              "tolvin needs"));
}

TEST(ClientLoader, OneNetworkGuardPerProcess) {
  Sandbox s;
  struct Case {
    const char* command;
    std::string library;
    const char* expected;
  };
  const Case cases[] = {
      {"second-network", s.no_library, "refused: tolvin::fdb::Network: a second network guard in one process"},
      {"second-network", stub_dir("fake_client"),
       "refused: tolvin::fdb::Network: a second network guard in one process"},
      {"restart-network", stub_dir("fake_client"),
       "refused: tolvin::fdb::Network: the client network cannot be started twice"},
      {"restart-network", s.no_library, "started"},
  };
  for (const Case& c : cases) {
    if (c.library == s.no_library && Network::client_available()) continue;
    auto r = run_probe({c.command}, c.library, s.env());
    EXPECT_EQ(r.status, 0) << c.command << " " << c.library << ": " << r.err;
    EXPECT_EQ(r.values()["second"], c.expected) << c.command << " " << c.library;
  }
}

TEST(ClientLoader, FoundationDbClusterFileNeedsARunningNetwork) {
  Sandbox s;
  std::string cluster = s.root / "fdb.cluster";
  write_file(cluster, kFdbClusterFile);
  auto r = run_probe({"open-no-network", cluster}, stub_dir("fake_client"), s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("The FoundationDB client network is not running: start a "
                              "tolvin::fdb::Network guard before opening the cluster file " +
                              cluster));
}

// The client's default search, in a child whose working folder is `cwd`.
TEST(ClientDefaultClusterFile, VariableNamingAnEmbeddedClusterFile) {
  Sandbox s;
  std::string cluster = s.root / "conf/cell.cluster";
  write_file(cluster, "embedded:../cells/main\n");
  std::filesystem::create_directories(s.root / "cells/main");
  // A local fdb.cluster is ignored when the variable names a file.
  write_file(s.root / "work/fdb.cluster", "embedded:" + (s.root / "wrong") + "\n");
  auto env = s.env();
  env["FDB_CLUSTER_FILE"] = cluster;
  auto r = run_probe({"open", "-", "k", "via-variable"}, s.no_library, env, s.root / "work");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.values()["backend"], "embedded");
  EXPECT_EQ(r.values()["describe"], "embedded:" + (s.root / "cells/main"));
  EXPECT_EQ(read_key(s.root / "cells/main", "k"), std::optional<std::string>("via-variable"));
  EXPECT_FALSE(exists(s.root / "wrong"));
  EXPECT_FALSE(s.any_cell());
}

TEST(ClientDefaultClusterFile, LocalFileInTheWorkingFolder) {
  if (exists("/etc/foundationdb/fdb.cluster")) GTEST_SKIP() << "/etc/foundationdb/fdb.cluster exists";
  Sandbox s;
  write_file(s.root / "work/fdb.cluster", "embedded:here\n");
  std::filesystem::create_directories(s.root / "work/here");
  auto r = run_probe({"open", "-", "k", "local"}, s.no_library, s.env(), s.root / "work");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.values()["describe"], "embedded:" + (s.root / "work/here"));
  EXPECT_EQ(read_key(s.root / "work/here", "k"), std::optional<std::string>("local"));
  EXPECT_FALSE(s.any_cell());
}

TEST(ClientDefaultClusterFile, NothingFoundOpensTheDefaultEmbeddedCell) {
  REQUIRE_NO_CLIENT_LIBRARY();
  if (exists("/etc/foundationdb/fdb.cluster")) GTEST_SKIP() << "/etc/foundationdb/fdb.cluster exists";
  Sandbox s;
  std::filesystem::create_directories(s.root / "work");
  struct Case {
    const char* name;
    EnvChanges env;
    std::string cell;
  };
  const Case cases[] = {
      {"data dir", s.env(), s.root / "data/cell"},
      {"home",
       {{"HOME", s.root / "home"},
        {"TOLVIN_DATA_DIR", std::nullopt},
        {"FDB_CLUSTER_FILE", std::nullopt},
        {"TOLVIN_FDB_FAULTS", std::nullopt}},
       s.root / "home/.local/share/tolvin/cell"},
  };
  for (const Case& c : cases) {
    auto r = run_probe({"open", "-", "k", c.name}, s.no_library, c.env, s.root / "work");
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.values()["backend"], "embedded") << c.name;
    EXPECT_EQ(r.values()["describe"], "embedded:" + c.cell) << c.name;
    EXPECT_EQ(read_key(c.cell, "k"), std::optional<std::string>(c.name));
  }
}

// An empty setting is never "the default": it names no cell, and the program
// stops before it opens or makes anything.
TEST(ClientDefaultClusterFile, AnEmptyClusterFileOrDataFolderSettingStops) {
  REQUIRE_NO_CLIENT_LIBRARY();
  if (exists("/etc/foundationdb/fdb.cluster")) GTEST_SKIP() << "/etc/foundationdb/fdb.cluster exists";
  Sandbox s;
  std::filesystem::create_directories(s.root / "work");
  const std::string home = s.root / "home";
  for (const auto& [variable, names] : std::vector<std::pair<std::string, std::string>>{
           {"FDB_CLUSTER_FILE", "a cluster file"}, {"TOLVIN_DATA_DIR", "a folder"}}) {
    EnvChanges env{{"HOME", home}, {"TOLVIN_DATA_DIR", std::nullopt}, {"FDB_CLUSTER_FILE", std::nullopt}};
    env[variable] = "";
    auto r = run_probe({"open", "-", "k", "v"}, s.no_library, env, s.root / "work");
    EXPECT_EQ(r.status, 2) << variable;
    EXPECT_EQ(r.err, "client_probe: " + variable + " must name " + names + ", got \"\"\n");
    EXPECT_FALSE(exists(home)) << variable;
  }
}

TEST(ClientDefaultClusterFile, RelativeClusterFilePathAndRelativeCell) {
  Sandbox s;
  write_file(s.root / "work/conf/fdb.cluster", "embedded:../cellR\n");
  std::filesystem::create_directories(s.root / "work/cellR");
  auto r = run_probe({"open", "conf/fdb.cluster", "k", "rel"}, s.no_library, s.env(), s.root / "work");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.values()["describe"], "embedded:" + (s.root / "work/cellR"));
  EXPECT_EQ(read_key(s.root / "work/cellR", "k"), std::optional<std::string>("rel"));
}

// The backend's mapping onto the C API, against an in-memory fake of it.
TEST(ClientBackend, EveryOperationThroughTheFakeClient) {
  Sandbox s;
  std::string cluster = s.root / "fake.cluster";
  write_file(cluster, kFdbClusterFile);
  write_file(cluster + ".refuse", kFdbClusterFile);
  auto r = run_probe({"fake", cluster}, stub_dir("fake_client"), s.env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto v = r.values();
  const std::pair<const char*, std::string> expected[] = {
      {"network_running", "1"},
      {"backend", "foundationdb"},
      {"describe", cluster},
      {"cluster_file_passed", cluster},
      {"all_ready", "1"},
      {"get_a", "av"},
      {"get_missing", "<none>"},
      {"get_binary_size", "2"},
      {"range_limit2", "b:bv,c:cv more=1"},
      {"key_after_b", "c"},
      {"key_before_c", "b"},
      {"second_get", "refused"},
      // The fake's iterator mode gives `iteration` rows a reply.
      {"iterator_pages", "a:av|b:bv,c:cv|d:dv,e:ev"},
      {"reverse_limit2", "e:ev,d:dv more=1"},
      {"exact_without_limit", "2210 fake: some error"},
      // Each key and value is 3 bytes: a split every second key.
      {"split_points", "a,c,e,f"},
      {"timeout_option", "500 len=8 value=1234"},
      {"no_conflict_option", "30 len=0"},
      {"option_missing_value", "2006 fake: invalid option value"},
      {"counter", "42"},
      {"other_mutation", "2018 fake: invalid mutation type"},
      {"attempts", "3"},
      {"retried", "3"},
      {"not_retryable", "2101 fake: transaction too large"},
      {"after_clears", "b:bv,e:ev"},
      {"after_reset", "yes"},
      {"after_cancel", "1025 fake: transaction cancelled"},
      // The wrapper's own checks: the fake never answers 2017, 2102, 2103, 2004 or 2005.
      {"get_after_commit", "2017 fake: some error"},
      {"range_after_commit", "2017 fake: some error"},
      {"set_after_commit", "2017 fake: some error"},
      {"clear_after_commit", "2017 fake: some error"},
      {"commit_after_commit", "2017 fake: some error"},
      {"get_after_reset", "v"},
      {"failed_commit", "1020 fake: not committed"},
      {"commit_again_without_on_error", "2017 fake: some error"},
      {"after_on_error", "after on_error"},
      {"key_too_large", "2102 fake: some error"},
      {"value_too_large", "2103 fake: some error"},
      {"atomic_key_too_large", "2102 fake: some error"},
      {"system_key", "2004 fake: some error"},
      {"inverted_clear", "2005 fake: some error"},
      {"largest_written", "100000"},
      {"refused_cluster", "2104 fake: connection string invalid"},
      {"live_futures", "0"},
      {"live_transactions", "0"},
      {"live_databases", "0"},
      {"network_running_after", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(v[name], value) << name;
  EXPECT_EQ(v.size(), std::size(expected)) << r.out;
}

}  // namespace
}  // namespace tolvin::fdb
