#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "bytes.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/thread.hpp"

namespace tolvin::store::thread {
namespace {

constexpr std::string_view kTarget = "tolvin_store::thread";
constexpr unsigned kLastSubIndex = 255;

std::optional<std::string> utf8_text(const std::optional<std::string>& v) {
  if (!v || !detail::valid_utf8(*v)) return std::nullopt;
  return v;
}

void drop_duplicate_members(std::vector<Member>& members) {
  std::set<std::pair<std::string, uint64_t>> seen;
  std::vector<Member> out;
  for (auto& m : members)
    if (seen.emplace(m.mailbox, m.uid).second) out.push_back(std::move(m));
  members = std::move(out);
}

struct Linker {
  fdb::Transaction& tx;
  std::string_view tenant, account;
  std::map<Hash16, std::string> current;              // hash -> its thread as this call knows it
  std::map<Hash16, std::string> held;                 // hash -> what its index row holds
  std::map<std::string, std::vector<Member>> attached;  // members this call linked
  unsigned next_sub = 1;
  std::optional<uint64_t> spilled;  // the change sequence taken once sub-indices ran out

  // The change-log entry of a moved member. The sub-indices of one change
  // sequence run out after 254 entries; the rest go under a fresh sequence
  // (one more "Email" step), so a sync client misses none of them.
  void log_moved(const ThreadLinkEntry& entry, const Member& m) {
    if (next_sub >= kLastSubIndex) {
      const std::string state = Keyspace::state(tenant, account, "Email");
      tx.atomic_add(state, 1);
      auto v = tx.get(state).get();
      spilled = v && v->size() >= 8 ? detail::get_le64(*v, 0) : 1;
      next_sub = 1;
    }
    const uint64_t seq = spilled.value_or(entry.change_seq);
    tx.set(Keyspace::email_change(tenant, account, seq, static_cast<uint8_t>(next_sub)),
           encode_email_change(2, m.mailbox, m.uid));
    ++next_sub;
  }

  std::string merge(const std::vector<std::string>& candidates, const ThreadLinkEntry& entry) {
    std::vector<std::pair<std::string, std::vector<Member>>> threads;
    for (const auto& t : candidates) {
      std::vector<Member> members = read_members(tx, tenant, account, t, kMemberReadLimit);
      auto it = attached.find(t);
      if (it != attached.end()) members.insert(members.end(), it->second.begin(), it->second.end());
      // Read-your-writes shows this call's own members twice otherwise.
      drop_duplicate_members(members);
      threads.emplace_back(t, std::move(members));
    }
    std::stable_sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
      if (a.second.size() != b.second.size()) return a.second.size() > b.second.size();
      return a.first < b.first;
    });
    const std::string survivor = threads.front().first;
    std::vector<std::pair<std::string, std::vector<Member>>> others(std::make_move_iterator(threads.begin() + 1),
                                                                    std::make_move_iterator(threads.end()));
    std::stable_sort(others.begin(), others.end(),
                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    size_t budget = kMergeBudget;
    for (auto& [absorbed, members] : others) {
      if (members.size() > budget) {
        metrics::add(metrics::THREAD_MERGES_DECLINED);
        log::warn(kTarget,
                  "declining a thread merge that would exceed the per-transaction rewrite limit; the conversation "
                  "stays split",
                  {log::field("thread", absorbed), log::field("members", members.size()), log::field("budget", budget)});
        continue;
      }
      budget -= members.size();
      for (const Member& m : members) {
        tx.set(Keyspace::message_thread(tenant, account, m.mailbox, m.uid), survivor);
        tx.clear(Keyspace::thread_member(tenant, account, absorbed, m.order, m.uid, m.mailbox));
        tx.set(Keyspace::thread_member(tenant, account, survivor, m.order, m.uid, m.mailbox), encode_hashes(m.hashes));
        for (const Hash16& h : m.hashes) {
          tx.set(Keyspace::thread_msgid(tenant, account, h), survivor);
          current[h] = survivor;
        }
        log_moved(entry, m);
      }
      tx.set(Keyspace::thread_alias(tenant, account, absorbed), survivor);
      for (auto& [h, t] : current)
        if (t == absorbed) t = survivor;
      auto it = attached.find(absorbed);
      if (it != attached.end()) {
        auto moved = std::move(it->second);
        attached.erase(it);
        auto& dest = attached[survivor];
        dest.insert(dest.end(), moved.begin(), moved.end());
      }
      metrics::add(metrics::THREAD_MERGES);
    }
    return survivor;
  }
};

}  // namespace

std::vector<Member> read_members(fdb::Transaction& tx, std::string_view tenant, std::string_view account,
                                 std::string_view thread_id, std::size_t limit) {
  std::vector<Member> out;
  if (limit == 0) return out;
  std::string prefix = Keyspace::thread_member_prefix(tenant, account, thread_id);
  // Paged to the limit: a thread's first reply may hold only some members.
  for (auto& [key, value] : range_kv(tx, prefix, Keyspace::prefix_end(prefix), limit, false)) {
    auto parsed = Keyspace::parse_thread_member(key, prefix.size());
    if (!parsed) continue;
    out.push_back(Member{std::move(parsed->mailbox), decode_hashes(value), parsed->order, parsed->uid});
  }
  return out;
}

std::vector<std::string> link_in_txn(fdb::Transaction& tx, std::string_view tenant, std::string_view account,
                                     const std::vector<ThreadLinkEntry>& entries) {
  Linker L{tx, tenant, account, {}, {}, {}, 1, std::nullopt};
  std::vector<std::vector<Hash16>> entry_hashes;
  std::vector<Hash16> distinct;
  std::set<Hash16> seen;
  for (const auto& e : entries) {
    std::vector<Hash16> hs;
    for (const auto& id : e.ids.all()) hs.push_back(msgid_hash(id));
    for (const auto& h : hs)
      if (seen.insert(h).second) distinct.push_back(h);
    entry_hashes.push_back(std::move(hs));
  }
  if (!distinct.empty()) {
    std::vector<fdb::Future<std::optional<std::string>>> reads;
    for (const auto& h : distinct) reads.push_back(tx.get(Keyspace::thread_msgid(tenant, account, h)));
    for (size_t i = 0; i < distinct.size(); ++i) {
      if (auto v = utf8_text(reads[i].get())) {
        L.current[distinct[i]] = *v;
        L.held[distinct[i]] = *v;
      }
    }
  }
  std::vector<std::string> result;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& hs = entry_hashes[i];
    std::vector<std::string> candidates;
    for (const auto& h : hs) {
      auto it = L.current.find(h);
      if (it != L.current.end() && std::find(candidates.begin(), candidates.end(), it->second) == candidates.end())
        candidates.push_back(it->second);
    }
    std::string tid;
    if (candidates.empty())
      tid = root_thread_id(e.mailbox, e.uid);
    else if (candidates.size() == 1)
      tid = candidates.front();
    else
      tid = L.merge(candidates, e);

    tx.set_option(fdb::TransactionOption::NextWriteNoWriteConflictRange);
    tx.set(Keyspace::message_thread(tenant, account, e.mailbox, e.uid), tid);
    tx.set_option(fdb::TransactionOption::NextWriteNoWriteConflictRange);
    tx.set(Keyspace::thread_member(tenant, account, tid, e.order, e.uid, e.mailbox), encode_hashes(hs));
    for (const auto& h : hs) {
      auto held = L.held.find(h);
      if (held == L.held.end() || held->second != tid) {
        tx.set(Keyspace::thread_msgid(tenant, account, h), tid);
        L.held[h] = tid;
      }
      L.current[h] = tid;
    }
    L.attached[tid].push_back(Member{e.mailbox, hs, e.order, e.uid});
    result.push_back(std::move(tid));
  }
  return result;
}

void unlink_in_txn(fdb::Transaction& tx, std::string_view tenant, std::string_view account,
                   std::string_view mailbox, uint64_t uid, int64_t order) {
  std::string key = Keyspace::message_thread(tenant, account, mailbox, uid);
  if (auto tid = utf8_text(tx.get(key).get()))
    tx.clear(Keyspace::thread_member(tenant, account, *tid, order, uid, mailbox));
  tx.clear(key);
}

}  // namespace tolvin::store::thread
