#include "tolvin/store/range.hpp"

#include "store/paging.hpp"

namespace tolvin::store {

namespace {
template <class Visit>
void page_range(fdb::Transaction& tx, std::string_view begin, std::string_view end, bool snapshot, Visit&& visit) {
  std::string from(begin);
  std::string to(end);
  fdb::RangeOptions opts;
  opts.mode = fdb::StreamingMode::WantAll;
  opts.snapshot = snapshot;
  opts.iteration = 1;
  for (;;) {
    if (from >= to) return;
    fdb::RangeResult page = tx.get_range(from, to, opts).get();
    if (page.kvs.empty()) return;
    from = page.kvs.back().key;  // before the visitor takes the keys
    from += '\0';
    for (fdb::KeyValue& kv : page.kvs)
      if (!visit(kv)) return;
    if (!page.more) return;
    ++opts.iteration;
  }
}
}  // namespace

std::vector<std::string> range_keys(fdb::Transaction& tx, std::string_view begin, std::string_view end,
                                    bool snapshot) {
  std::vector<std::string> out;
  page_range(tx, begin, end, snapshot, [&](fdb::KeyValue& kv) {
    out.push_back(std::move(kv.key));
    return true;
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> range_kv(fdb::Transaction& tx, std::string_view begin,
                                                          std::string_view end, std::size_t limit, bool snapshot) {
  std::vector<std::pair<std::string, std::string>> out;
  page_range(tx, begin, end, snapshot, [&](fdb::KeyValue& kv) {
    out.emplace_back(std::move(kv.key), std::move(kv.value));
    return out.size() < limit;
  });
  return out;
}

void scan_rows(fdb::Database& db, std::string_view begin, std::string_view end,
               const std::function<void(const fdb::KeyValue&)>& visit) {
  detail::for_each_row(db, begin, end, visit);
}

}  // namespace tolvin::store
