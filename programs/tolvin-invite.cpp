// tolvin-invite: issues, lists, shows and revokes signup invitations, and
// prints the local parts a signup can never claim.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/invite_ops.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
namespace ops = admin::invite::ops;
using ops::kMiB;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-invite new --domain <domain> [--uses N] [--days N]\n"
    "                    [--quota-mb N] [--note <text>] [--tenant <id>]\n"
    "  tolvin-invite list\n"
    "  tolvin-invite show --code-stdin\n"
    "  tolvin-invite show --id <id>\n"
    "  tolvin-invite revoke --code-stdin --yes\n"
    "  tolvin-invite revoke --id <id> --yes      (the short id shown by `list`)\n"
    "  tolvin-invite reserved                    (local parts nobody may sign up as)\n"
    "\n"
    "--days 0 issues an invitation that never expires (default 14 days).\n"
    "The code is printed once by `new` and is not recoverable afterwards: only its\n"
    "hash is stored, so that reading the database cannot hand out working invites.\n";

constexpr const char* kNoCodeOption =
    "tolvin-invite takes no code as an argument: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Give --code-stdin and type the\n"
    "code at the prompt, or pipe it in.\n";

void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The code from standard input: at a terminal behind a prompt with echo off.
core::SecretBytes read_code() {
  // With piped input the prompt is empty, so only someone at a terminal is asked for the code.
  return core::prompt_hidden(core::stdin_is_terminal() ? "invite code: " : "");
}

int64_t now_secs() { return static_cast<int64_t>(core::now_secs()); }

// Ends the program before the database is touched.
struct Exit {
  int status;
};

// Only main's try block around read_plan handles Exit, so this must be called from within
// read_plan. The text needs its own newline.
[[noreturn]] void refuse(std::string_view text, int status) {
  say(stderr, text);
  throw Exit{status};
}

// The largest --quota-mb whose bytes fit the record.
constexpr uint64_t kMaxQuotaMb = std::numeric_limits<uint64_t>::max() / kMiB;

core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"new", "list", "show", "revoke", "reserved"});
  auto not_a_number = [](std::string name) {
    return [name](std::string_view v) { return name + " must be a number, got " + core::quoted(v); };
  };
  line.text("--domain").only({"new"});
  line.text("--tenant").only({"new"});
  // The upper bound keeps the narrowing to uint32_t in read_plan lossless. The handler parses the
  // value again to tell zero from other input: for "abc" parse_u64 holds no number, which does not
  // equal 0, so the second text is used.
  line.number("--uses", 1, std::numeric_limits<uint32_t>::max()).only({"new"}).says([](std::string_view v) {
    return core::parse_u64(v) == uint64_t{0} ? std::string("--uses must be at least 1")
                                             : "--uses must be a number, got " + core::quoted(v);
  });
  line.number("--days").only({"new"}).says(not_a_number("--days"));
  // The cap makes the later multiplication by kMiB fit in 64 bits. Text that is no number and a
  // number above the cap get different messages.
  line.number("--quota-mb", 0, kMaxQuotaMb).only({"new"}).says([](std::string_view v) {
    if (!core::parse_u64(v)) return "--quota-mb must be a number, got " + core::quoted(v);
    return "--quota-mb must be at most " + std::to_string(kMaxQuotaMb) + " (MiB), got " + core::quoted(v);
  });
  line.text("--note").only({"new"});
  line.flag("--code-stdin").only({"show", "revoke"});
  line.text("--id").only({"show", "revoke"});
  line.flag("--yes").only({"revoke"});
  return line;
}

ops::Plan read_plan(const core::Options& args) {
  const std::string& sub = args.command();
  if (sub == "new") {
    auto domain = args.text("--domain");
    if (!domain) args.refuse("new requires --domain");
    ops::NewPlan p;
    p.tenant = args.text("--tenant");
    p.uses = static_cast<uint32_t>(args.number_or("--uses", 1));
    p.days = args.number_or("--days", 14);
    // 0 means no expiry and skips the test; for other values an empty result from expiry refuses
    // the run. The message dereferences the typed --days, so the default of 14 must be one that
    // expiry accepts.
    if (p.days > 0 && !ops::expiry(now_secs(), p.days))
      args.refuse("--days must be a number, got " + core::quoted(*args.text("--days")));
    p.domain = core::ascii_lower(core::trim_unicode_ws(*domain));
    p.quota_bytes = args.number_or("--quota-mb", 1024) * kMiB;
    p.note = args.text("--note").value_or("");
    return p;
  }
  if (sub == "list") return ops::ListPlan{};
  if (sub == "show" || sub == "revoke") {
    const bool by_code = args.flag("--code-stdin");
    auto id = args.text("--id");
    if (!by_code && !id) args.refuse(sub + " requires --code-stdin or --id");
    if (by_code && id) refuse("give --code-stdin or --id, not both\n", 2);
    // The confirmation is checked before read_code runs, so nobody is asked to type a code for a
    // run that would then be refused.
    if (sub == "revoke" && !args.flag("--yes"))
      refuse("revoke would permanently delete this invite; re-run with --yes\n", 1);
    std::string short_id = id ? core::ascii_lower(core::trim_unicode_ws(*id)) : "";
    // read_code runs only without an id, so a lookup by id never waits here for standard input.
    if (sub == "show") return ops::ShowPlan{id.has_value(), std::move(short_id), id ? core::SecretBytes() : read_code()};
    return ops::RevokePlan{id.has_value(), std::move(short_id), id ? core::SecretBytes() : read_code()};
  }
  // Only reserved gets here, as the other subcommands have returned. One added to command_line
  // without a branch above would land here too and print the reserved list. Exit with 0 makes main
  // finish without starting the database client.
  ops::print_reserved();
  throw Exit{0};
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    // Runs on the raw arguments before the parser, at any position, and prints only the fixed
    // text, so a code typed after --code is not echoed. The "=" in the prefix test is what lets
    // --code-stdin through.
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--code" || a.starts_with("--code=")) {
        say(stderr, kNoCodeOption);
        return 2;
      }
    }
    const core::Options args = command_line().parse(argc, argv);
    // An optional lets the plan be built inside the try block and used after it; a throw that
    // leaves it empty also leaves this lambda.
    std::optional<ops::Plan> plan;
    try {
      plan.emplace(read_plan(args));
    } catch (const Exit& e) {
      return e.status;
    }
    // Started only once a plan exists, and declared before the runtime so that it is destroyed
    // after it.
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return ops::run(admin::ProvisionRegistry(fdb::Database::open()), *plan); });
  });
}
