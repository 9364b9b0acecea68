// Account creation and lookup over an embedded cell.
#include <gtest/gtest.h>

#include "admin_util.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/core/uuid.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Accounts.*");

namespace tolvin::admin {
namespace {

using provision::AccountRecord;
using provision::AdminError;
using provision::MailboxCoords;
using store::Keyspace;
using testing::CellTest;

class Accounts : public CellTest {
 protected:
  AdminError create_error(const std::string& tenant, const std::string& local, const std::string& domain,
                          const std::vector<std::string>& aliases = {}) {
    try {
      reg.create_account_full(tenant, local, domain, "", "", aliases, 0);
    } catch (const AdminError& e) {
      return e;
    }
    ADD_FAILURE() << "created " << local << "@" << domain;
    return AdminError::internal("none");
  }
};

TEST_F(Accounts, CreateThenFindByIdAddressAliasAndCoords) {
  const std::string t = make_tenant();
  AccountRecord a =
      reg.create_account_full(t, "  Ann ", " Example.COM ", "dom-1", "Ann A.", {"Ann.Alias@Example.com", "ann@example.com", "x@y.z", "X@y.z"}, 5000);
  EXPECT_TRUE(core::is_uuid_v4(a.id));
  EXPECT_EQ(a.address, "ann@example.com");
  EXPECT_EQ(a.domain, "example.com");
  EXPECT_EQ(a.domain_id, "dom-1");
  EXPECT_EQ(a.aliases, (std::vector<std::string>{"ann.alias@example.com", "x@y.z"}));
  EXPECT_EQ(a.created_at, provision::rfc3339(a.created_at_secs));
  EXPECT_FALSE(a.coexistence);

  EXPECT_EQ(reg.account_by_id(a.id), a);
  EXPECT_EQ(reg.account_by_address("ANN@example.com"), a);
  EXPECT_EQ(reg.account_by_address("ann.alias@example.com"), a);
  EXPECT_FALSE(reg.account_by_address(" ann@example.com"));
  const MailboxCoords coords{t, "ann@example.com"};
  EXPECT_EQ(reg.mailbox_coords("ann@example.com"), coords);
  EXPECT_EQ(reg.mailbox_coords("X@Y.Z"), coords);
  EXPECT_FALSE(reg.mailbox_coords("nobody@example.com"));

  // Every key holds the same text; the id index the tenant, 00, the address.
  const std::string json = a.serialize();
  EXPECT_EQ(get_raw(Keyspace::prov_account(t, a.address)), json);
  EXPECT_EQ(get_raw(Keyspace::prov_addr("x@y.z")), json);
  EXPECT_EQ(get_raw(Keyspace::prov_account_id(a.id)), t + std::string(1, '\0') + "ann@example.com");
  EXPECT_EQ(account_counter(), 1);
}

TEST_F(Accounts, AccountForDelivery) {
  const std::string t = make_tenant();
  AccountRecord ann = reg.create_account_full(t, "ann", "example.com", "", "", {"team@example.com"}, 0);
  AccountRecord plus = reg.create_account_full(t, "bob+news", "example.com", "", "", {}, 0);
  using Found = std::optional<std::pair<AccountRecord, std::optional<std::string>>>;
  struct Case {
    std::string address;
    Found found;
  };
  const std::vector<Case> cases = {
      {"ann@example.com", Found{{ann, std::nullopt}}},
      {"ANN@Example.com", Found{{ann, std::nullopt}}},
      {"ann+Lists@example.com", Found{{ann, "Lists"}}},
      {"ann+a+b@example.com", Found{{ann, "a+b"}}},
      {"team+x@example.com", Found{{ann, "x"}}},
      // The address's own account comes before its base.
      {"bob+news@example.com", Found{{plus, std::nullopt}}},
      {"+ann@example.com", std::nullopt},
      {"ann+@example.com", std::nullopt},
      {"carol+x@example.com", std::nullopt},
      {"ann+x", std::nullopt},
      {"nobody@example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reg.account_for_delivery(c.address), c.found) << c.address;
}

TEST_F(Accounts, UnicodeCaseInLocalPartAliasesAndDomainIsFoundByItsOwnAddress) {
  const std::string t = make_tenant();
  AccountRecord a = reg.create_account_full(t, "ÅSA", "BÜCHER.de", "", "", {"ÉLAN@x.fr"}, 0);
  EXPECT_EQ(a.address, "åsa@bücher.de");
  EXPECT_EQ(a.domain, "bücher.de");
  EXPECT_EQ(a.aliases, std::vector<std::string>{"élan@x.fr"});
  // Found by its own address however it is written.
  EXPECT_EQ(reg.account_by_address(a.address), a);
  EXPECT_EQ(reg.account_by_address("ÅSA@BÜCHER.DE"), a);
  EXPECT_EQ(reg.mailbox_coords("Élan@X.FR")->account, a.address);
}

TEST_F(Accounts, RefusalsTable) {
  const std::string t = make_tenant();
  struct Case {
    const char* local;
    const char* domain;
    std::vector<std::string> aliases;
    const char* display;
  };
  const Case cases[] = {
      {"", "x.co", {}, "invalid: bad localPart: \"\""},
      {"   ", "x.co", {}, "invalid: bad localPart: \"   \""},
      {"a b", "x.co", {}, "invalid: bad localPart: \"a b\""},
      {"a@b", "x.co", {}, "invalid: bad localPart: \"a@b\""},
      {"a\x7f", "x.co", {}, "invalid: bad localPart: \"a\\u{7f}\""},
      {"a\xc2\x85" "b", "x.co", {}, "invalid: bad localPart: \"a\\u{85}b\""},
      {"a\xc2\x85", "x.co", {}, nullptr},  // U+0085 is white space: trimmed, accepted
      {"ann", "  ", {}, "invalid: bad domain: \"\""},
      {"ann", "X@Y", {}, "invalid: bad domain: \"x@y\""},
      {"ann", "x\tco", {}, "invalid: bad domain: \"x\\tco\""},
      {"ann", "x.co", {"NoAt"}, "invalid: bad alias: \"noat\""},
      {"ann", "x.co", {" B@x.co", "c@\x01x"}, "invalid: bad alias: \"c@\\u{1}x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    if (!c.display) continue;  // accepted cases are checked below
    AdminError e = create_error(t, c.local, c.domain, c.aliases);
    EXPECT_EQ(e.kind(), AdminError::Kind::Invalid);
    EXPECT_EQ(std::string(e.what()), c.display);
  }
  AdminError unknown = create_error("no-such-tenant", "ann", "x.co");
  EXPECT_EQ(std::string(unknown.what()), "invalid: unknown tenant: no-such-tenant");
  put_raw(Keyspace::prov_tenant("broken"), "{\"id\":\"broken\"}");
  EXPECT_EQ(std::string(create_error("broken", "ann", "x.co").what()), "invalid: unknown tenant: broken");
  EXPECT_EQ(std::string(create_error(t, "ann", "x.co", {std::string("b@x\0y", 5)}).what()).rfind("invalid: ", 0), 0u);
  EXPECT_EQ(account_counter(), 0);
  EXPECT_TRUE(range_raw(Keyspace::prov_addr(""), Keyspace::prefix_end(Keyspace::prov_addr(""))).empty());
  reg.create_account_full(t, "a\xc2\x85", "x.co", "", "", {}, 0);
  EXPECT_TRUE(reg.account_by_address("a@x.co"));
  EXPECT_EQ(account_counter(), 1);
}

TEST_F(Accounts, BlankInsideDomainIsAccepted) {
  const std::string t = make_tenant();
  EXPECT_EQ(reg.create_account_full(t, "ann", "x co", "", "", {}, 0).address, "ann@x co");
}

TEST_F(Accounts, TakenAddressOrAliasFailsTheWholeCreation) {
  const std::string t = make_tenant();
  reg.create_account_full(t, "ann", "x.co", "", "", {}, 0);
  put_raw(Keyspace::prov_addr("list@x.co"),
          R"({"entity":"group","id":"g","tenantId":"t","address":"list@x.co","domain":"x.co","owner":"o"})");
  for (const char* alias : {"ann@x.co", "list@x.co"}) {
    SCOPED_TRACE(alias);
    AdminError e = create_error(t, "bob", "x.co", {"bob2@x.co", alias});
    EXPECT_EQ(e.kind(), AdminError::Kind::Conflict);
    EXPECT_EQ(e.text(), std::string("address already exists: ") + alias);
    EXPECT_EQ(e.existing_id(), "");
    EXPECT_FALSE(get_raw(Keyspace::prov_addr("bob@x.co")));
    EXPECT_FALSE(get_raw(Keyspace::prov_addr("bob2@x.co")));
  }
  EXPECT_FALSE(reg.account_by_address("list@x.co"));
  EXPECT_FALSE(reg.mailbox_coords("list@x.co"));
  EXPECT_EQ(account_counter(), 1);
}

TEST_F(Accounts, CommitThatLandedButReportedUnknownIsASuccessCountedOnce) {
  const std::string t = make_tenant();
  for (int i = 0; i < 3; ++i) {
    inj->unknown_skip = 1;      // past the tenant pre-check's commit
    inj->unknown_results = 1;  // the account's commit lands, then reports 1021
    int before = inj->commits.load();
    AccountRecord a = reg.create_account_full(t, "u" + std::to_string(i), "x.co", "", "", {"alias" + std::to_string(i) + "@x.co"}, 0);
    EXPECT_EQ(inj->unknown_results.load(), 0);
    EXPECT_GE(inj->commits.load() - before, 2);  // the rerun happened
    EXPECT_EQ(reg.account_by_address(a.address), a);
  }
  EXPECT_EQ(account_counter(), 3);
  EXPECT_EQ(reg.count_accounts_by_index(), 3u);
}

TEST_F(Accounts, LookupsTreatUndecodableValuesAsAbsent) {
  const std::string t = make_tenant();
  AccountRecord a = reg.create_account_full(t, "ann", "x.co", "", "", {}, 0);
  put_raw(Keyspace::prov_account(t, a.address), R"({"id":"x","status":"Active"})");
  EXPECT_FALSE(reg.account_by_id(a.id));
  put_raw(Keyspace::prov_account_id("no-zero"), "t-and-address");
  EXPECT_FALSE(reg.account_by_id("no-zero"));
  // Split at the first 00; the account part keeps the rest (and names no key).
  put_raw(Keyspace::prov_account_id("two-zeros"), t + std::string(1, '\0') + "a" + std::string(1, '\0') + "b");
  EXPECT_FALSE(reg.account_by_id("two-zeros"));
  put_raw(Keyspace::prov_addr("bad@x.co"), "not json");
  EXPECT_FALSE(reg.account_by_address("bad@x.co"));
}

TEST_F(Accounts, DatabaseFailureIsReportedAsFdb) {
  inj->fail_reads = 1;
  try {
    reg.account_by_address("ann@x.co");
    FAIL() << "no error";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Fdb);
    EXPECT_EQ(e.text(), fdb::Error(fdb::code::io_error).what());
  }
}

TEST_F(Accounts, AccountCreatedWebhookIsQueuedInTheSameTransaction) {
  const std::string t = make_tenant();
  webhooks::EndpointSet set;
  set.active = true;
  set.endpoints.push_back({"ep-tenant", "tenant", t, {webhooks::EventKind::AccountCreated}, true});
  set.endpoints.push_back({"ep-other", "tenant", t, {webhooks::EventKind::AccountDeleted}, true});
  auto hooks = std::make_shared<webhooks::WebhookRegistry>(set);
  auto with = reg.with_webhooks(hooks);
  AccountRecord a = with.create_account_full(t, "ann", "x.co", "d1", "", {}, 0);
  auto rows = range_raw(std::string("wh\0q\0", 5), std::string("wh\0q\1", 5));
  ASSERT_EQ(rows.size(), 1u);
  auto d = json::read<webhooks::Delivery>(rows[0].value);
  EXPECT_EQ(d.endpoint_id, "ep-tenant");
  EXPECT_EQ(d.event, webhooks::EventKind::AccountCreated);
  EXPECT_EQ(d.due_ms, a.created_at_secs * 1000);
  EXPECT_EQ(rows[0].key, Keyspace::webhook_delivery(d.due_ms, d.id));
  auto env = json::parse_ordered(d.payload);
  EXPECT_EQ(env["event"], "account.created");
  EXPECT_EQ(env["subject"].dump(), R"({"id":")" + t + R"(","kind":"tenant"})");
  EXPECT_EQ(env["data"].dump(), R"({"accountId":")" + a.id + R"(","address":"ann@x.co","domain":"x.co","domainId":"d1","status":"active","tenantId":")" + t + R"("})");
  // Without the attachment nothing is queued.
  reg.create_account_full(t, "bob", "x.co", "", "", {}, 0);
  EXPECT_EQ(range_raw(std::string("wh\0q\0", 5), std::string("wh\0q\1", 5)).size(), 1u);
}

TEST_F(Accounts, TheAccountCounterReadAndRecounted) {
  const std::string key = Keyspace::prov_stats_accounts();
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<uint64_t> read;
    std::optional<int64_t> replaced;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, std::nullopt},
      {"seven bytes", std::string(7, '\x01'), std::nullopt, std::nullopt},
      {"twelve", fdb::le64(12), 12, 12},
      {"negative", fdb::le64(-5), std::nullopt, -5},
      {"longer than 8 bytes", fdb::le64(3) + "tail", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fdb::run(raw, [&](fdb::Transaction& tx) {
      if (c.stored) tx.set(key, *c.stored);
      else tx.clear(key);
    });
    EXPECT_EQ(reg.account_count(), c.read);
    EXPECT_EQ(get_raw(key), c.stored) << "a read writes nothing";
    EXPECT_EQ(reg.recount_accounts(10), c.replaced);
    EXPECT_EQ(get_raw(key), fdb::le64(10));
  }
}

TEST_F(Accounts, StatusChangeRewritesEveryCopy) {
  const std::string t = make_tenant();
  AccountRecord a = reg.create_account_full(t, "ann", "x.co", "", "", {"b@x.co"}, 0);
  AccountRecord s = reg.set_account_status(a.id, provision::AccountStatus::Suspended);
  EXPECT_EQ(s.status, provision::AccountStatus::Suspended);
  for (const char* addr : {"ann@x.co", "b@x.co"}) EXPECT_EQ(reg.account_by_address(addr), s) << addr;
  EXPECT_EQ(reg.account_by_id(a.id), s);
  EXPECT_EQ(reg.account_count(), std::optional<uint64_t>(1));
  try {
    reg.set_account_status("nope", provision::AccountStatus::Active);
    FAIL() << "no error";
  } catch (const AdminError& e) {
    EXPECT_STREQ(e.what(), "invalid: unknown account: nope");
  }
}

// An address in a domain whose record another tenant owns would receive
// that tenant's mail: refused, and nothing is written.
TEST_F(Accounts, AddressesInAnotherTenantsDomainAreRefused) {
  const std::string t1 = make_tenant("one");
  const std::string other = make_tenant("other");
  domains::DomainRegistry registry(std::make_shared<fdb::Database>(db));
  domains::DomainRecord x;
  x.domain = "x.co";
  x.tenant = t1;
  const std::string x_id = registry.upsert(x).domain_id;
  domains::DomainRecord ownerless;
  ownerless.domain = "free.example";
  ownerless.tenant = "placeholder";
  registry.upsert(ownerless);
  put_raw(Keyspace::domain_index("free.example"), R"({"domain":"free.example","tenant":""})");
  put_raw(Keyspace::domain_index("broken.example"), "not json");

  struct Case {
    std::string local, domain;
    std::vector<std::string> aliases;
  };
  const Case refused[] = {
      {"evil", "x.co", {}},
      {"evil", "X.CO", {}},
      {"evil", "elsewhere.example", {"fine@elsewhere.example", "sneak@x.co"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.local + "@" + c.domain);
    AdminError e = create_error(other, c.local, c.domain, c.aliases);
    EXPECT_EQ(e.kind(), AdminError::Kind::Conflict);
    EXPECT_EQ(e.text(), "domain \"x.co\" belongs to another tenant");
    EXPECT_EQ(e.existing_id(), x_id);
  }
  EXPECT_FALSE(reg.account_by_address("evil@x.co"));
  EXPECT_FALSE(reg.account_by_address("evil@elsewhere.example"));
  EXPECT_FALSE(reg.account_by_address("fine@elsewhere.example"));
  EXPECT_EQ(account_counter(), 0);

  // The owner may; a domain without a record, one whose record names no
  // tenant and one whose record does not decode stay open to anyone.
  EXPECT_EQ(reg.create_account_full(t1, "ann", "x.co", "", "", {"ann@free.example"}, 0).address, "ann@x.co");
  EXPECT_EQ(reg.create_account_full(other, "bob", "norecord.example", "", "", {"b@broken.example"}, 0).address,
            "bob@norecord.example");
  EXPECT_EQ(reg.create_account_full(other, "cy", "free.example", "", "", {}, 0).address, "cy@free.example");
  EXPECT_EQ(account_counter(), 3);
}

TEST_F(Accounts, CoordsOnlyForAccountsThatReceiveMail) {
  using provision::AccountStatus;
  const std::string t = make_tenant();
  AccountRecord a = reg.create_account_full(t, "ann", "x.co", "", "", {"b@x.co"}, 0);
  const MailboxCoords coords{t, "ann@x.co"};
  struct Case {
    AccountStatus status;
    const char* refusal;  // nullptr: the coordinates are given
  };
  const Case cases[] = {
      {AccountStatus::Suspended, "invalid: account \"ann@x.co\" is suspended and does not receive mail"},
      {AccountStatus::Locked, nullptr},
      {AccountStatus::Maintenance, nullptr},
      {AccountStatus::Deleted, "invalid: account \"ann@x.co\" is deleted and does not receive mail"},
      {AccountStatus::Active, nullptr},
  };
  for (const auto& c : cases) {
    reg.set_account_status(a.id, c.status);
    EXPECT_EQ(provision::receives_mail(c.status), c.refusal == nullptr);
    for (const char* addr : {"ann@x.co", "B@X.CO"}) {
      if (!c.refusal) {
        EXPECT_EQ(reg.mailbox_coords(addr), coords) << addr;
        continue;
      }
      try {
        reg.mailbox_coords(addr);
        ADD_FAILURE() << addr << " resolved while " << c.refusal;
      } catch (const AdminError& e) {
        EXPECT_EQ(e.kind(), AdminError::Kind::Invalid);
        EXPECT_STREQ(e.what(), c.refusal);
      }
    }
  }
}

TEST_F(Accounts, TenantsByNameAndListing) {
  auto a = reg.create_tenant("acme", "p", "c");
  EXPECT_EQ(reg.tenant_id_by_name("acme"), a.id);
  EXPECT_EQ(reg.get_tenant(a.id), a);
  try {
    reg.create_tenant("acme", "p", "c");
    FAIL() << "no conflict";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Conflict);
    EXPECT_EQ(e.existing_id(), a.id);
  }
  inj->unknown_results = 1;
  auto b = reg.create_tenant("beta", "p", "c");
  EXPECT_EQ(reg.get_tenant(b.id), b);
  put_raw(Keyspace::prov_tenant("0-broken"), "{}");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  do {
    auto page = reg.list_tenants(cursor, 1);
    for (auto& t : page.items) seen.push_back(t.id);
    cursor = page.next;
  } while (cursor);
  std::vector<std::string> want{a.id, b.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace tolvin::admin
