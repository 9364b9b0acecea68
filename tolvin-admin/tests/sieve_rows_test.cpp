// The Sieve rows of an address and the recovery record, on a real embedded cell.
#include <gtest/gtest.h>

#include "admin_util.hpp"

namespace tolvin::admin {
namespace {

using provision::AdminError;
using provision::RecoveryRecord;
using provision::SieveScriptEntry;
using store::Keyspace;
using testing::CellTest;

class SieveRows : public CellTest {};

TEST_F(SieveRows, ActivationCopiesTheTextAndLaterPutsFollowIt) {
  reg.sieve_put_script("Ann@X.co", "main", "keep;");
  reg.sieve_put_script("ann@x.co", "other", "discard;");
  // Storing scripts activates none of them, so the single record that get_sieve reads is still
  // absent.
  EXPECT_EQ(reg.get_sieve("ann@x.co"), std::nullopt);
  EXPECT_EQ(get_raw(Keyspace::prov_sieve_script("ann@x.co", "main")), "keep;");

  // An unknown name gives false, not an exception, and must not leave an active mark that points
  // at nothing.
  EXPECT_FALSE(reg.sieve_set_active("ann@x.co", std::string("missing")));
  EXPECT_EQ(get_raw(Keyspace::prov_sieve_active("ann@x.co")), std::nullopt);

  // The address is given in another case than before, yet the row read back below has the
  // lower-case key.
  EXPECT_TRUE(reg.sieve_set_active("ANN@x.co", std::string("main")));
  EXPECT_EQ(get_raw(Keyspace::prov_sieve_active("ann@x.co")), "main");
  EXPECT_EQ(reg.get_sieve("ann@X.CO"), "keep;");

  // A new text of the active script replaces the single record; another
  // script's does not.
  reg.sieve_put_script("ann@x.co", "main", "stop;");
  reg.sieve_put_script("ann@x.co", "other", "fileinto \"x\";");
  EXPECT_EQ(reg.get_sieve("ann@x.co"), "stop;");
  EXPECT_EQ(reg.sieve_get_script("ann@x.co", "other"), "fileinto \"x\";");

  // Passing no name deactivates: the single record and the active mark go, while the stored script
  // keeps its latest text.
  EXPECT_TRUE(reg.sieve_set_active("ann@x.co", std::nullopt));
  EXPECT_EQ(reg.get_sieve("ann@x.co"), std::nullopt);
  EXPECT_EQ(get_raw(Keyspace::prov_sieve_active("ann@x.co")), std::nullopt);
  EXPECT_EQ(reg.sieve_get_script("ann@x.co", "main"), "stop;");
}

TEST_F(SieveRows, ListingIsInKeyOrderWithTheActiveMarkAcrossReplies) {
  // Enough text that one reply cannot hold the range.
  const std::string big(6000, 'k');
  std::vector<SieveScriptEntry> want;
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps the names equally long, s100 to s139, so their byte order is the order
    // of creation and the expected list needs no sort.
    std::string name = "s" + std::to_string(100 + i);
    reg.sieve_put_script("ann@x.co", name, big);
    want.push_back({name, name == "s117"});
  }
  ASSERT_FALSE(one_reply_holds(Keyspace::prov_sieve_script_prefix("ann@x.co"),
                               Keyspace::prefix_end(Keyspace::prov_sieve_script_prefix("ann@x.co"))));
  // A name that is not UTF-8 is left out; another address's scripts are not listed.
  put_raw(Keyspace::prov_sieve_script_prefix("ann@x.co") + "\xff\xfe", "keep;");
  // The domain x.com begins with x.co, so a scan whose prefix did not end the address would list
  // this script as well.
  reg.sieve_put_script("ann@x.com", "zzz", "keep;");
  ASSERT_TRUE(reg.sieve_set_active("ann@x.co", std::string("s117")));
  EXPECT_EQ(reg.sieve_list_scripts("ANN@x.co"), want);
  EXPECT_EQ(reg.sieve_list_scripts("nobody@x.co"), std::vector<SieveScriptEntry>{});
}

TEST_F(SieveRows, TextsThatAreNotUtf8ReadAsAbsent) {
  put_raw(Keyspace::prov_sieve("ann@x.co"), "keep;\xff");
  // The byte c3 opens a two-byte character, but an opening bracket cannot continue it, so the text
  // is invalid even though it holds no ff byte.
  put_raw(Keyspace::prov_sieve_script("ann@x.co", "bad"), "\xc3(");
  EXPECT_EQ(reg.get_sieve("ann@x.co"), std::nullopt);
  EXPECT_EQ(reg.sieve_get_script("ann@x.co", "bad"), std::nullopt);
}

TEST_F(SieveRows, ReadFailuresAreErrorsNotAbsence) {
  reg.sieve_put_script("ann@x.co", "main", "keep;");
  ASSERT_TRUE(reg.sieve_set_active("ann@x.co", std::string("main")));
  // The last read asks for a record that does not exist. If its failure were swallowed, the result
  // would be the same empty answer as for a plain absence.
  const std::vector<std::function<void()>> reads = {
      [&] { reg.get_sieve("ann@x.co"); },
      [&] { reg.sieve_list_scripts("ann@x.co"); },
      [&] { reg.sieve_get_script("ann@x.co", "main"); },
      [&] { reg.recovery_record("id-1"); },
  };
  for (size_t i = 0; i < reads.size(); ++i) {
    // Armed again on each pass, because one armed failure serves one read.
    inj->fail_reads = 1;
    try {
      reads[i]();
      ADD_FAILURE() << "read " << i << " did not fail";
    } catch (const AdminError& e) {
      EXPECT_EQ(e.kind(), AdminError::Kind::Fdb) << i;
    }
  }
}

// Three outcomes are kept apart: no row gives an empty result, a valid row decodes with its
// unknown field ignored, and a row that cannot be decoded throws Invalid. A damaged record is
// therefore not mistaken for an account without one.
TEST_F(SieveRows, RecoveryRecordAbsentDecodedOrRefused) {
  EXPECT_EQ(reg.recovery_record("id-1"), std::nullopt);
  put_raw(Keyspace::prov_recovery("id-1"), R"({"verified":true,"address":"me@else.example","extra":1})");
  EXPECT_EQ(reg.recovery_record("id-1"), (RecoveryRecord{"me@else.example", true}));
  // A missing flag, text that is not JSON and an address of the wrong type.
  for (const char* bad : {R"({"address":"me@else.example"})", "not json", R"({"address":1,"verified":false})"}) {
    put_raw(Keyspace::prov_recovery("id-1"), bad);
    try {
      reg.recovery_record("id-1");
      ADD_FAILURE() << bad;
    } catch (const AdminError& e) {
      EXPECT_EQ(e.kind(), AdminError::Kind::Invalid) << bad;
    }
  }
}

}  // namespace
}  // namespace tolvin::admin
