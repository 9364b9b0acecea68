#include "tolvin/migrate/queue_sink.hpp"

#include <map>

#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/core/uuid.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::migrate {

std::string QueueSink::submit(std::string_view, std::string_view sender, const std::vector<std::string>& recipients,
                              std::string_view message) {
  return enqueue(std::nullopt, sender, recipients, message);
}

std::string QueueSink::submit_via(std::string_view relay_host, std::string_view, std::string_view sender,
                                  const std::vector<std::string>& recipients, std::string_view message) {
  return enqueue(std::string(relay_host), sender, recipients, message);
}

std::string QueueSink::enqueue(const std::optional<std::string>& relay_host, std::string_view sender,
                               const std::vector<std::string>& recipients, std::string_view message) const {
  const store::BlobStore* blobs = store_->blob();
  if (blobs == nullptr) throw SinkError("blob: no object store");
  store::BlobId blob{store::BlobId::Bytes{}};
  try {
    // Always an object, never inline: the delivery runners read the body
    // from the object store by its digest.
    blob = blobs->put(message);
  } catch (const store::StoreError& e) {
    throw SinkError(e.what());
  }
  const uint64_t now = core::now_secs();

  // By lower-cased domain, in byte order; each group keeps its recipients
  // as passed, in order.
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& r : recipients) {
    const size_t at = r.rfind('@');
    // An empty domain would queue an entry no runner can route.
    if (at == std::string::npos || at + 1 == r.size()) throw SinkError("recipient has no domain: " + r);
    groups[core::ascii_lower(std::string_view(r).substr(at + 1))].push_back(r);
  }

  std::string batch = core::uuid_v4();
  std::erase(batch, '-');
  std::string last;
  size_t n = 0;
  for (auto& [domain, rcpts] : groups) {
    queue::QueueEntry entry;
    entry.qid = "mig-" + batch + "-" + std::to_string(n);
    entry.accept_id = "acc-mig-" + batch + "-" + std::to_string(n);
    entry.sender = std::string(sender);
    entry.domain = domain;
    entry.rcpts = rcpts;
    entry.blob = blob;
    entry.size = message.size();
    entry.route = "default";
    entry.relay = relay_host;
    try {
      // Sets the same two keys on every attempt, so an unknown commit
      // result retried never makes a second entry.
      queue_->enqueue(entry, now);
    } catch (const store::StoreError& e) {
      throw SinkError(e.what());
    }
    last = entry.qid;
    ++n;
  }
  return last;
}

}  // namespace tolvin::migrate
