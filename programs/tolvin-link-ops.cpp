// tolvin-link-ops: lists, shows, audits and revokes download links. A token
// is read only from standard input, never from the command line, and is
// never printed.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/links/commands.hpp"
#include "tolvin/links/ops.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace ops = links::ops;
using namespace links::commands;

// Turns one command line into a Plan value and then carries that plan out against the cell's
// store. parse settles the whole choice of options, including the read of a token from standard
// input, before main starts the FoundationDB network, so a refused command line touches no
// database. body then connects the blob store, opens the database and hands a Store with the plan
// to links::commands::run, whose result is the exit status. The plan is the one thing passed
// between the two halves: for both forms of revoke it carries the --apply choice.
constexpr std::string_view kUsage =
    "usage:\n"
    "  tolvin-link-ops list   --tenant T [--account a@d] [--max N] [--state S]\n"
    "  tolvin-link-ops show   (--link HEXPREFIX | --token-stdin)\n"
    "  tolvin-link-ops audit  (--link HEXPREFIX | --token-stdin)\n"
    "  tolvin-link-ops revoke (--link HEXPREFIX | --token-stdin) [--apply]\n"
    "  tolvin-link-ops revoke --tenant T --account a@d --all [--apply]\n"
    "\n"
    "  --tenant T          tenant id (required for list and for bulk revoke)\n"
    "  --account a@d       one sender's links, read from their own index (cheap).\n"
    "                      Without it, list walks every link and filters by tenant.\n"
    "  --link HEXPREFIX    a link id as shown in the LINK column of a listing. It is\n"
    "                      the sha256 of the token: it names a link and is NOT a URL.\n"
    "  --token-stdin       read a token, or a pasted download URL, from stdin. There\n"
    "                      is no --token flag: an argument is visible in `ps`, in\n"
    "                      shell history and in any transcript, and a link token is a\n"
    "                      bearer capability.\n"
    "  --all               with --tenant/--account: revoke every LIVE link they have\n"
    "  --max N             bound the scan                                     [200]\n"
    "  --state S           filter a listing: live|expired|revoked|exhausted|reclaimed\n"
    "  --apply             actually revoke. WITHOUT IT NOTHING IS CHANGED.\n"
    "\n"
    "No output of this tool contains a usable token; the plaintext token is never\n"
    "stored, so a listing has nothing to leak.\n";

// Ceiling for --max. parse lowers a larger value to it without refusing the command.
constexpr uint64_t kMaxBound = 100'000;

// Puts the problem in front of the full usage text. It serves as line.refusal and is also called
// by the handlers for a missing and an unknown command, so these refusals share one shape.
std::string refusal(std::string_view problem) { return fmt::format("tolvin-link-ops: {}\n\n{}", problem, kUsage); }

core::CommandLine command_line() {
  core::CommandLine line(std::string(kUsage), {"list", "show", "audit", "revoke"});
  line.refusal = refusal;
  line.on_missing_command = [] { throw core::Usage{refusal("expected one of: list, show, audit, revoke")}; };
  line.on_unknown_command = [](std::string_view word) {
    // "-x" and "--foo" are reported as options; a lone "-" is shorter than two characters and is
    // reported as a subcommand.
    const bool option = word.size() >= 2 && word[0] == '-';
    throw core::Usage{refusal(std::string(option ? "unknown option " : "unknown subcommand ") +
                              tolvin::core::quoted(word) + "; expected one of: list, show, audit, revoke")};
  };
  line.text("--tenant").only({"list", "revoke"});
  line.text("--account").only({"list", "revoke"});
  // The lower bound of 1 makes 0 a refusal here, while a value that is too high is left for parse
  // to cap.
  line.number("--max", 1)
      .only({"list", "revoke"})
      .says([](std::string_view) { return "--max must be a positive whole number"; })
      .says_when_missing("--max must be a positive whole number");
  line.text("--state").only({"list"});
  line.text("--link").only({"show", "audit", "revoke"});
  line.flag("--token-stdin").only({"show", "audit", "revoke"});
  line.flag("--all").only({"revoke"});
  line.flag("--apply").only({"revoke"});
  return line;
}

// The token of --token-stdin: one line of standard input, at most a few KiB,
// not echoed by a terminal, and wiped once hashed; none when the line holds
// no token. A standard input that cannot be read (closed, say) is refused
// for what it is, not taken for a token that names no link.
std::optional<links::LinkId> token_from_stdin(const core::Options& args) {
  try {
    const core::SecretBytes line = core::prompt_hidden("");
    return ops::hash_of_token(line.str());
  } catch (const tolvin::Error& e) {
    // No return follows this handler, so the function relies on refuse not returning.
    args.refuse(std::string("--token-stdin: ") + tolvin::core::escape_controls(e.what()));
  }
}

// Builds one of five plans. The checks rely on refuse not returning, because later lines
// dereference the optionals that it guards.
Plan parse(const core::Options& args) {
  const std::string& sub = args.command();
  const bool apply = sub == "revoke" && args.flag("--apply");
  // Mirrors the subcommands that command_line allows for --max, --tenant and --account, so a
  // change to one belongs in the other. For show and audit the values stay at their defaults and
  // enter no plan.
  const bool takes_bound = sub == "list" || sub == "revoke";
  // Without --max the bound is 200; 500 stays 500, and 250000 becomes 100000.
  const uint64_t bound = takes_bound ? std::min(args.number_or("--max", 200), kMaxBound) : 200;
  const std::optional<std::string> tenant = takes_bound ? args.text("--tenant") : std::nullopt;
  const std::optional<std::string> account = takes_bound ? args.text("--account") : std::nullopt;
  const bool has_tenant = tenant && !tenant->empty();
  if (sub == "list") {
    if (!has_tenant) args.refuse("list needs --tenant");
    const std::optional<std::string> state = args.text("--state");
    // The name is only checked here: ListPlan carries the text, not the parsed state.
    if (state && !links::state_from_name(*state))
      args.refuse("--state must be live, expired, revoked, exhausted or reclaimed");
    return ListPlan{*tenant, account, state, bound};
  }
  const bool token_stdin = args.flag("--token-stdin");
  const std::optional<std::string> link = args.text("--link");
  if (token_stdin && link) args.refuse("give --link or --token-stdin, not both");
  // Decided before a selector is demanded, because a bulk revoke picks its links by tenant and
  // account.
  if (sub == "revoke" && args.flag("--all")) {
    if (!account || !has_tenant) args.refuse("bulk revoke needs --tenant and --account");
    return RevokeAllPlan{*tenant, *account, bound, apply};
  }
  if (!token_stdin && !link) {
    if (sub == "revoke") args.refuse("revoke needs --link, --token-stdin, or --all with --tenant/--account");
    args.refuse(sub + " needs --link or --token-stdin");
  }
  // A starting value only; both branches below replace it.
  Selector selector = PrefixSelector{};
  if (link) {
    auto prefix = ops::hex_prefix(*link);
    if (!prefix)
      args.refuse("--link takes a hex link id (an even number of hex characters), as shown in the LINK column of a "
                  "listing");
    selector = PrefixSelector{*prefix};
  } else {
    // Standard input is read after the option checks, so a wrong command line is refused without
    // waiting for a token. A line without a token still yields a TokenSelector, holding an empty
    // optional.
    selector = TokenSelector{token_from_stdin(args)};
  }
  if (sub == "revoke") return RevokePlan{selector, apply};
  if (sub == "audit") return AuditPlan{selector};
  return ShowPlan{selector};
}

int body(const Plan& plan) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db;
  // Only the database open is covered here; an error from connecting the blob store above passes
  // to the caller.
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    core::lines::err(std::string("cannot open FoundationDB: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  // The temporary Store lives until run returns, and db outlives it.
  return links::commands::run(store::Store(*db, std::move(blob)), plan);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const Plan plan = parse(command_line().parse(argc, argv));
    // Declared before the runtime and so destroyed after it; the database opened in body is gone
    // before either.
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(plan); });
  });
}
