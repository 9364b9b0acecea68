#pragma once
// The full-text backfill's ceiling: everything tolvin-backfill-fts does but
// the index writes. Every mailbox's uids are listed and every body fetched
// through the store, as the program reads them, then its searchable text
// analysed, on as many threads as the program works mailboxes at once; all
// of it timed. Also the key layout's floor of the index rows those messages
// get: a posting key per distinct term and the forward row (key and value).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/store/fts.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::bench {

struct ReadAnalysis {
  double secs = 0;
  std::size_t messages = 0;
  std::size_t body_bytes = 0;
  std::size_t terms = 0;        // distinct terms, summed over the messages
  std::size_t floor_bytes = 0;  // keys and values of the index rows
};

inline ReadAnalysis read_and_analyse(const store::Store& st, unsigned threads) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::vector<store::MailboxTriple> boxes;
  std::optional<std::string> cursor;
  do {
    store::MailboxPage page = st.scan_mailboxes(cursor, 256);
    for (auto& m : page.mailboxes) boxes.push_back(std::move(m));
    cursor = page.cursor;
  } while (cursor);
  std::atomic<std::size_t> next{0}, messages{0}, bytes{0}, terms{0}, floor{0};
  auto worker = [&] {
    std::size_t n = 0, b = 0, t = 0, f = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < boxes.size();) {
      const auto& m = boxes[i];
      if (!st.body_searchable(m.tenant, m.account)) continue;
      for (uint64_t uid : st.list_uids(m.tenant, m.account, m.mailbox)) {
        std::optional<std::string> body = st.fetch(m.tenant, m.account, m.mailbox, uid);
        if (!body) continue;
        std::vector<std::string> set = store::fts::tokenize(backfill::fts_text::searchable_text(*body));
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        ++n;
        b += body->size();
        t += set.size();
        if (set.empty()) continue;
        const std::size_t posting = store::Keyspace::fts_posting(m.tenant, m.account, "", m.mailbox, uid).size();
        f += store::Keyspace::fts_forward(m.tenant, m.account, m.mailbox, uid).size() + set.size() - 1;
        for (const auto& term : set) f += posting + 2 * term.size();  // the key, and the term in the list
      }
    }
    messages += n;
    bytes += b;
    terms += t;
    floor += f;
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  ReadAnalysis out;
  out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  out.messages = messages.load();
  out.body_bytes = bytes.load();
  out.terms = terms.load();
  out.floor_bytes = floor.load();
  return out;
}

}  // namespace tolvin::bench
