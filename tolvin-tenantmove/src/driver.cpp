/*
 * Turns the parsed options of one tenant move into an exit status. The entry point first applies
 * the checks that need no cluster, then compares the identities of the two cluster files, and
 * after that starts the network and the runtime and runs the phase inside it. Both cells are
 * opened from settings read beforehand, so a missing or shared object store stops the move before
 * a database is touched. A refused command gives 2, a missing confirmation or a MoveError gives 1,
 * and a phase that ran gives its own status.
 */
#include "tolvin/tenantmove/driver.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/phases.hpp"

namespace tolvin::tenantmove {

namespace {

// Standard output is flushed first, so that a message on stderr lands after the progress printed
// before it when both streams go to one place.
void say(std::FILE* to, const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

constexpr std::string_view kFileScheme = "file://";

// The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
// byte above 7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// scheme://host:port/path with the default port made explicit, scheme and
// host in lower case and trailing slashes dropped.
std::string normal_endpoint(std::string_view url) {
  // Without a scheme separator the text comes back as it is, so two such endpoints are compared
  // byte for byte.
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::string scheme = lower(std::string(url.substr(0, sep)));
  std::string_view rest = url.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  // When there is no slash the count is npos and the whole rest is the authority. The path below
  // keeps its case, since object paths are case-sensitive.
  std::string authority = lower(std::string(rest.substr(0, slash)));
  std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The last colon introduces a port unless a closing bracket follows it, in which case it lies
  // inside a bracketed IPv6 host and the default port is still to be added. With scheme HTTPS,
  // Host/A/ becomes host:443/A, while Host:9000 keeps its port.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos)
    authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority + path;
}

// The directory of a file endpoint in one comparable form. The caller must have checked the file
// scheme, because the scheme's length is cut off unread.
std::string file_dir(std::string_view endpoint) {
  std::filesystem::path dir(std::string(endpoint.substr(kFileScheme.size())));
  std::error_code ec;
  // weakly_canonical resolves symbolic links in the part of the path that exists and accepts a
  // tail that does not, so a directory not yet created can still be compared.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  // On an error the path as written is tidied lexically instead. The loop below stops at one
  // character, which keeps the root directory from becoming an empty string.
  std::string out = (ec ? dir : canonical).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Opens a cluster and turns a failure into a MoveError that says which side it was, since the two
// paths alone need not tell the operator.
fdb::Database open_db(const std::string& path, const char* side) {
  try {
    return fdb::Database::open(path);
  } catch (const tolvin::Error& e) {
    throw MoveError::fdb(std::string(side) + " cluster " + path + ": " + e.what());
  }
}

// Builds a store over a database handle of its own, which it takes by move; the handles in
// Endpoints come from open_db.
std::shared_ptr<const store::Store> open_store(const std::string& path, store::BlobStore objects, uint64_t limit) {
  // The lambda is called at once, so the handle can be initialised from inside a try block and
  // still be moved into the store.
  fdb::Database db = [&] {
    try {
      return fdb::Database::open(path);
    } catch (const tolvin::Error& e) {
      throw MoveError::fdb(e.what());
    }
  }();
  auto st = std::make_shared<store::Store>(std::move(db), std::move(objects));
  // The limit has to be set here, while the store is still mutable: the caller receives it as a
  // pointer to const.
  st->with_inline_max(limit);
  return st;
}

const char* const kSameFile =
    "refusing: --src and --dst name the same cluster file. A move onto itself would copy a tenant over itself "
    "and then bind a domain to the cell that already has it.\n";

}  // namespace

// Judges the options alone, without reading a file or a cluster. The first check that fails prints
// its reason and supplies the exit status; nullopt means the move may go on.
std::optional<int> refusal(const Options& o) {
  // This compares the two paths as text. Different spellings of one cluster are caught later, by
  // the identity comparison in program.
  if (o.src == o.dst) {
    say(stderr, kSameFile);
    return 2;
  }
  if (o.src_cell == o.dst_cell) {
    say(stderr, "refusing: --src-cell and --dst-cell are both " + core::escape_controls(o.src_cell) +
                    ". The routing flip would be a no-op and the copy would be an expensive way to achieve "
                    "nothing.\n");
    return 2;
  }
  // The maximum itself is accepted; one second more is refused.
  if (o.budget_secs > kMaxBudgetSecs) {
    say(stderr, "refusing: --budget-secs " + std::to_string(o.budget_secs) + " exceeds the " +
                    std::to_string(kMaxBudgetSecs) +
                    "s maximum a write-pause may be set for. That maximum IS the gate's bound; it is not a default "
                    "to raise.\n");
    return 2;
  }
  // The status here is 1 and not 2: the command is well formed and lacks just the confirmation.
  if (o.phase == "cutover" && !o.yes) {
    say(stderr, "cutover PAUSES WRITES for " + core::escape_controls(o.tenant) + " on " +
                    core::escape_controls(o.src_cell) + " (reads keep working), copies the last delta, and moves its "
                    "domains to " + core::escape_controls(o.dst_cell) +
                    ".\n\nSenders get a temporary failure and retry, so no mail is lost \xE2\x80\x94 but this is the "
                    "step that changes where the tenant lives.\n\nRe-run with --yes.\n");
    return 1;
  }
  return std::nullopt;
}

// Starts from the shared environment settings and replaces the endpoint and the bucket with this
// side's own. Whatever else BlobConfig::from_env fills in is therefore the same for both cells.
store::BlobConfig side_config(const core::settings::Text& endpoint_var, const core::settings::Text& bucket_var) {
  store::BlobConfig c = store::BlobConfig::from_env();
  auto endpoint = core::settings::text(endpoint_var);
  if (!endpoint)
    throw MoveError::refused(std::string(endpoint_var.name) +
                             " is not set: each cell's object store is named explicitly (TOLVIN_SRC_S3_ENDPOINT "
                             "and TOLVIN_SRC_S3_BUCKET, TOLVIN_DST_S3_ENDPOINT and TOLVIN_DST_S3_BUCKET), never "
                             "taken from a setting both sides would share");
  c.endpoint = *endpoint;
  auto bucket = core::settings::text(bucket_var);
  // A file endpoint may go without a bucket. The bucket from the shared settings then stays in
  // place, which does not disturb same_store, because it compares file stores by directory.
  if (!bucket && !c.endpoint.starts_with(kFileScheme))
    throw MoveError::refused(std::string(bucket_var.name) + " is not set: each cell's bucket is named explicitly");
  if (bucket) c.bucket = *bucket;
  return c;
}

// Whether two configurations lead to the same objects. Different spellings must compare equal
// here, since a miss would let both cells count references to one set of bodies.
bool same_store(const store::BlobConfig& a, const store::BlobConfig& b) {
  const bool fa = a.endpoint.starts_with(kFileScheme), fb = b.endpoint.starts_with(kFileScheme);
  // A file store and a network store never match. Two file stores match on the directory alone,
  // whatever their buckets say.
  if (fa || fb) return fa && fb && file_dir(a.endpoint) == file_dir(b.endpoint);
  return normal_endpoint(a.endpoint) == normal_endpoint(b.endpoint) && a.bucket == b.bucket;
}

// Opens both cells or throws a MoveError; the caller never gets a half-filled Endpoints.
Endpoints open(const std::string& src_path, const std::string& dst_path, const std::string& src_cell,
               const std::string& dst_cell) {
  namespace settings = core::settings;
  // Every setting is read before either cell is opened.
  const store::BlobConfig src_objects = side_config(settings::kSrcS3Endpoint, settings::kSrcS3Bucket);
  const store::BlobConfig dst_objects = side_config(settings::kDstS3Endpoint, settings::kDstS3Bucket);
  // References counted at the destination would name objects the source
  // cell's reclamation may delete.
  if (same_store(src_objects, dst_objects))
    throw MoveError::refused("the source and destination object stores are one store (" +
                             store::BlobStore::connect(src_objects).describe() +
                             "); each cell keeps its bodies in its own");
  // One limit serves both stores, so the two cells agree on which bodies are kept inline.
  const uint64_t limit = settings::number(settings::kBlobInlineMax);
  // Both clusters are opened here before either store, so that a bad path is reported with its
  // side; the error from open_store names none.
  fdb::Database src_db = open_db(src_path, "source");
  fdb::Database dst_db = open_db(dst_path, "destination");
  Endpoints ep;
  ep.src_db = std::make_shared<fdb::Database>(std::move(src_db));
  ep.dst_db = std::make_shared<fdb::Database>(std::move(dst_db));
  ep.src = open_store(src_path, store::BlobStore::connect(src_objects), limit);
  ep.dst = open_store(dst_path, store::BlobStore::connect(dst_objects), limit);
  ep.src_cell = src_cell;
  ep.dst_cell = dst_cell;
  return ep;
}

// Validates the tenant, opens the cells and hands over to the phase. Failures leave as exceptions,
// and program turns a MoveError into status 1.
int run(const Options& o) {
  // The tenant id shapes every key of the move.
  move_call([&] { store::Keyspace::check_segment(o.tenant); });
  Endpoints ep = open(o.src, o.dst, o.src_cell, o.dst_cell);
  Registries reg(ep);
  if (o.phase == "survey") return phase_survey(ep, reg, o);
  if (o.phase == "sync") return phase_sync(ep, reg, o);
  if (o.phase == "cutover") return phase_cutover(ep, reg, o);
  if (o.phase == "verify") return phase_verify(ep, reg, o);
  if (o.phase == "abort") return phase_abort(ep, reg, o);
  // The command line takes no other phase.
  say(stderr, "unknown phase " + core::quoted(o.phase) + "\n");
  return 2;
}

int program(const Options& o) {
  if (const auto status = refusal(o)) return *status;
  // Two paths to one cell pass the byte comparison; the cells they name do not.
  try {
    // This runs before the network object exists, so pointing both options at one cell is refused
    // without starting any of the client machinery.
    if (fdb::cluster_identity(o.src).same_cell(fdb::cluster_identity(o.dst))) {
      say(stderr, kSameFile);
      return 2;
    }
  } catch (const tolvin::Error&) {
    // An unreadable file is reported by the open, with its side named.
  }
  // Destruction runs in reverse order of declaration: the runtime goes first and the network after
  // it, so work on the runtime cannot outlive the network it uses.
  fdb::Network network;
  core::Runtime runtime;
  return runtime.block_on([&] {
    try {
      return run(o);
    } catch (const MoveError& e) {
      // Control characters are escaped because the text can carry names and paths that came from
      // outside, and it may be printed on a terminal.
      say(stderr, core::escape_controls(e.what()) + "\n");
      return 1;
    }
  });
}

}  // namespace tolvin::tenantmove
