// tolvin-seed: fills a scratch cell with numbered load-test accounts, each
// with a password and generated messages in its INBOX.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/programs/seed.hpp"
#include "tolvin/programs/seed_run.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/scratch.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using tolvin::programs::seed::Settings;

// Account tasks run on threads of their own, at most this many.
constexpr uint64_t kMaxConcurrency = 1024;

// Shown by main when the raw argument scan finds the password itself on the command line.
constexpr const char* kPasswordArgument =
    "tolvin-seed takes no password as an argument: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Give --password-file <file> (readable\n"
    "by its owner only) or --password-stdin.\n";
// Shown by main when read_password returns no value, which means neither password option was
// given.
constexpr const char* kNoPassword =
    "tolvin-seed needs the password of the accounts it creates: give --password-file\n"
    "<file> (readable by its owner only) or --password-stdin; nothing was written.\n";

// Writes by length, so the view needs no terminating NUL and a percent sign in the text is printed
// as it stands.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The defaults and the limit of 1024 are written out by hand here, while the parser takes them
// from Settings and kMaxConcurrency. A change there needs the same change in this text.
constexpr const char* kUsage =
    "usage: tolvin-seed --mailboxes N (--password-file <file> | --password-stdin)\n"
    "                   [--start-index N] [--msgs-per-mailbox N] [--profile nvme_2tb|nvme_8tb]\n"
    "                   [--bytes-per-mailbox N] [--domain D] [--tenant NAME] [--concurrency N]\n"
    "\n"
    "Fills a SCRATCH cluster (one tolvin-mark-scratch has marked) with load-test\n"
    "accounts user<i>@<domain>, each with the given password and generated\n"
    "messages in its INBOX. A re-run adds another set of messages to every INBOX.\n"
    "\n"
    "  --mailboxes N          accounts to seed, from --start-index (default 0)\n"
    "  --msgs-per-mailbox N   messages per account (default 20)\n"
    "  --profile P            nvme_2tb or nvme_8tb (default): only sets the default\n"
    "                         of --bytes-per-mailbox, 600000 or 1300000\n"
    "  --bytes-per-mailbox N  bytes of mail per account\n"
    "  --domain D             domain of the accounts (default loadtest.local)\n"
    "  --tenant NAME          tenant of the accounts (default LoadTest)\n"
    "  --concurrency N        accounts worked at once, 1 to 1024 (default 512)\n"
    "  --password-file FILE   the accounts' password, in a file only its owner reads\n"
    "  --password-stdin       the password from standard input (hidden at a terminal)\n"
    "\n"
    "Plan, progress and summary lines go to standard error.\n"
    "Exit 1 when set-up fails or an account could not be seeded; exit 2 on usage.\n";

// The presets come from a default-constructed Settings, so the parser and the struct cannot
// disagree. --bytes-per-mailbox has no preset because its default depends on --profile, which
// read_settings resolves.
core::CommandLine command_line() {
  core::CommandLine line(kUsage);
  const Settings defaults;
  line.number("--mailboxes").required();
  line.number("--start-index").preset_number(defaults.start);
  line.number("--msgs-per-mailbox").preset_number(defaults.msgs);
  line.text("--profile").preset(defaults.profile);
  line.number("--bytes-per-mailbox");
  line.text("--domain").preset(defaults.domain);
  line.text("--tenant").preset(defaults.tenant);
  // 0 would never let a task start.
  line.number("--concurrency").preset_number(defaults.concurrency).clamped(1, kMaxConcurrency);
  line.path("--password-file");
  line.flag("--password-stdin");
  return line;
}

// Turns parsed options into Settings and checks what a single option's declaration cannot:
// combinations of options and the profile names. The dereference of --mailboxes relies on
// command_line declaring it required.
Settings read_settings(const core::Options& args) {
  Settings s;
  s.mailboxes = *args.number("--mailboxes");
  s.start = args.number_or_default("--start-index");
  // Written as a subtraction because start + mailboxes could itself wrap around. With a start 9
  // below the largest uint64_t, 9 mailboxes pass, while 10 are refused because their sum would
  // wrap to 0.
  if (s.mailboxes > std::numeric_limits<uint64_t>::max() - s.start)
    args.refuse("--start-index and --mailboxes together pass the largest account index");
  s.msgs = args.number_or_default("--msgs-per-mailbox");
  s.profile = args.text_or_default("--profile");
  if (s.profile != "nvme_2tb" && s.profile != "nvme_8tb")
    args.refuse("--profile must be nvme_2tb or nvme_8tb, got " + core::quoted(s.profile));
  // An explicit byte count wins over the profile. The profile was checked just above, so the
  // second figure can only mean nvme_8tb.
  s.bytes = args.number_or("--bytes-per-mailbox", s.profile == "nvme_2tb" ? 600'000 : 1'300'000);
  s.domain = args.text_or_default("--domain");
  s.tenant = args.text_or_default("--tenant");
  s.concurrency = args.number_or_default("--concurrency");
  // Refused because read_password looks at the file first and would silently ignore standard
  // input.
  if (args.given("--password-file") && args.flag("--password-stdin"))
    args.refuse("give --password-file or --password-stdin, not both");
  return s;
}

// The accounts' password: from a file only its owner may read, or one line
// of standard input (behind a prompt with echo off at a terminal).
std::optional<core::SecretBytes> read_password(const core::Options& args) {
  if (auto path = args.text("--password-file")) {
    // Declared outside the try block so that the bytes outlive it and the view taken below stays
    // valid.
    std::optional<core::SecretBytes> read;
    try {
      read.emplace(core::read_secret_file(*path));
    } catch (const tolvin::Error& e) {
      // Adds the path, with control characters escaped, to the cause. "Nothing was written" holds
      // because main reads the password before it starts the database network.
      throw tolvin::Error("cannot use the password file " + core::escape_controls(*path) + ": " + e.what() +
                          "; nothing was written");
    }
    const core::SecretBytes& raw = *read;
    // Strips line endings at the end, so a file holding "secret\r\n" gives "secret". Spaces and
    // line breaks inside the password stay part of it.
    std::string_view text = raw.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return core::SecretBytes(std::string(text));
  }
  // The prompt text is empty when input is piped, since nobody is there to read it.
  if (args.flag("--password-stdin"))
    return core::prompt_hidden(core::stdin_is_terminal() ? "Password of the seeded accounts: " : "");
  return std::nullopt;
}

// Reads the settings first, then opens the database and checks the scratch marker, and only then
// touches the object store. Keep that order: ensure_bucket must not run for a cluster that is
// about to be refused.
int body(const Settings& s, uint64_t size, const std::string& password) {
  const uint64_t inline_max = core::settings::number(core::settings::kBlobInlineMax);
  const store::BlobConfig blob_config = store::BlobConfig::from_env();
  const std::string cell = core::settings::text(core::settings::kCellId).value_or("cell-dev-1");
  fdb::Database db = fdb::Database::open();
  // A default cluster file may name a live cell: only a cluster marked as a
  // scratch cluster takes generated accounts.
  auto role = store::scratch::cluster_role(db);
  // role is an optional, and an empty one compares unequal to a string, so an unmarked cluster is
  // refused just like one with a different marker.
  if (role != std::string(store::scratch::kScratch)) {
    say("refusing to seed " + db.describe() + ": its cluster-role marker is " +
        (role ? core::quoted(*role) : std::string("unset")) +
        ", not \"scratch\"; nothing was written. Mark a development cluster with tolvin-mark-scratch --set\n");
    return 1;
  }
  store::BlobStore blob = store::BlobStore::connect(blob_config);
  blob.ensure_bucket();
  store::Store store(db, blob);
  store.with_inline_max(inline_max);
  admin::ProvisionRegistry registry(fdb::Database::open());

  return tolvin::programs::seed::run(s, size, password, store, registry, cell);
}

}  // namespace

// Arguments, settings and password are all settled before the database network starts, so a
// mistake in them ends the run without contacting the cluster.
int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout, log::Level::Warn);
    // Looks at the raw arguments before the parser does, so a password given as an argument gets
    // its own explanation. "--password=x" matches, but "--password-file" does not, because the
    // prefix tested includes the equals sign.
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--password" || a.starts_with("--password=")) {
        say(kPasswordArgument);
        return 1;
      }
      if (!core::valid_utf8(a)) {
        say("tolvin-seed: the argument " + core::quoted(a) + " is not UTF-8 text\n");
        return 1;
      }
    }
    const core::Options args = command_line().parse(argc, argv);
    const Settings s = read_settings(args);
    auto password = read_password(args);
    if (!password) {
      say(kNoPassword);
      return 1;
    }
    const uint64_t size = tolvin::programs::seed::message_size(s.bytes, s.msgs);
    // Decimal gigabytes, for the plan line alone; the seeding works from size and the settings.
    const double gb = static_cast<double>(size * s.msgs * s.mailboxes) / 1e9;
    char volume[64];
    std::snprintf(volume, sizeof volume, "%.1f", gb);
    // The two escaped bytes are the UTF-8 multiplication sign. The space after them matters: a hex
    // escape swallows every hex digit that follows it.
    say("seed: " + std::to_string(s.mailboxes) + " mailboxes (from " + std::to_string(s.start) + ") \xC3\x97 " +
        std::to_string(s.msgs) + " msgs \xC3\x97 ~" + std::to_string(size) + "B = ~" + volume +
        " GB blobs, tenant=" + core::escape_controls(s.tenant) + " domain=" + core::escape_controls(s.domain) +
        " conc=" + std::to_string(s.concurrency) + "\n");
    // The FoundationDB client needs its network running before a database is used. As a local
    // declared before the call, it stays alive until body has returned.
    fdb::Network network;
    return body(s, size, password->str());
  });
}
