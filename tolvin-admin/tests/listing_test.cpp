// Listings and counts over ranges larger than one database reply.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "admin_util.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Listing.* Counting.*");

namespace tolvin::admin {
namespace {

using provision::AccountRecord;
using store::Keyspace;
using testing::CellTest;

// Rows go in straight through raw and come back through reg, so each test controls exactly which
// keys the listing meets.
class Listing : public CellTest {
 protected:
  const std::string tenant = "tenant-1";

  // pad is the length of the display name, so it sets a floor under the size of the stored row.
  // The domain is whatever follows the first '@'.
  AccountRecord record_for(const std::string& address, std::size_t pad) {
    AccountRecord a;
    a.id = "id-" + address;
    a.tenant_id = tenant;
    a.address = address;
    a.domain = address.substr(address.find('@') + 1);
    a.display_name = std::string(pad, 'n');
    return a;
  }
  // Account keys written directly, a few big transactions.
  void write_accounts(const std::vector<std::string>& addresses, std::size_t pad) {
    // 2500 addresses become five transactions of 500 rows, since FoundationDB limits the size of
    // one transaction. Each body only sets fixed keys to fixed values, so running it again leaves
    // the same rows.
    for (std::size_t i = 0; i < addresses.size(); i += 500) {
      fdb::run(raw, [&](fdb::Transaction& tx) {
        for (std::size_t j = i; j < addresses.size() && j < i + 500; ++j)
          tx.set(Keyspace::prov_account(tenant, addresses[j]), record_for(addresses[j], pad).serialize());
      });
    }
  }
  // Feeds each page's next back as the cursor until a page has none, keeping addresses in the
  // order served. Empty pages count too.
  std::vector<std::string> walk(uint32_t limit, std::size_t* pages = nullptr) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    std::size_t n = 0;
    do {
      auto page = reg.list_accounts(tenant, cursor, limit);
      // The page size is limit clamped to 1..200: a limit of 0 allows one item, 1000 allows 200.
      EXPECT_LE(page.items.size(), std::min<uint32_t>(std::max<uint32_t>(limit, 1), 200));
      for (auto& a : page.items) seen.push_back(a.address);
      cursor = page.next;
      // Also bounds the loop, so a cursor that never ran out fails a test instead of hanging it.
      ++n;
    } while (cursor && n < 100000);
    if (pages) *pages = n;
    return seen;
  }
};

TEST_F(Listing, TenantOf2500BigRecordsListsEveryAccountOnce) {
  std::vector<std::string> addresses{"a@x.co", "a@x.com", "a@x.co.uk"};
  for (int i = 0; addresses.size() < 2500; ++i) addresses.push_back("user" + std::to_string(i) + "@x.co");
  write_accounts(addresses, 700);
  // A page of 201 such records does not fit one reply.
  const std::string prefix = Keyspace::prov_account_prefix(tenant);
  // Guards the premise: if the whole range fitted one reply, the walk could pass without ever
  // needing a second.
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));

  std::size_t pages = 0;
  std::vector<std::string> seen = walk(200, &pages);
  std::vector<std::string> want = addresses;
  // std::string compares as unsigned bytes, which is also FoundationDB's key order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);  // each once, in byte order
  // 2500 accounts give (2500 + 199) / 200 = 13 pages, the last holding 100.
  EXPECT_EQ(pages, (want.size() + 199) / 200);

  // A cursor at a@x.co continues with the addresses that extend it.
  auto page = reg.list_accounts(tenant, std::string("a@x.co"), 2);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].address, "a@x.co.uk");
  EXPECT_EQ(page.items[1].address, "a@x.com");
}

TEST_F(Listing, PageLimits) {
  std::vector<std::string> addresses;
  for (int i = 0; i < 450; ++i) addresses.push_back("u" + std::to_string(1000 + i) + "@x.co");
  write_accounts(addresses, 10);
  EXPECT_EQ(reg.list_accounts(tenant, std::nullopt, 0).items.size(), 1u);
  auto big = reg.list_accounts(tenant, std::nullopt, 1000);
  EXPECT_EQ(big.items.size(), 200u);
  EXPECT_EQ(big.next, big.items.back().address);
  std::size_t pages = 0;
  EXPECT_EQ(walk(1000, &pages).size(), 450u);
  // 450 accounts split as 200, 200 and 50.
  EXPECT_EQ(pages, 3u);
  // A tenant with no accounts: no items, no cursor.
  auto exact = reg.list_accounts("other", std::nullopt, 5);
  EXPECT_TRUE(exact.items.empty());
  EXPECT_FALSE(exact.next);
}

TEST_F(Listing, ExactlyLimitAccountsIsOnePage) {
  write_accounts({"a@x", "b@x", "c@x"}, 0);
  auto page = reg.list_accounts(tenant, std::nullopt, 3);
  EXPECT_EQ(page.items.size(), 3u);
  // A full page alone must not produce a cursor; one is due only when a row lies beyond it.
  EXPECT_FALSE(page.next);
}

TEST_F(Listing, UndecodableRowsAreSkippedWithoutEndingTheWalk) {
  write_accounts({"a@x", "d@x", "e@x"}, 0);
  put_raw(Keyspace::prov_account(tenant, "b@x"), "{}");
  put_raw(Keyspace::prov_account(tenant, "c@x"), "[1]");
  // The limit counts rows read, not items returned: b@x and c@x use up both places and the page
  // comes back empty.
  auto first = reg.list_accounts(tenant, std::string("a@x"), 2);
  EXPECT_TRUE(first.items.empty());
  ASSERT_TRUE(first.next);  // more rows follow, so the walk goes on
  auto second = reg.list_accounts(tenant, first.next, 2);
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[0].address, "d@x");
  // At one row a page, b@x and c@x each give an empty page, so callers must stop on a missing
  // cursor, never on missing items.
  EXPECT_EQ(walk(1), (std::vector<std::string>{"a@x", "d@x", "e@x"}));
}

TEST_F(Listing, TenantWhoseIdExtendsAnotherIsNotListed) {
  write_accounts({"a@x"}, 0);
  fdb::run(raw, [&](fdb::Transaction& tx) {
    // "tenant-10" begins with "tenant-1", so a range built from the bare id without a terminator
    // would take in z@x as well.
    tx.set(Keyspace::prov_account(tenant + "0", "z@x"), record_for("z@x", 0).serialize());
  });
  EXPECT_EQ(walk(10), std::vector<std::string>{"a@x"});
}

class Counting : public CellTest {
 protected:
  void write_index(int n) {
    for (int i = 0; i < n; i += 5000) {
      fdb::run(raw, [&](fdb::Transaction& tx) {
        for (int j = i; j < n && j < i + 5000; ++j) {
          // The zeros are a fixed prefix, not padding to a width; ids stay distinct because j
          // does, and the count needs no more than that.
          std::string id = "0000000" + std::to_string(j);
          // The value is tenant, zero byte, address. The zero is built as a one-character string
          // because a C string literal would end at it.
          tx.set(Keyspace::prov_account_id(id), "tenant-1" + std::string(1, '\0') + "user" + id + "@x.co");
        }
      });
    }
  }
};

TEST_F(Counting, TwentyFiveThousandAccounts) {
  write_index(25000);
  const std::string p = Keyspace::prov_account_id_prefix();
  // As in the listing test, the range must be too big for one reply, or the count would not have
  // to continue.
  ASSERT_FALSE(one_reply_holds(p, Keyspace::prefix_end(p)));
  EXPECT_EQ(reg.count_accounts_by_index(), 25000u);
}

TEST_F(Counting, ExactlyTenThousandAndNone) {
  EXPECT_EQ(reg.count_accounts_by_index(), 0u);
  write_index(10000);
  EXPECT_EQ(reg.count_accounts_by_index(), 10000u);
}

}  // namespace
}  // namespace tolvin::admin
