// A small program for the client tests: they run it in a child process with
// LD_LIBRARY_PATH pointing at a test double of libfdb_c.so (or at nothing),
// since the loader looks for the library once per process.
//
//   client_probe network
//   client_probe second-network | restart-network
//   client_probe open <cluster-file or "-" for the default> [key value]
//   client_probe open-no-network <cluster-file>
//   client_probe fake <cluster-file>
//
// Results are printed as name=value lines; errors end the program as in every
// tolvin program ("Error: ..." on standard error, status 1).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvin/core/program.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;

void out(const std::string& name, const std::string& value) {
  std::string line = name + "=" + value + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string backend_name(const fdb::Database& db) {
  return db.backend() == fdb::Backend::Embedded ? "embedded" : "foundationdb";
}

// Writes key = value in one transaction and reads it back in another.
void roundtrip(fdb::Database& db, const std::string& key, const std::string& value) {
  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  auto got = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  out("read", got ? *got : "<none>");
}

// A hook of the fake client library, found in the copy already loaded.
template <class Fn>
Fn* hook(const char* name) {
  void* lib = dlopen("libfdb_c.so", RTLD_NOW | RTLD_NOLOAD);
  void* sym = lib ? dlsym(lib, name) : nullptr;
  if (sym == nullptr) throw std::runtime_error(std::string("fake client hook missing: ") + name);
  return reinterpret_cast<Fn*>(sym);
}

std::string join(const std::vector<std::string>& parts, const char* sep = ",") {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

std::string keys_of(const fdb::RangeResult& r) {
  std::vector<std::string> ks;
  for (const auto& kv : r.kvs) ks.push_back(kv.key + ":" + kv.value);
  return join(ks);
}

template <class F>
void expect_error(const std::string& name, F&& f) {
  try {
    f();
    out(name, "no error");
  } catch (const fdb::Error& e) {
    out(name, std::to_string(e.code()) + " " + e.what());
  }
}

// Drives every operation of the backend against the fake client library.
int fake(const std::string& cluster_file) {
  std::optional<fdb::Network> network(std::in_place);  // loads the library
  auto live_futures = hook<int()>("fake_live_futures");
  auto live_transactions = hook<int()>("fake_live_transactions");
  auto live_databases = hook<int()>("fake_live_databases");
  auto network_running = hook<int()>("fake_network_running");
  auto fail_commits = hook<void(int, int)>("fake_fail_commits");
  {
    {
      fdb::Database db = cluster_file.empty() ? fdb::Database::open() : fdb::Database::open(cluster_file);
      out("backend", backend_name(db));
      out("describe", db.describe());
      out("cluster_file_passed", hook<const char*()>("fake_last_cluster_file")());

      fdb::run(db, [](fdb::Transaction& tx) {
        for (const char* k : {"a", "b", "c", "d", "e"}) tx.set(k, std::string(k) + "v");
        tx.set(std::string("z\0bin", 5), std::string("\0\xff", 2));
      });
      // The fake completes futures only while its network thread runs.
      out("network_running", std::to_string(network_running()));

      fdb::Transaction tx = db.create_transaction();
      // Several reads in flight before any is waited for.
      auto fa = tx.get("a");
      auto fmissing = tx.get("nothing");
      auto fbin = tx.get(std::string("z\0bin", 5), true);
      auto frange = tx.get_range("b", "e", {.limit = 2});
      auto fnext = tx.get_key(fdb::KeySelector::first_greater_than("b"));
      auto fprev = tx.get_key(fdb::KeySelector::last_less_than("c"));
      out("all_ready", fa.is_ready() && frange.is_ready() ? "1" : "0");
      out("get_a", fa.get().value_or("<none>"));
      out("get_missing", fmissing.get().value_or("<none>"));
      auto bin = fbin.get();
      out("get_binary_size", bin ? std::to_string(bin->size()) : "<none>");
      auto range = frange.get();
      out("range_limit2", keys_of(range) + " more=" + (range.more ? "1" : "0"));
      out("key_after_b", fnext.get());
      out("key_before_c", fprev.get());
      {
        auto unread = tx.get("a");  // dropped without get()
      }
      auto twice = tx.get("a");
      twice.get();
      try {
        twice.get();
        out("second_get", "allowed");
      } catch (const std::logic_error&) {
        out("second_get", "refused");
      }

      // Paging in iterator mode until the reply says nothing more follows.
      std::vector<std::string> pages;
      fdb::KeySelector begin = fdb::KeySelector::first_greater_or_equal("a");
      for (int iteration = 1;; ++iteration) {
        fdb::RangeOptions o;
        o.iteration = iteration;
        auto page = tx.get_range(begin, fdb::KeySelector::first_greater_or_equal("z"), o).get();
        pages.push_back(keys_of(page));
        if (!page.more || page.kvs.empty()) break;
        begin = fdb::KeySelector::first_greater_than(page.kvs.back().key);
      }
      out("iterator_pages", join(pages, "|"));
      fdb::RangeOptions rev;
      rev.reverse = true;
      rev.limit = 2;
      rev.mode = fdb::StreamingMode::WantAll;
      auto back = tx.get_range("a", "z", rev).get();
      out("reverse_limit2", keys_of(back) + " more=" + (back.more ? "1" : "0"));
      expect_error("exact_without_limit", [&] {
        fdb::RangeOptions o;
        o.mode = fdb::StreamingMode::Exact;
        tx.get_range("a", "z", o).get();
      });
      out("split_points", join(tx.get_range_split_points("a", "f", 6).get()));

      tx.set_timeout_ms(1234);
      out("timeout_option", std::to_string(hook<int()>("fake_last_option")()) + " len=" +
                                std::to_string(hook<int()>("fake_last_option_length")()) + " value=" +
                                std::to_string(hook<int64_t()>("fake_last_option_value")()));
      tx.set_option(fdb::TransactionOption::NextWriteNoWriteConflictRange);
      out("no_conflict_option", std::to_string(hook<int()>("fake_last_option")()) + " len=" +
                                    std::to_string(hook<int()>("fake_last_option_length")()));
      expect_error("option_missing_value", [&] { tx.set_option(fdb::TransactionOption::Timeout); });

      for (int i = 0; i < 2; ++i) fdb::run(db, [](fdb::Transaction& t) { t.atomic_add("n/counter", 21); });
      out("counter", std::to_string(fdb::read(db, [](fdb::Transaction& t) {
            return fdb::from_le64(t.get("n/counter").get().value_or(""));
          })));
      expect_error("other_mutation", [&] {
        fdb::Transaction t = db.create_transaction();
        t.atomic_op("n/counter", fdb::le64(1), fdb::MutationType::BitOr);
        t.commit();
      });

      // The retry loop: two conflicts, then success.
      fail_commits(2, fdb::code::not_committed);
      int attempts = 0;
      fdb::run(db, [&](fdb::Transaction& t) {
        ++attempts;
        t.set("r/retried", std::to_string(attempts));
      });
      out("attempts", std::to_string(attempts));
      out("retried", fdb::read(db, [](fdb::Transaction& t) { return t.get("r/retried").get(); }).value_or(""));
      fail_commits(1, fdb::code::transaction_too_large);
      expect_error("not_retryable", [&] { fdb::run(db, [](fdb::Transaction& t) { t.set("x/y", "y"); }); });

      fdb::run(db, [](fdb::Transaction& t) {
        t.clear("a");
        t.clear_range("c", "e");
      });
      out("after_clears", keys_of(fdb::read(db, [](fdb::Transaction& t) {
            return t.get_range("a", "f", {.limit = 10}).get();
          })));
      fdb::run(db, [](fdb::Transaction& t) {
        t.set("r/kept", "no");
        t.reset();
        t.set("r/kept", "yes");
      });
      out("after_reset", fdb::read(db, [](fdb::Transaction& t) { return t.get("r/kept").get(); }).value_or(""));

      fdb::Transaction c = db.create_transaction();
      c.cancel();
      expect_error("after_cancel", [&] { c.get("b").get(); });

      // A commit does not reset the transaction: further use fails at the call.
      {
        fdb::Transaction u = db.create_transaction();
        u.set("u/k", "v");
        u.commit();
        expect_error("get_after_commit", [&] { u.get("u/k").get(); });
        expect_error("range_after_commit", [&] { u.get_range("u/", "u0").get(); });
        expect_error("set_after_commit", [&] { u.set("u/k", "again"); });
        expect_error("clear_after_commit", [&] { u.clear("u/k"); });
        expect_error("commit_after_commit", [&] { u.commit(); });
        u.reset();
        out("get_after_reset", u.get("u/k").get().value_or("<none>"));
        fail_commits(1, fdb::code::not_committed);
        u.set("u/k", "lost");
        expect_error("failed_commit", [&] { u.commit(); });
        expect_error("commit_again_without_on_error", [&] { u.commit(); });
        u.on_error(fdb::Error(fdb::code::not_committed));
        u.set("u/k", "after on_error");
        u.commit();
        out("after_on_error", fdb::read(db, [](fdb::Transaction& t) { return t.get("u/k").get(); }).value_or(""));
      }
      // Bad writes fail at the write itself, as in the embedded engine.
      {
        fdb::Transaction w = db.create_transaction();
        expect_error("key_too_large", [&] { w.set(std::string(10'001, 'k'), "v"); });
        expect_error("value_too_large", [&] { w.set("w/k", std::string(100'001, 'v')); });
        expect_error("atomic_key_too_large", [&] { w.atomic_add(std::string(10'001, 'k'), 1); });
        expect_error("system_key", [&] { w.set("\xff/x", "v"); });
        expect_error("inverted_clear", [&] { w.clear_range("w/b", "w/a"); });
        w.set("w/" + std::string(9'998, 'k'), std::string(100'000, 'v'));
        w.commit();
        out("largest_written", std::to_string(fdb::read(db, [](fdb::Transaction& t) {
              return t.get("w/" + std::string(9'998, 'k')).get().value_or("").size();
            })));
      }

      expect_error("refused_cluster", [&] {
        fdb::Database::open(cluster_file + ".refuse");
      });
    }
    out("live_futures", std::to_string(live_futures()));
    out("live_transactions", std::to_string(live_transactions()));
    out("live_databases", std::to_string(live_databases()));
  }
  network.reset();
  out("network_running_after", std::to_string(network_running()));
  return 0;
}

int body(const std::vector<std::string>& args) {
  const std::string cmd = args.empty() ? "" : args[0];
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (cmd == "network") {
    fdb::Network network;
    out("client_available", fdb::Network::client_available() ? "1" : "0");
    return 0;
  }
  if (cmd == "second-network" || cmd == "restart-network") {
    std::optional<fdb::Network> first(std::in_place);
    if (cmd == "restart-network") first.reset();
    try {
      fdb::Network second;
      out("second", "started");
    } catch (const std::logic_error& e) {
      out("second", std::string("refused: ") + e.what());
    }
    return 0;
  }
  if (cmd == "open" || cmd == "open-no-network") {
    std::optional<fdb::Network> network;
    if (cmd == "open") network.emplace();
    fdb::Database db = arg(1) == "-" ? fdb::Database::open() : fdb::Database::open(arg(1));
    out("backend", backend_name(db));
    out("describe", db.describe());
    if (args.size() >= 4) roundtrip(db, arg(2), arg(3));
    return 0;
  }
  if (cmd == "fake") return fake(arg(1));
  core::usage("usage: client_probe network|second-network|restart-network|open|open-no-network|fake ...\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return core::program_main([&] { return body(args); });
}
