#pragma once
// The queue program's subcommands over the cell's outbound queue: list,
// show, retry, bounce, status, pause and resume. Each writes its lines and
// gives the exit status.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvin/queue/queue.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::queue::ops {

struct Plan {
  // list, show, retry, bounce, status, pause or resume
  std::string command;
  std::optional<std::string> qid;
  std::string bounce_reason;
  std::string pause_reason;
  uint64_t max = 100;  // list: 1 to 10000
  bool yes = false;
  std::string paused_by;  // pause: who, as the pause record names them
  std::string worker;     // bounce: the worker the settlement is recorded by
};

// What a bounce needs beside the queue: the store its notification is
// delivered into and the sender's mailbox. Opened only for a bounce.
struct Mailboxes {
  std::shared_ptr<const store::Store> store;
  SenderLookup lookup;
};
using OpenMailboxes = std::function<Mailboxes()>;

int run(const OutboundQueue& queue, const Plan& plan, const OpenMailboxes& open_mailboxes);

}  // namespace tolvin::queue::ops
