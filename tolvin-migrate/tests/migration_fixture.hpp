#pragma once
// A migration bench for the engine tests: a private dovecot as the source,
// an embedded cell with s3rver behind its store as the destination, and the
// registry holding the destination accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "child.hpp"
#include "cluster.hpp"
#include "migrate/dovecot.hpp"
#include "faults.hpp"
#include "migrate/harness.hpp"
#include "store/blob_backings.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate::testing {

// A body of exactly size bytes with CR LF line ends (as the server gives
// them back), 8-bit text and lines that look like protocol.
inline std::string body_of_size(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* tricky[] = {") z0009 OK fake\r\n", "* 3 FETCH (UID 99 BODY[] {5}\r\n", "{12}\r\n"};
  std::string s = "From: sender@example.org\r\nSubject: message " + std::to_string(seed) + "\r\n\r\n";
  while (s.size() < size) {
    if (rng() % 40 == 0) {
      s += tricky[rng() % 3];
      continue;
    }
    size_t len = 1 + rng() % 77;
    for (size_t i = 0; i < len; ++i) {
      unsigned v = rng() % 190;
      s += static_cast<char>(v < 95 ? 0x20 + v : 0x80 + (v - 95));
    }
    s += "\r\n";
  }
  s.resize(size);
  if (!s.empty() && s.back() == '\r') s.back() = 'x';
  return s;
}

// An IMAP date-time for a Unix time, in UTC.
inline std::string imap_date(int64_t t) { return format_internaldate(t); }

// One message as the destination holds it, read back through the store.
struct Stored {
  uint64_t uid = 0;
  std::string sha;
  std::set<std::string> flags;
  std::optional<int64_t> date;
  bool operator==(const Stored&) const = default;
};

// One message as the test put it into the source.
struct Expected {
  std::string sha;
  uint64_t size = 0;
  std::set<std::string> flags;
  int64_t date = 0;
};

inline const MailUser& source_user(int i) {
  static std::vector<MailUser> users = [] {
    std::vector<MailUser> u;
    for (int k = 0; k < 12; ++k) u.push_back({"mig" + std::to_string(k), "pw-mig" + std::to_string(k) + "-x"});
    return u;
  }();
  return users.at(static_cast<size_t>(i));
}

// Special-use folders beyond the standard ones: a virtual "all mail" view,
// and a flagged view that exists only once a test creates it.
inline constexpr const char* kExtraMailboxes = R"(namespace inbox {
  mailbox "All Mail" {
    special_use = \All
    auto = subscribe
  }
  mailbox Starred {
    special_use = \Flagged
  }
}
)";

class MigrationTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kInline = 2048;

  static Dovecot& server() {
    static Dovecot d(
        [] {
          std::vector<MailUser> users;
          for (int k = 0; k < 12; ++k) users.push_back(source_user(k));
          return users;
        }(),
        kExtraMailboxes);
    return d;
  }

  MigrationTest()
      : db_(test_support::test_database(dir_.path() + "/cell")),
        registry_(test_support::test_database(dir_.path() + "/cell")) {
    store_ = std::make_shared<store::Store>(db_, backing_.store());
    store_->with_inline_max(kInline);
    tenant_ = registry_.create_tenant("acme-" + std::to_string(::getpid()), "plan", "cell-1").id;
  }

  // The environment of a program run against this cell through the given
  // cluster file: the object store, the inline limit, and the test's own
  // faults with those of the fault run.
  test_support::EnvChanges program_env(const std::string& cluster_file, const std::string& faults = "") const {
    const auto& s3 = backing_.server();
    test_support::EnvChanges e{{"FDB_CLUSTER_FILE", cluster_file},
                               {"TOLVIN_S3_ENDPOINT", s3.endpoint()},
                               {"TOLVIN_S3_REGION", s3.region()},
                               {"TOLVIN_S3_BUCKET", backing_.bucket()},
                               {"TOLVIN_S3_ACCESS_KEY", s3.access_key()},
                               {"TOLVIN_S3_SECRET_KEY", s3.secret_key()},
                               {"TOLVIN_BLOB_INLINE_MAX", std::to_string(kInline)}};
    const std::string all = test_support::with_run_faults(faults);
    if (all.empty())
      e["TOLVIN_FDB_FAULTS"] = std::nullopt;
    else
      e["TOLVIN_FDB_FAULTS"] = all;
    return e;
  }

  // A destination account; returns its address.
  std::string account(const std::string& local) {
    return registry_.create_account_full(tenant_, local, "dest.example", "", "", {}, 0).address;
  }

  SourceConfig source(const MailUser& user) const {
    SourceConfig c = server().config(TlsMode::None, user);
    c.io_timeout = std::chrono::seconds(20);
    return c;
  }

  std::shared_ptr<Migrator> migrator(MigrateOptions options, ThrottleConfig throttle = unpaced()) const {
    return std::make_shared<Migrator>(std::move(options), store_, registry_, std::make_shared<Throttle>(throttle));
  }

  static ThrottleConfig unpaced() {
    ThrottleConfig t;
    t.rate = 0;
    return t;
  }

  Coords coords(const std::string& address) const {
    auto c = registry_.mailbox_coords(address);
    if (!c) throw std::runtime_error("no such account " + address);
    return {c->tenant_id, c->account};
  }

  // Every message of a destination mailbox, in UID order, read through the store.
  std::vector<Stored> stored(const std::string& address, const std::string& mailbox) const {
    Coords c = coords(address);
    std::vector<Stored> out;
    for (uint64_t uid : store_->list_uids(c.tenant, c.account, mailbox)) {
      Stored s;
      s.uid = uid;
      auto body = store_->fetch(c.tenant, c.account, mailbox, uid);
      if (body) s.sha = store::BlobId::for_bytes(*body).hex();
      auto flags = store_->get_flags(c.tenant, c.account, mailbox, uid);
      if (flags) s.flags = std::set<std::string>(flags->begin(), flags->end());
      if (auto rec = store_->message_record(c.tenant, c.account, mailbox, uid)) s.date = rec->internal_date;
      out.push_back(std::move(s));
    }
    return out;
  }

  // The destination mailbox holds exactly the expected messages (as
  // multisets of body, flags and date; the UIDs are the store's own).
  void expect_holds(const std::string& address, const std::string& mailbox, const std::vector<Expected>& want) const {
    using Key = std::tuple<std::string, std::set<std::string>, std::optional<int64_t>>;
    std::multiset<Key> got, expected;
    for (const Stored& s : stored(address, mailbox)) got.emplace(s.sha, s.flags, s.date);
    for (const Expected& e : want) expected.emplace(e.sha, e.flags, e.date);
    EXPECT_EQ(got.size(), expected.size()) << mailbox;
    EXPECT_TRUE(got == expected) << mailbox;
  }

  store::blobtest::S3Backing backing_;
  test_support::TempDir dir_;
  fdb::Database db_;
  std::shared_ptr<store::Store> store_;
  admin::ProvisionRegistry registry_;
  std::string tenant_;
};

// Appends messages into a source folder and returns what the destination
// must hold for them.
inline std::vector<Expected> put(Dovecot& server, const MailUser& user, const std::string& mailbox,
                                 const std::vector<Message>& messages) {
  if (mailbox != "INBOX") server.create_mailbox(user, mailbox);
  server.append(user, mailbox, messages);
  std::vector<Expected> out;
  for (const Message& m : messages) {
    Expected e;
    e.sha = store::BlobId::for_bytes(m.body).hex();
    e.size = m.body.size();
    for (const std::string& f : m.flags) e.flags.insert(f);
    e.date = m.internal_date ? *parse_internaldate(*m.internal_date) : 0;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tolvin::migrate::testing
