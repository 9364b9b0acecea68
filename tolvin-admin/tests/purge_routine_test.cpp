// The account purge routine on an embedded cell: what it refuses before
// removing anything, what its residual check counts, and its report.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/purge.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/undelete.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("PurgeRoutine.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using tolvin::admin::purge::delete_account_fully;
using tolvin::admin::purge::PurgeError;
using tolvin::admin::purge::PurgeReport;

// Reads of the token range fail for good.
class TokensFail : public test_support::ForwardingTransaction {
 public:
  using ForwardingTransaction::ForwardingTransaction;
  // Throws as soon as a range read begins at a key under the token prefix, before there is any
  // future to wait on, and hands other range reads to the wrapped transaction. A scan that began
  // at an earlier key and ran into the tokens would not be stopped.
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    if (b.key.starts_with(Keyspace::prov_token_prefix())) throw fdb::Error(4100);
    return ForwardingTransaction::get_range(b, e, o);
  }
};

// Gives out transactions that wrap those of the inner database. Both work on the same data, so a
// test can hand the failing handle to the purge and look at the outcome through the ordinary one.
class TokensFailDb : public fdb::DatabaseImpl {
 public:
  explicit TokensFailDb(fdb::Database inner) : inner_(std::move(inner)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    return std::make_unique<TokensFail>(inner_.create_transaction());
  }
  std::string describe() const override { return inner_.describe(); }

 private:
  fdb::Database inner_;
};

// The order of the members matters: the database opens inside dir, the store and registry use the
// database, and the account needs the tenant. Destruction runs in reverse, so dir outlives
// everything that was opened in it.
class PurgeRoutine : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  store::Store st{db};
  admin::provision::ProvisionRegistry reg{db};
  std::string tenant = reg.create_tenant("t-0123456789abcdef", "p", "c").id;
  admin::provision::AccountRecord ann = reg.create_account_full(tenant, "ann", "x.test", "", "", {}, 0);

  void SetUp() override { st.with_inline_max(90000); }
  // Takes a snapshot of the rows from the zero byte up to, but not including, 0xFF. The bounds are
  // built with a length, since a plain "\0" literal would convert to an empty string. Two equal
  // snapshots show that a call left these rows as they were.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    store::scan_rows(db, std::string(1, '\0'), std::string(1, '\xFF'),
                     [&](const fdb::KeyValue& kv) { out.emplace(kv.key, kv.value); });
    return out;
  }
  void put(const std::string& k, const std::string& v) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(k, v); });
  }
  // Turns the outcome into text, so success and refusal can be compared in the same way. Only
  // PurgeError is caught; another exception fails the test.
  std::string error_of(bool keep = false) {
    try {
      delete_account_fully(st, reg, tenant, ann.address, ann.id, keep);
    } catch (const PurgeError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(PurgeRoutine, AnAccountWithNoRecordUnderItsIdIsNotTouched) {
  st.append_message(tenant, ann.address, "INBOX", "Subject: x\r\n\r\nbody", {});
  const auto before = rows();
  try {
    // The address is right and only the id is wrong, so the refusal has to come from looking up
    // the id, although the address has mail that could be removed.
    delete_account_fully(st, reg, tenant, ann.address, "no-such-id", false);
    FAIL() << "no error";
  } catch (const PurgeError& e) {
    EXPECT_EQ(e.kind(), PurgeError::Kind::Fence);
    EXPECT_EQ(std::string(e.what()), "cannot fence the account: invalid: unknown account: no-such-id");
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(PurgeRoutine, AFailedTokenWithdrawalStopsBeforeAnyRemoval) {
  st.append_message(tenant, ann.address, "INBOX", "Subject: x\r\n\r\nbody", {});
  // Only the registry handed to the purge fails on tokens. The store and reg keep using the plain
  // database.
  admin::provision::ProvisionRegistry failing(fdb::Database(std::make_shared<TokensFailDb>(db), fdb::Backend::Embedded));
  try {
    delete_account_fully(st, failing, tenant, ann.address, ann.id, false);
    FAIL() << "no error";
  } catch (const PurgeError& e) {
    EXPECT_EQ(e.kind(), PurgeError::Kind::Tokens);
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot withdraw the account's one-time tokens: fdb: ")) << e.what();
  }
  // Together with the status check below, this fixes the order of steps: the account is marked
  // deleted first, then tokens are withdrawn, and mail is removed only after that.
  EXPECT_EQ(st.list_uids(tenant, ann.address, "INBOX").size(), 1u);
  EXPECT_EQ(reg.account_by_id(ann.id)->status, admin::provision::AccountStatus::Deleted);  // fenced, nothing else
}

TEST_F(PurgeRoutine, TheResidualCheckCountsQuotaRecoveryRowsAndStagedUploads) {
  struct Case {
    const char* why;
    std::string key, value;
    std::string error;
  };
  const std::string tail = " remain (clearing now would strand their blob refcounts permanently)";
  // The quota value needs its explicit length because it starts with a zero byte; 00 02 with the
  // low byte first is 512. The message names two counts when only quota is left and four once
  // recovery records or staged uploads are found. Entries that do not decode still count as one
  // each, so they block the clear too.
  const std::vector<Case> cases = {
      {"quota left without messages", Keyspace::quota(tenant, ann.address), std::string("\x00\x02\0\0\0\0\0\0", 8),
       "refusing the range clear: 0 messages and 512 bytes of quota" + tail},
      {"a recovery record that does not decode", Keyspace::undelete(tenant, ann.address, 5, 9), "\x02junk",
       "refusing the range clear: 0 messages, 0 bytes of quota, 1 recovery records and 0 staged uploads" + tail},
      {"a staged upload that does not decode", Keyspace::upload(tenant, ann.address, "u1"), "{",
       "refusing the range clear: 0 messages, 0 bytes of quota, 0 recovery records and 1 staged uploads" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put(c.key, c.value);
    // A row inside the account's range that none of the counts include. Its survival shows that
    // the refusal came before the range clear.
    put(Keyspace::account(tenant, ann.address) + std::string(1, '\0') + "other", "kept until the clear");
    EXPECT_EQ(error_of(), c.error);
    EXPECT_TRUE(rows().count(Keyspace::account(tenant, ann.address) + std::string(1, '\0') + "other"));
    // Removes the planted row so that the next case reports only its own leftover.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(c.key); });
  }
  // After three refusals the same account can still be purged, so a refused run does not block a
  // later one.
  EXPECT_EQ(error_of(), "(no error)");
}

TEST_F(PurgeRoutine, KeepAddressLeavesTheFencedRecordAndTheCounter) {
  for (int i = 0; i < 3; ++i) st.append_message(tenant, ann.address, "INBOX", "Subject: " + std::to_string(i), {});
  st.dav_create_collection(tenant, ann.address, store::DavKind::Calendar, "home");
  // Signed, so that the later counter - 1 cannot wrap around.
  const int64_t counter = static_cast<int64_t>(reg.account_count().value_or(0));
  const auto report = delete_account_fully(st, reg, tenant, ann.address, ann.id, true);
  // The three messages and the one calendar collection account for the 3 and the 1.
  EXPECT_EQ(report, (PurgeReport{3, 0, 1}));
  EXPECT_EQ(static_cast<int64_t>(reg.account_count().value_or(0)), counter);
  EXPECT_EQ(reg.account_by_address(ann.address)->status, admin::provision::AccountStatus::Deleted);
  const auto [begin, end] = tolvin::admin::purge::account_range(tenant, ann.address);
  // The end of the range is exclusive. Rows of the account record and its address entry lie
  // outside it, which is why they can still be read above.
  for (const auto& [k, v] : rows()) EXPECT_FALSE(k >= begin && k < end) << k;

  // Run again without keeping: only the registry rows are left to go.
  EXPECT_EQ(delete_account_fully(st, reg, tenant, ann.address, ann.id, false), (PurgeReport{}));
  // The counter drops by exactly one, and only in the run that gives up the address.
  EXPECT_EQ(static_cast<int64_t>(reg.account_count().value_or(0)), counter - 1);
  EXPECT_FALSE(reg.account_by_address(ann.address));
}

}  // namespace
