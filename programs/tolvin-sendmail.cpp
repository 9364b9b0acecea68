// tolvin-sendmail: submits one message from standard input into the cell's
// outbound queue, signed with the cell's DKIM key, one entry per recipient
// domain. It delivers nothing itself.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/queue/submit.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;

struct Request {
  std::string sender;
  std::vector<std::string> recipients;
  std::optional<std::string> tenant;  // as given
  std::string message;
};

std::vector<std::string> split_recipients(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view piece = core::trim_unicode_ws(
        std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The message, at most the largest the store takes: one byte more is read to
// tell a bigger one, which is refused before anything is queued.
std::string read_stdin() {
  constexpr size_t kMax = store::kMaxMessageBytes;
  std::string data;
  char buf[65536];
  while (data.size() <= kMax) {
    ssize_t n = ::read(0, buf, std::min(sizeof buf, kMax + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw tolvin::Error(std::string("reading standard input: ") + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kMax)
    throw tolvin::Error("the message on standard input is larger than " + std::to_string(kMax) +
                        " bytes, the largest the store takes; nothing was queued");
  return data;
}

constexpr const char* kUsage =
    "usage: tolvin-sendmail --from <address> --to <address[,address...]> [--tenant <id>]\n"
    "\n"
    "Reads one message from standard input, signs it with the cell's DKIM key\n"
    "(TOLVIN_DKIM_KEY, TOLVIN_DKIM_DOMAIN, TOLVIN_DKIM_SELECTOR) and queues it for\n"
    "delivery, one entry per recipient domain. It delivers nothing itself.\n"
    "--tenant names the tenant of a sender that is not a hosted account.\n";

core::CommandLine command_line() {
  core::CommandLine line(kUsage);
  line.text("--from").says_when_missing("missing --from <address>");
  line.text("--to").says_when_missing("missing --to <address[,address...]>");
  line.text("--tenant");
  return line;
}

Request parse(const core::Options& args) {
  Request r;
  auto from = args.text("--from");
  if (!from) args.refuse("missing --from <address>");
  auto to = args.text("--to");
  if (!to) args.refuse("missing --to <address[,address...]>");
  r.sender = *from;
  r.recipients = split_recipients(*to);
  r.tenant = args.text("--tenant");
  // Addresses end up in SMTP commands and in notification headers: check
  // them all before anything of the cell is touched.
  if (!tolvin::queue::valid_mailbox(r.sender)) throw tolvin::Error("bad sender address: " + r.sender);
  for (const auto& rcpt : r.recipients)
    if (!tolvin::queue::valid_mailbox(rcpt)) throw tolvin::queue::SubmitError::bad_recipient(rcpt);
  return r;
}

// What the run needs besides the message, checked before the message is
// read: the signing key and the settings of the object store and the cell.
struct Ready {
  std::shared_ptr<const tolvin::queue::DkimSignerRsa> signer;
  store::BlobConfig blobs;
};

Ready prepare() {
  Ready ready;
  ready.signer = tolvin::queue::load_signer();
  if (!ready.signer) throw tolvin::Error("TOLVIN_DKIM_KEY not configured or unreadable");
  ready.blobs = store::BlobConfig::from_env();
  fdb::check_default_cell_settings();
  return ready;
}

// The tenant the entries are queued for: the sender's own, when the sender is
// a hosted account (a given --tenant must agree); otherwise the given
// --tenant, which must exist.
std::string resolve_tenant(const fdb::Database& db, const Request& r) {
  admin::provision::ProvisionRegistry reg(db);
  auto coords = reg.mailbox_coords(r.sender);
  if (coords) {
    if (r.tenant && *r.tenant != coords->tenant_id)
      throw tolvin::Error("--tenant " + *r.tenant + " is not the tenant of " + r.sender + " (" + coords->tenant_id + ")");
    return coords->tenant_id;
  }
  if (!r.tenant) throw tolvin::Error(r.sender + " is no hosted account; name its tenant with --tenant <id>");
  if (!reg.get_tenant(*r.tenant)) throw tolvin::Error("no tenant " + *r.tenant);
  return *r.tenant;
}

int body(const Request& r, const Ready& ready) {
  const auto& signer = ready.signer;
  store::BlobStore blob = store::BlobStore::connect(ready.blobs);
  blob.ensure_bucket();
  fdb::Database store_db = fdb::Database::open();
  auto st = std::make_shared<store::Store>(store_db, std::move(blob));
  auto queue = std::make_shared<queue::OutboundQueue>(fdb::Database::open());
  const std::string tenant = resolve_tenant(store_db, r);
  tolvin::queue::Submitter submitter{st, queue, signer};
  const std::string id = tolvin::queue::new_submission_id(tolvin::queue::now_secs());
  tolvin::queue::Submitted done =
      submitter.submit_via(std::nullopt, tenant, r.sender, r.recipients, r.message, id, tolvin::queue::now_secs());
  std::string ids;
  for (const auto& a : done.accept_ids) ids += (ids.empty() ? "" : ", ") + a;
  std::string line = "queued " + std::to_string(done.accept_ids.size()) + " recipient-domain(s); blob " +
                     done.blob.hex().substr(0, 8) + "; accept-ids: " + ids + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout);
    Request r = parse(command_line().parse(argc, argv));
    const Ready ready = prepare();
    r.message = read_stdin();
    if (r.message.empty()) throw tolvin::Error("empty message on stdin");
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(r, ready); });
  });
}
