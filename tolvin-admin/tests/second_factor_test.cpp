// Setting a password and reading, counting and removing second factors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin_util.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin {
namespace {

using provision::AdminError;
using provision::PasswordSet;
using provision::TotpState;
using store::Keyspace;

// Two accounts in one tenant, built anew for each test: ann has two aliases, bob has none. Field
// order matters, because both accounts are created with the tenant string and members are
// initialised from top to bottom.
class Credentials : public testing::CellTest {
 protected:
  std::string tenant = make_tenant();
  provision::AccountRecord ann = reg.create_account_full(tenant, "ann", "x.co", "", "", {"a1@x.co", "a2@x.co"}, 0);
  provision::AccountRecord bob = reg.create_account_full(tenant, "bob", "x.co", "", "", {}, 0);

  // Seeds the rows that a password change has to sweep away. That makes 1+2+1+2 = 6 rows for ann
  // (app password, sessions, address, aliases) and 1+2+1 = 4 for bob; the tests rely on both
  // totals.
  void service_rows(const provision::AccountRecord& a) {
    put_raw(Keyspace::app_password_prefix(a.id) + "pw1", "{}");
    put_raw(Keyspace::prov_session_prefix(a.id) + "s1", "{}");
    put_raw(Keyspace::prov_session_prefix(a.id) + "s2", "{}");
    put_raw(Keyspace::prov_authfail(a.address), "{}");
    for (const auto& alias : a.aliases) put_raw(Keyspace::prov_authfail(alias), "{}");
  }
  std::size_t rows_of(const provision::AccountRecord& a) {
    std::size_t n = range_raw(Keyspace::app_password_prefix(a.id), Keyspace::prefix_end(Keyspace::app_password_prefix(a.id))).size() +
                    range_raw(Keyspace::prov_session_prefix(a.id), Keyspace::prefix_end(Keyspace::prov_session_prefix(a.id))).size();
    n += get_raw(Keyspace::prov_authfail(a.address)).has_value();
    for (const auto& alias : a.aliases) n += get_raw(Keyspace::prov_authfail(alias)).has_value();
    return n;
  }
  // Writes n recovery rows in batches of 2000 per transaction, so 23456 rows take eleven full
  // batches and a last one of 1456. A retried batch sets the same keys again, since they depend on
  // the account and i alone.
  void codes(const std::string& account_id, int n) {
    for (int done = 0; done < n; done += 2000)
      fdb::run(raw, [&](fdb::Transaction& tx) {
        for (int i = done; i < std::min(n, done + 2000); ++i)
          tx.set(Keyspace::prov_totp_recovery_prefix(account_id) + std::to_string(1000000 + i), "");
      });
  }
};

TEST_F(Credentials, SetPasswordStoresTheHashAndEndsEverySessionOfThatAccountAlone) {
  service_rows(ann);
  service_rows(bob);
  ASSERT_EQ(rows_of(ann), 6u);
  EXPECT_FALSE(reg.has_password(ann.id));
  EXPECT_EQ(reg.set_password(ann.id, "correct horse battery"), PasswordSet::Done);
  EXPECT_TRUE(reg.has_password(ann.id));
  EXPECT_FALSE(reg.has_password(bob.id));
  auto cred = get_raw(Keyspace::prov_cred(ann.id));
  ASSERT_TRUE(cred);
  EXPECT_TRUE(cred->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *cred;
  EXPECT_EQ(rows_of(ann), 0u);
  // Bob shares the tenant, so his four rows show that the sweep goes by account and not by tenant.
  EXPECT_EQ(rows_of(bob), 4u);
  EXPECT_FALSE(get_raw(Keyspace::prov_cred(bob.id)));

  // Again: a fresh salt, so a new hash.
  EXPECT_EQ(reg.set_password(ann.id, "correct horse battery"), PasswordSet::Done);
  EXPECT_NE(get_raw(Keyspace::prov_cred(ann.id)), cred);
}

TEST_F(Credentials, SetPasswordRefusals) {
  try {
    reg.set_password(ann.id, "1234567");
    FAIL() << "a 7-byte password was taken";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Invalid);
    EXPECT_STREQ(e.what(), "invalid: password too short (min 8 chars)");
  }
  EXPECT_EQ(reg.set_password("no-such-id", "long enough password"), PasswordSet::AccountGone);
  // Neither refusal may leave a credential behind: not for ann, whose password was one byte short,
  // nor under an id that has no account.
  EXPECT_FALSE(get_raw(Keyspace::prov_cred(ann.id)));
  EXPECT_FALSE(get_raw(Keyspace::prov_cred("no-such-id")));
}

TEST_F(Credentials, SetPasswordAfterAnUnknownCommitResultStoresOneCredential) {
  service_rows(ann);
  // Armed after the seeding, so that the fault falls on set_password and not on the setup.
  inj->unknown_results = 1;
  EXPECT_EQ(reg.set_password(ann.id, "correct horse battery"), PasswordSet::Done);
  // Zero shows that the injected result was used up; without this check the test could pass with
  // no fault at all.
  EXPECT_EQ(inj->unknown_results.load(), 0);
  EXPECT_TRUE(get_raw(Keyspace::prov_cred(ann.id)));
  EXPECT_EQ(rows_of(ann), 0u);
}

TEST_F(Credentials, TotpStateOfEachRecord) {
  struct Case {
    std::optional<std::string> value;
    TotpState state;
  };
  // A missing or false confirmed flag reads as Pending, and a positional array is accepted beside
  // the object form. Records that do not decode read as None: a missing time or secret, the number
  // 1 as a flag, a fractional time, an empty value.
  const std::vector<Case> cases = {
      {std::nullopt, TotpState::None},
      {R"({"secret_b32":"X","created_at_secs":1})", TotpState::Pending},
      {R"({"secret_b32":"X","confirmed":false,"created_at_secs":1})", TotpState::Pending},
      {R"({"secret_b32":"X","confirmed":true,"last_step":3,"created_at_secs":1})", TotpState::Confirmed},
      {R"(["X",true,3,1])", TotpState::Confirmed},
      {R"({"secret_b32":"X","confirmed":true})", TotpState::None},
      {R"({"confirmed":true,"created_at_secs":1})", TotpState::None},
      {R"({"secret_b32":"X","confirmed":1,"created_at_secs":1})", TotpState::None},
      {R"({"secret_b32":"X","confirmed":true,"created_at_secs":1.5})", TotpState::None},
      {"", TotpState::None},
  };
  for (const auto& c : cases) {
    // Without the clear, a case with no value would read whatever an earlier case left under the
    // key.
    fdb::run(raw, [&](fdb::Transaction& tx) { tx.clear(Keyspace::prov_totp(ann.id)); });
    if (c.value) put_raw(Keyspace::prov_totp(ann.id), *c.value);
    EXPECT_EQ(reg.totp_state(ann.id), c.state) << c.value.value_or("(none)");
  }
}

TEST_F(Credentials, RecoveryCodesAreCountedToTheEndOfTheRange) {
  // More rows than one reply, and than one counting transaction, holds.
  codes("acct1", 23456);
  codes("acct10", 5);  // an id that extends the other's
  EXPECT_FALSE(one_reply_holds(Keyspace::prov_totp_recovery_prefix("acct1"),
                               Keyspace::prefix_end(Keyspace::prov_totp_recovery_prefix("acct1"))));
  EXPECT_EQ(reg.totp_recovery_remaining("acct1"), 23456u);
  EXPECT_EQ(reg.totp_recovery_remaining("acct10"), 5u);
  // The id acct begins both other ids and still counts zero, so the prefix must mark where an id
  // ends.
  EXPECT_EQ(reg.totp_recovery_remaining("acct"), 0u);
}

TEST_F(Credentials, AFailedCountIsAnErrorNotZero) {
  codes("acct1", 3);
  inj->fail_reads = 1;
  EXPECT_THROW(reg.totp_recovery_remaining("acct1"), AdminError);
  // No enrolment record exists for acct1, so a swallowed failure would come back as None and look
  // like a correct answer.
  inj->fail_reads = 1;
  EXPECT_THROW(reg.totp_state("acct1"), AdminError);
  EXPECT_EQ(reg.totp_recovery_remaining("acct1"), 3u);
}

TEST_F(Credentials, DisableClearsTheRecordAndEveryCodeOfThatAccount) {
  put_raw(Keyspace::prov_totp("acct1"), R"({"secret_b32":"X","confirmed":true,"created_at_secs":1})");
  put_raw(Keyspace::prov_totp("acct10"), R"({"secret_b32":"X","confirmed":true,"created_at_secs":1})");
  codes("acct1", 4500);
  codes("acct10", 7);
  reg.totp_disable("acct1");
  EXPECT_EQ(reg.totp_state("acct1"), TotpState::None);
  EXPECT_EQ(reg.totp_recovery_remaining("acct1"), 0u);
  // A clear that ran on bare string prefixes would take the rows of acct10 along with those of
  // acct1.
  EXPECT_EQ(reg.totp_state("acct10"), TotpState::Confirmed);
  EXPECT_EQ(reg.totp_recovery_remaining("acct10"), 7u);
  // Nothing there to clear is no error.
  reg.totp_disable("acct1");
  reg.totp_disable("never-enrolled");
}

}  // namespace
}  // namespace tolvin::admin
