// The log spans of the store's message operations, read from the lines the
// standard subscriber writes: an event emitted inside an append, a fetch or a
// delivery names the operation, its step and the message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "forwarding_tx.hpp"
#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"

namespace tolvin::store {
namespace {

using testing::appended;

// A database whose transactions log each read and each commit, as a layer
// below the store that reports something would.
struct Nothing {};
class TalkingTransaction : public test_support::ForwardingTransaction {
 public:
  TalkingTransaction(fdb::Transaction inner, std::shared_ptr<Nothing>) : ForwardingTransaction(std::move(inner)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    log::warn("db", "read");
    return inner_.get(key, snapshot);
  }
  void commit() override {
    log::warn("db", "commit");
    inner_.commit();
  }
};

// Seals nothing; says that it looked. Refuses the body "refuse".
class TalkingAtRest final : public AtRest {
 public:
  std::optional<std::string> plan(std::string_view, std::string_view, std::string_view body,
                                  const MessageIds&) override {
    log::warn("atrest", "planning");
    if (body == "refuse") throw AtRestError{false, "451 4.3.0 sealing unavailable"};
    return std::nullopt;
  }
  bool seals(std::string_view, std::string_view) override { return false; }
};

class Spans : public testing::RawCell {
 protected:
  std::unique_ptr<blobtest::Backing> backing = blobtest::make_backing(blobtest::Kind::File);
  Store store{test_support::wrapping<TalkingTransaction>(db, std::make_shared<Nothing>()), backing->store()};
  std::FILE* out = std::tmpfile();

  void SetUp() override {
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(store.install_at_rest(std::make_shared<TalkingAtRest>()));
    store.with_inline_max(100);
    log::install_formatted(out, log::Level::Info, false);
  }
  void TearDown() override {
    log::reset();
    std::fclose(out);
  }
  // The distinct lines written since the last call, without their time stamps.
  std::set<std::string> lines() {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::rewind(out);
    if (ftruncate(fileno(out), 0) != 0) ADD_FAILURE() << "cannot empty the log file";
    std::set<std::string> got;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) got.insert(line.substr(line.find("Z ") + 2));
    return got;
  }
};

TEST_F(Spans, AnAppendNamesItsStepsAndTheMessage) {
  const std::string small(40, 's');
  const std::string big(400, 'b');
  appended(store.append_message("t", "ann@x.co", "INBOX", small, {}));
  const std::string msg = " tenant=t account=ann@x.co mailbox=INBOX size=40";
  EXPECT_EQ(lines(), (std::set<std::string>{
                         " WARN atrest: planning span=store.append:atrest.plan" + msg,
                         " WARN db: read span=store.append:kv.delivery_txn" + msg,
                         " WARN db: commit span=store.append:kv.delivery_txn" + msg,
                     }));
  // A body put into the object store first (its marker committed inside
  // the put's step): the transaction is a step of its own, the put's span
  // closed by then.
  appended(store.append_message("t", "ann@x.co", "Sent", big, {}));
  const std::string sent = " tenant=t account=ann@x.co mailbox=Sent size=400";
  EXPECT_EQ(lines(), (std::set<std::string>{
                         " WARN atrest: planning span=store.append:atrest.plan" + sent,
                         " WARN db: commit span=store.append:blob.put" + sent,
                         " WARN db: read span=store.append:kv.delivery_txn" + sent,
                         " WARN db: commit span=store.append:kv.delivery_txn" + sent,
                     }));
  // Outside any operation, nothing.
  log::warn("db", "after");
  EXPECT_EQ(lines(), (std::set<std::string>{" WARN db: after"}));
}

TEST_F(Spans, APreparedAppendNamesTheMessageInBothHalves) {
  PreparedBody p = store.prepare_body("t", "ann@x.co", "Archive", std::string(300, 'p'));
  const std::string msg = " tenant=t account=ann@x.co mailbox=Archive size=300";
  EXPECT_EQ(lines(), (std::set<std::string>{" WARN atrest: planning span=store.append:atrest.plan" + msg,
                                            " WARN db: commit span=store.append:blob.put" + msg}));
  appended(store.append_prepared("t", "ann@x.co", "Archive", p, {}));
  EXPECT_EQ(lines(), (std::set<std::string>{
                         " WARN db: read span=store.append:kv.delivery_txn" + msg,
                         " WARN db: commit span=store.append:kv.delivery_txn" + msg,
                     }));
}

TEST_F(Spans, AFetchAndADeliveryNameTheirMessage) {
  const Appended a = appended(store.append_message("t", "ann@x.co", "INBOX", "hello", {}));
  lines();
  EXPECT_EQ(store.fetch("t", "ann@x.co", "INBOX", a.uid), "hello");
  EXPECT_EQ(lines(), (std::set<std::string>{" WARN db: read span=store.fetch tenant=t account=ann@x.co mailbox=INBOX "
                                            "uid=" + std::to_string(a.uid)}));

  store.deliver_accounted("t", "bob@x.co", "INBOX", "welcome", {}, "acc-1");
  // The append's own fields are those of the delivery: given once.
  const std::string msg = " tenant=t account=bob@x.co mailbox=INBOX size=7";
  EXPECT_EQ(lines(), (std::set<std::string>{
                         " WARN atrest: planning span=store.deliver:store.append:atrest.plan" + msg,
                         " WARN db: read span=store.deliver:store.append:kv.delivery_txn" + msg,
                         " WARN db: commit span=store.deliver:store.append:kv.delivery_txn" + msg,
                         // The change number read after the append.
                         " WARN db: read span=store.deliver" + msg,
                     }));
}

// The error leaves through both spans: what follows is outside them.
TEST_F(Spans, AFailedStepLeavesNoSpanOpen) {
  EXPECT_THROW(store.append_message("t", "ann@x.co", "INBOX", "refuse", {}), StoreError);
  log::warn("db", "after");
  EXPECT_EQ(lines(), (std::set<std::string>{
                         " WARN atrest: planning span=store.append:atrest.plan tenant=t account=ann@x.co "
                         "mailbox=INBOX size=6",
                         " WARN db: after",
                     }));
}

TEST_F(Spans, BelowTheirLevelSpansAddNothing) {
  log::install_formatted(out, log::Level::Warn, false);
  appended(store.append_message("t", "ann@x.co", "INBOX", "x", {}));
  EXPECT_EQ(lines(), (std::set<std::string>{" WARN atrest: planning", " WARN db: read", " WARN db: commit"}));
}

}  // namespace
}  // namespace tolvin::store
