#pragma once
// The migration program's message submission: the body into the object
// store, one outbound queue entry and ledger row per recipient domain, in
// the queue format the platform's submission path writes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate {

// A hand-off that did not queue; what() is the sink's error text.
class SinkError : public tolvin::Error {
 public:
  using tolvin::Error::Error;
};

// The submission interface: each call blocks until the message is queued
// and returns a success text, or throws SinkError. The first text argument
// is an identifier of the caller's that a sink may ignore.
class SubmitSink {
 public:
  virtual ~SubmitSink() = default;
  virtual std::string submit(std::string_view tag, std::string_view sender, const std::vector<std::string>& recipients,
                             std::string_view message) = 0;
  // The same, handed to the relay host (a host, optionally ":" and a port)
  // without an MX look-up.
  virtual std::string submit_via(std::string_view relay_host, std::string_view tag, std::string_view sender,
                                 const std::vector<std::string>& recipients, std::string_view message) = 0;
};

class QueueSink : public SubmitSink {
 public:
  QueueSink(std::shared_ptr<const store::Store> store, std::shared_ptr<const queue::OutboundQueue> queue)
      : store_(std::move(store)), queue_(std::move(queue)) {}

  // Success text: the queue id of the last entry written, empty when there
  // were no recipients.
  std::string submit(std::string_view tag, std::string_view sender, const std::vector<std::string>& recipients,
                     std::string_view message) override;
  std::string submit_via(std::string_view relay_host, std::string_view tag, std::string_view sender,
                         const std::vector<std::string>& recipients, std::string_view message) override;

  std::string enqueue(const std::optional<std::string>& relay_host, std::string_view sender,
                      const std::vector<std::string>& recipients, std::string_view message) const;

 private:
  std::shared_ptr<const store::Store> store_;
  std::shared_ptr<const queue::OutboundQueue> queue_;
};

}  // namespace tolvin::migrate
