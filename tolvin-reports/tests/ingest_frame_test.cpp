// The ingest frame and the TLS-RPT and DMARC steps run in process over an
// embedded cell, where a wrapped database can refuse chosen writes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "forwarding_tx.hpp"
#include "report_mail.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/reports/ingest.hpp"
#include "tolvin/reports/report_rows.hpp"
#include "tolvin/reports/rua_ingest.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace rm = tolvin::test_support::reports;
using tolvin::reports::ingest::Options;

// Runs the report ingest against mail stored in a temporary embedded database and checks its
// printed lines, its result or error, and the DMARC keys left behind. The fixture appends mail
// through a plain store; the run may then read and write through a second store whose database
// wrapper refuses one chosen write over the same data. Captured keeps the two output streams
// apart, so progress lines and the trend can be checked separately. The last test needs no
// database and calls the mail recognition functions directly.
struct Captured final : tolvin::reports::ingest::Output {
  std::string err_text, out_text;
  void err(std::string_view t) override { err_text += t; }
  void out(std::string_view t) override { out_text += t; }
};

// Refuses, as the database refuses a value over its limit, the n-th write
// (counting from 1) of a key that holds the marker.
class RefusingDb final : public fdb::DatabaseImpl {
 public:
  RefusingDb(fdb::Database inner, std::string marker, int nth) : inner_(std::move(inner)), marker_(std::move(marker)), nth_(nth) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    // The new transaction keeps a reference to this database object for its marker and counter, so
    // it must not outlive it.
    return std::make_unique<Tx>(inner_.create_transaction(), *this);
  }
  std::string describe() const override { return "refusing"; }

 private:
  struct Tx final : test_support::ForwardingTransaction {
    Tx(fdb::Transaction t, RefusingDb& db) : ForwardingTransaction(std::move(t)), db_(db) {}
    void set(std::string_view key, std::string_view value) override {
      // The order of the two conditions matters: the counter moves only for keys that hold the
      // marker. Equality refuses exactly one write, and later ones pass. A retry of the refused
      // write would count as the next one and succeed, so the tests rely on the run not repeating
      // it.
      if (key.find(db_.marker_) != std::string_view::npos && ++db_.seen_ == db_.nth_) throw fdb::Error(2103);
      ForwardingTransaction::set(key, value);
    }
    RefusingDb& db_;
  };
  fdb::Database inner_;
  std::string marker_;
  int nth_;
  // Shared by the transactions of this database, so counting goes on from one report's transaction
  // to the next instead of starting again at 1.
  std::atomic<int> seen_{0};
};

class Frame : public ::testing::Test {
 protected:
  // The tenant comes first because the account is created under its id. Both results are kept for
  // addressing the mailbox later.
  Frame() {
    tenant = registry.create_tenant("acme", "plan", "cell").id;
    account = registry.create_account_full(tenant, "rua", "acme.example", "", "", {}, 0).address;
  }
  // A failed ASSERT leaves only this method, not the calling test, and needs the void return type.
  // The tests count on uids following the order of these calls from 1, so the third mail appended
  // is uid 3.
  void append(const std::string& body) {
    ASSERT_TRUE(std::holds_alternative<store::Appended>(writer.append_message(tenant, account, "INBOX", body, {})));
  }
  std::string dmarc_mail(const std::string& id, std::string domain = "acme.example") {
    return rm::message({{"application/gzip", "r.xml.gz",
                         rm::gzip(rm::dmarc_xml({.report_id = id, .domain = std::move(domain), .rows = {{}}}))}});
  }
  std::vector<std::string> dmarc_keys() {
    std::vector<std::string> keys;
    // The explicit length 7 covers five letters and two zero bytes. Without it the string would
    // end at the first zero byte and be empty, and the prefix would take in the tenant's other
    // keys.
    const std::string prefix = store::Keyspace::tenant_root(tenant) + std::string("\0dmarc\0", 7);
    fdb::read(db, [&](fdb::Transaction& tx) {
      // Clearing first keeps the list free of duplicates if the callable is run more than once for
      // one read.
      keys.clear();
      for (auto& kv : tx.get_range(prefix, store::Keyspace::prefix_end(prefix), {}).get().kvs) keys.push_back(kv.key);
      return 0;
    });
    return keys;
  }

  // A database that refuses the nth write of a DMARC record.
  fdb::Database refusing(int nth) {
    // The wrapper sits on the fixture's own database, so what it lets through is visible to
    // dmarc_keys, which reads without it.
    return fdb::Database(std::make_shared<RefusingDb>(db, std::string("\0dmarc\0", 7), nth), fdb::Backend::Embedded);
  }
  // The DMARC run over st, which must end with an error: its debug form.
  std::string failed_run(const store::Store& st, Captured& out) {
    const tolvin::reports::dmarc_ingest::Program program;
    try {
      // Only the store can meet the refusing database here; the registry stays on the plain one,
      // so looking up the address does not touch the write counter.
      tolvin::reports::ingest::run(program, options, registry, st, out);
    } catch (const tolvin::Error& e) {
      return e.debug();
    }
    // FAIL would return without a value, which a method returning a string cannot do. ADD_FAILURE
    // records the failure, and the empty string then fails the caller's comparison too.
    ADD_FAILURE() << "the run ended well";
    return "";
  }

  // The member order is needed: the directory must exist before the database opens in it, and the
  // registry and the writer are built from the database. Destruction runs in reverse, so the
  // directory goes last.
  test_support::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  admin::ProvisionRegistry registry{db};
  store::Store writer{db};
  std::string tenant, account;
  // The address is in capitals while the account was created as "rua", so each run that uses these
  // options also shows that the lookup ignores case.
  Options options{.address = "RUA@acme.example", .domain = "acme.example"};
};

TEST_F(Frame, ARefusedPutIsReportedAndTheWalkGoesOn) {
  writer.with_inline_max(90000);
  for (int i = 1; i <= 5; ++i) append(dmarc_mail("id-" + std::to_string(i)));
  // Each mail brings one DMARC write, so the third write belongs to uid 3. Mails 1, 2, 4 and 5 are
  // stored, which gives the counts 5 parsed and 4 stored.
  store::Store st(refusing(3));
  Captured out;
  EXPECT_EQ(failed_run(st, out),
            "\"1 report record(s) could not be stored (see the uid lines above); a re-run writes them again\"");
  // The text before the first uid line is compared exactly. The database's own error wording after
  // it is not, so the checks below search for fragments.
  EXPECT_EQ(out.err_text.substr(0, out.err_text.find("  uid")),
            "resolved RUA@acme.example -> tenant " + tenant + "\nscanning 5 message(s) in rua@acme.example/INBOX\n");
  EXPECT_NE(out.err_text.find("  uid 3: store failed: fdb: "), std::string::npos) << out.err_text;
  EXPECT_NE(out.err_text.find("\nparsed 5, stored 4, skipped 0 (not a report)\n"), std::string::npos) << out.err_text;
  // The trend ran after the closing line, over the four stored reports.
  EXPECT_EQ(out.out_text.rfind("acme.example: 4 report(s)\n", 0), 0u) << out.out_text;
  EXPECT_EQ(dmarc_keys().size(), 4u);

  // A run the database does not refuse stores all five.
  Captured again;
  store::Store plain(db);
  EXPECT_EQ(tolvin::reports::ingest::run(tolvin::reports::dmarc_ingest::Program{}, options, registry, plain, again), 0);
  EXPECT_NE(again.err_text.find("parsed 5, stored 5, skipped 0 (not a report)\n"), std::string::npos);
  // Five keys and not nine: the four reports stored by the first run are written again under the
  // keys they already had.
  EXPECT_EQ(dmarc_keys().size(), 5u);
}

TEST_F(Frame, UnfetchedMessagesAndRefusedPutsAreNamedTogether) {
  writer.with_inline_max(90000);
  for (int i = 1; i <= 4; ++i) append(dmarc_mail("id-" + std::to_string(i)));
  // The second message's inline body no longer matches its digest.
  const auto rec = writer.message_record(tenant, account, "INBOX", 2);
  ASSERT_TRUE(rec);
  // Overwrites the stored bytes behind the store's back, after the append recorded their digest.
  // This needs the body to be kept inline, hence the raised inline limit above.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(store::Keyspace::blob_data(rec->blob_id), "tampered"); });
  // The second DMARC write comes from uid 3, not uid 2, because the damaged mail never reaches the
  // storing step. Three mails are parsed, one of them is refused, and uids 1 and 4 remain.
  store::Store st(refusing(2));
  Captured out;
  EXPECT_EQ(failed_run(st, out),
            "\"1 message(s) could not be fetched and 1 report record(s) could not be stored (see the uid lines "
            "above); a re-run reads and writes them again\"");
  EXPECT_NE(out.err_text.find("  uid 2: fetch failed: corruption detected: inline blob sha256 "), std::string::npos)
      << out.err_text;
  EXPECT_NE(out.err_text.find("  uid 3: store failed: fdb: "), std::string::npos) << out.err_text;
  EXPECT_NE(out.err_text.find("\nparsed 3, stored 2, skipped 0 (not a report)\n"), std::string::npos) << out.err_text;
  EXPECT_EQ(out.out_text.rfind("acme.example: 2 report(s)\n", 0), 0u) << out.out_text;
  EXPECT_EQ(dmarc_keys().size(), 2u);
}

TEST_F(Frame, ForgedDomainsAndLongIdsNeverShapeAKey) {
  writer.with_inline_max(90000);
  append(dmarc_mail("evil", "acme.example\x01other"));
  // A DNS label holds at most 63 bytes, so 64 letters are one too many.
  append(dmarc_mail("long-label", std::string(64, 'a') + ".example"));
  // FoundationDB limits a key to 10,000 bytes, so an id of 20,000 could not stand in one
  // unshortened.
  append(dmarc_mail(std::string(20000, 'i')));
  append(dmarc_mail("good"));
  Captured out;
  const tolvin::reports::dmarc_ingest::Program program;
  EXPECT_EQ(tolvin::reports::ingest::run(program, options, registry, writer, out), 0);
  EXPECT_NE(out.err_text.find("  uid 1: report skipped: policy domain \"acme.example\\u{1}other\" is not a domain name\n"),
            std::string::npos)
      << out.err_text;
  EXPECT_NE(out.err_text.find("  uid 2: report skipped: policy domain"), std::string::npos);
  // The two refused domains count as skipped, not as parsed, and the run still returns 0.
  EXPECT_NE(out.err_text.find("parsed 2, stored 2, skipped 2 (not a report)\n"), std::string::npos) << out.err_text;
  auto keys = dmarc_keys();
  ASSERT_EQ(keys.size(), 2u);
  const std::string domain_prefix = store::Keyspace::dmarc_domain_prefix(tenant, "acme.example");
  const std::string hashed = tolvin::reports::key_report_id(std::string(20000, 'i'));
  EXPECT_EQ(hashed.size(), 180u + 1 + 64);
  // The documents begin at 1711929600 (0x6609F900).
  const std::string time = std::string("\0\0\0\0\x66\x09\xf9\x00", 8) + std::string(1, '\0');
  std::vector<std::string> expected = {domain_prefix + time + "good", domain_prefix + time + hashed};
  // The range read returns keys in byte order, which need not be the order of the mails.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
}

TEST_F(Frame, ReportTextReachesTheTerminalEscaped) {
  writer.with_inline_max(90000);
  append(rm::message({{"application/tlsrpt+json", std::nullopt,
                       rm::tls_json({.org = "Evil\x1b]0;owned\x07", .report_id = "id\r\n",
                                     .policies = {{.domain = "acme.example", .success = 1}}})}}));
  Captured out;
  Options o = options;
  o.dry_run = true;
  const tolvin::reports::tlsrpt_ingest::Program program;
  EXPECT_EQ(tolvin::reports::ingest::run(program, o, registry, writer, out), 0);
  // ESC ]0; up to BEL is the sequence that sets a terminal's window title, and a raw CR LF in the
  // id would split the line. Each must appear in escaped form.
  EXPECT_NE(out.err_text.find("  [dry-run] TLS report id\\r\\n from Evil\\u{1b}]0;owned\\u{7} for acme.example ["),
            std::string::npos)
      << out.err_text;
  EXPECT_EQ(out.err_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.err_text.find('\x07'), std::string::npos);
}

TEST_F(Frame, AnAddressWithoutAnAccount) {
  Captured out;
  const tolvin::reports::tlsrpt_ingest::Program program;
  Options o = options;
  o.address = "nobody@acme.example";
  try {
    tolvin::reports::ingest::run(program, o, registry, writer, out);
    FAIL();
  } catch (const tolvin::Error& e) {
    EXPECT_STREQ(e.what(), "no account for nobody@acme.example in the provisioning registry");
  }
  // Nothing was printed, so the address is resolved before the first progress line.
  EXPECT_EQ(out.err_text, "");
}

TEST(IngestFrame, BodiesThatAreNoMail) {
  using tolvin::reports::ingest::not_mail;
  struct Case {
    std::string body;
    std::optional<std::string> found;  // nothing: a mail message
  };
  const Case cases[] = {
      {"From: a@b\r\n\r\nbody", std::nullopt},
      {"X-Odd :value\n", std::nullopt},
      {"", "the body is empty"},
      {"\r\nbody only", "it begins with an empty line, not a header field"},
      // One mbox "From " line before the header is passed over; anything
      // else after it is named.
      {"From alice@example.com Mon Apr  1 00:00:00 2024\nFrom: a@b\n", std::nullopt},
      {"From alice@example.com Mon Apr  1 00:00:00 2024\r\nReceived: by x\r\n", std::nullopt},
      {"From alice@example.com Mon Apr  1 00:00:00 2024", "it holds an mbox \"From \" line and nothing else"},
      {"From alice@example.com Mon Apr  1 00:00:00 2024\n\nbody",
       "its mbox \"From \" line is followed by an empty line, not a header field"},
      {"From a\nFrom b\nFrom: a@b\n", "its mbox \"From \" line is followed by \"From b\", not a header field"},
      {"From a\n<?xml version=\"1.0\"?>",
       "its mbox \"From \" line is followed by \"<?xml version=\\\"1.0\\\"?>\", not a header field"},
      {"From:a@b\n", std::nullopt},
      {std::string("\x1f\x8b\x08\0", 4), "it begins with \"\\u{1f}\\x{8b}\\u{8}\\0\", not a header field"},
      {"<?xml version=\"1.0\"?>\n<feedback/>", "it begins with \"<?xml version=\\\"1.0\\\"?>\", not a header field"},
      {"no colon on this line\nFrom: a@b\n", "it begins with \"no colon on this line\", not a header field"},
      {" leading: blank", "it begins with \" leading: blank\", not a header field"},
      // A long first line is cut at 40 bytes, back to a whole character.
      {std::string(39, 'x') + "\xC3\xA9 and more", "it begins with \"" + std::string(39, 'x') + "\", not a header field"},
  };
  for (const Case& c : cases) EXPECT_EQ(not_mail(c.body), c.found) << c.body;

  using tolvin::reports::ingest::past_mbox_from;
  // "From " with a blank marks the mbox line and "From:" a header field, so the second call
  // returns its input unchanged. Without a line end the whole input is the mbox line and nothing
  // remains.
  EXPECT_EQ(past_mbox_from("From a@b Mon\r\nFrom: a@b\r\n"), "From: a@b\r\n");
  EXPECT_EQ(past_mbox_from("From: a@b\r\n"), "From: a@b\r\n");
  EXPECT_EQ(past_mbox_from("From a@b"), "");
}

}  // namespace
