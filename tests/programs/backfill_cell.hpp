#pragma once
// A cell for the mailbox backfills: messages appended through the store with
// thread linking off, bodies inline or in a real S3 server, two tenants with
// "INBOX" and "INBOX.Sent", and rows of other kinds around the mailboxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/s3_server.hpp"
#include "harness.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::test::backfill {

using store::Keyspace;
using Rows = std::map<std::string, std::string>;

struct Message {
  std::string tenant, account, mailbox;
  uint64_t uid = 0;
  std::string body;
  std::optional<int64_t> internal_date;
};

inline std::string show(const std::string& s) { return core::quoted(s); }

// Bodies up to this size are stored inline; larger ones go to S3.
inline constexpr uint64_t kInlineMax = 2000;

// One cell with its own S3 bucket (or a bucket shared with a twin: bodies are
// stored under their digests, so twins filled alike store the same objects).
class Cell {
 public:
  Cell(store::blobtest::S3Server& s3, const std::string& bucket) : s3_(s3), bucket_(bucket) {
    blob_config_ = s3_.config(bucket_);
    store_ = std::make_unique<store::Store>(db, store::BlobStore::connect(blob_config_));
    store_->with_inline_max(kInlineMax);
    store_->blob()->ensure_bucket();
  }
  static std::string fresh_bucket() {
    std::string b = "backfill" + store::blobtest::random_token(10);
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return b;
  }

  EnvChanges env(const std::optional<std::string>& faults = std::nullopt) const {
    EnvChanges e = cell.env();
    e["TOLVIN_S3_ENDPOINT"] = blob_config_.endpoint;
    e["TOLVIN_S3_REGION"] = blob_config_.region;
    e["TOLVIN_S3_BUCKET"] = blob_config_.bucket;
    e["TOLVIN_S3_ACCESS_KEY"] = blob_config_.access_key;
    e["TOLVIN_S3_SECRET_KEY"] = blob_config_.secret_key;
    e["TOLVIN_BLOB_INLINE_MAX"] = std::to_string(kInlineMax);
    if (faults) e["TOLVIN_FDB_FAULTS"] = *faults;
    return e;
  }

  RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const std::optional<std::string>& faults = std::nullopt) const {
    return test::run(program, args, env(faults));
  }

  // Appends one message (thread linking off) and notes where it went.
  Message append(const std::string& tenant, const std::string& account, const std::string& mailbox,
                  const std::string& body, std::optional<int64_t> internal_date = std::nullopt) {
    store::AppendRequest req;
    req.internal_date = internal_date;
    auto outcome = store_->append_message(tenant, account, mailbox, body, req);
    const auto& a = std::get<store::Appended>(outcome);
    messages_.push_back(Message{tenant, account, mailbox, a.uid, body, internal_date});
    return messages_.back();
  }

  // A message of about `size` bytes in conversation `conv`, the `n`th of it:
  // replies carry In-Reply-To and References to the earlier ones.
  static std::string conversation_message(const std::string& domain, int conv, int n, std::size_t size) {
    std::string id = "<c" + std::to_string(conv) + ".m" + std::to_string(n) + "@" + domain + ">";
    std::string h = "From: Writer " + std::to_string(n) + " <w" + std::to_string(n) + "@" + domain + ">\r\n";
    h += "To: reader@" + domain + "\r\n";
    h += "Subject: " + std::string(n ? "Re: " : "") + "topic " + std::to_string(conv) + " plans\r\n";
    if (n % 5 != 4) h += "Message-ID: " + id + "\r\n";  // now and then a message without its own id
    if (n > 0) {
      std::string parent = "<c" + std::to_string(conv) + ".m" + std::to_string(n - 1) + "@" + domain + ">";
      h += "In-Reply-To: " + parent + "\r\n";
      h += "References:";
      for (int i = std::max(0, n - 4); i < n; ++i)
        h += (i > std::max(0, n - 4) ? "\r\n\t<c" : " <c") + std::to_string(conv) + ".m" + std::to_string(i) + "@" +
             domain + ">";
      h += "\r\n";
    }
    std::string body = "Hello team, about topic " + std::to_string(conv) + " message " + std::to_string(n) +
                       ": schedules, budgets and running notes.\r\n";
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                  "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"};
    uint64_t x = static_cast<uint64_t>(conv * 131 + n * 17 + 7);
    while (h.size() + 2 + body.size() < size) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      body += words[(x >> 33) % 16];
      body += std::to_string((x >> 40) % 1000);
      body += (x >> 50) % 9 == 0 ? ".\r\n" : " ";
    }
    return h + "\r\n" + body;
  }

  // The standard cell: 2 tenants, 2 accounts each, "INBOX" and "INBOX.Sent",
  // conversations that cross the two mailboxes of an account, bodies from
  // about 300 bytes to 6 KB (inline and S3), and non-mailbox rows around them.
  void fill_standard(int per_mailbox = 9) {
    const std::vector<std::pair<std::string, std::string>> accounts = {
        {"acme", "ann@acme.test"}, {"acme", "bob@acme.test"}, {"zeta", "cy@zeta.test"}, {"zeta", "di@zeta.test"}};
    int conv = 0;
    for (const auto& [tenant, account] : accounts) {
      const std::string domain = account.substr(account.find('@') + 1);
      for (int i = 0; i < per_mailbox; ++i) {
        const int c = conv + i / 3;
        const std::size_t size = i % 3 == 0 ? 6000 : 300 + 250 * static_cast<std::size_t>(i);
        append(tenant, account, "INBOX", conversation_message(domain, c, 2 * (i % 3), size), 1'700'000'000 + i);
        append(tenant, account, "INBOX.Sent", conversation_message(domain, c, 2 * (i % 3) + 1, size + 100),
               1'700'000'100 + i);
      }
      conv += per_mailbox / 3 + 1;
      // Rows that belong to no mailbox, before and after the mailbox rows.
      put_raw(Keyspace::fts_posting(tenant, account, "oldterm", "Gone", 1), "");
      put_raw(Keyspace::account(tenant, account) + std::string("\0thr\0x", 6), "");
      put_raw(Keyspace::undelete(tenant, account, 1, 1), "");
    }
    put_raw(Keyspace::domain("acme", "acme.test"), "{}");
  }

  // Cuts the message's record to its first `bytes` bytes (40: undated).
  void undate(const Message& m, std::size_t bytes = 40) {
    const std::string key = Keyspace::message(m.tenant, m.account, m.mailbox, m.uid);
    put_raw(key, get_raw(key).value().substr(0, bytes));
  }
  std::string record(const Message& m) {
    return get_raw(Keyspace::message(m.tenant, m.account, m.mailbox, m.uid)).value_or("");
  }

  void put_raw(const std::string& key, const std::string& value) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  std::optional<std::string> get_raw(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  // Every row of [begin, end), however many replies that takes.
  Rows rows(const std::string& begin, const std::string& end) {
    Rows out;
    std::string from = begin;
    for (;;) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      auto r = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(from, end, o).get(); });
      for (auto& kv : r.kvs) out[kv.key] = kv.value;
      if (!r.more || r.kvs.empty()) return out;
      from = r.kvs.back().key + '\0';
    }
  }
  Rows prefixed(const std::string& prefix) { return rows(prefix, Keyspace::prefix_end(prefix)); }

  // Waits (polling, with a deadline) until the condition holds.
  template <class F>
  bool eventually(F&& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  EmbeddedCell cell;
  fdb::Database db = cell.open();
  store::blobtest::S3Server& s3_;
  std::string bucket_;
  store::BlobConfig blob_config_;
  std::unique_ptr<store::Store> store_;
  std::vector<Message> messages_;
};

inline store::blobtest::S3Server& shared_s3() {
  static auto server = std::make_unique<store::blobtest::S3Server>();
  return *server;
}

class BackfillCell : public ::testing::Test, public Cell {
 protected:
  BackfillCell() : Cell(shared_s3(), fresh_bucket()) {}
};

// "done: ... in 3s" and the like: the line with its seconds replaced by "N".
inline std::string secs_masked(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+s(\n| \\[)"), "Ns$1");
}

}  // namespace tolvin::test::backfill
