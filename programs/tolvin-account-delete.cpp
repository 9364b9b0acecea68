// tolvin-account-delete: removes one account, named by any of its addresses,
// stage by stage; deletes only when --confirm repeats its canonical address.
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/account_delete.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/programs/lines.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace account_delete = admin::purge::account_delete;
using tolvin::core::lines::err;
using tolvin::core::lines::safe;

// Command-line front end that turns two addresses and a flag into a Request, opens the stores and
// lets account_delete::run do the removal, whose result becomes the exit status. main checks the
// arguments before body connects to anything, so a refused command line leaves the stores
// unopened. The store and the registry get separate database handles. The 23 blanks bring
// continuation lines under the option descriptions (18 characters of "  --confirm <addr>" plus 5
// blanks) and must be defined before kOptions, which is built from them at start-up.
const std::string kBlanks23(23, ' ');

// The options and what they do; a refusal puts its reason in front.
const std::string kOptions = std::string(
                                 "  --address <addr>     account to delete (alias or canonical)\n"
                                 "  --confirm <addr>     must equal the CANONICAL address; without\n") +
                             kBlanks23 + "it this is a dry run and nothing is touched\n" +
                             "  --keep-address       delete the data but leave the address\n" + kBlanks23 +
                             "provisioned and fenced (status Deleted)\n"
                             "\n"
                             "Messages are removed one transaction each so blob refcounts,\n"
                             "quota and the expunge log stay correct. A range clear would leak\n"
                             "every blob this account referenced, permanently.\n";

// A refusal shows the problem and kOptions without the usage line, while the full usage text has
// that line in front.
core::CommandLine command_line() {
  core::CommandLine line("usage: tolvin-account-delete --address <addr> [--confirm <addr>] [--keep-address]\n\n" +
                         kOptions);
  line.refusal = [](std::string_view problem) {
    return "tolvin-account-delete: " + std::string(problem) + "\n\n" + kOptions;
  };
  line.text("--address").says_when_missing("--address is required");
  line.text("--confirm");
  line.flag("--keep-address");
  return line;
}

int body(const account_delete::Request& request) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db_a, db_b;
  std::optional<std::string> open_error;
  try {
    db_a = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    open_error = e.what();
  }
  // The second open is tried even when the first failed; open_error keeps the earlier message, so
  // one line is reported for both.
  try {
    db_b = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    if (!open_error) open_error = e.what();
  }
  // Past this check both optionals hold a database, which the dereferences below depend on.
  if (open_error) {
    err("cannot open FoundationDB: " + safe(*open_error));
    return 1;
  }
  // Grace 0: a body whose last reference goes is deleted at once, after the
  // store has checked again that nothing references it.
  store::Store st(*db_a, std::move(blob));
  admin::provision::ProvisionRegistry registry(*db_b);

  return account_delete::run(st, registry, request);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const core::Options args = command_line().parse(argc, argv);
    const auto address = args.text("--address");
    if (!address) args.refuse("--address is required");
    account_delete::Request request;
    request.address = account_delete::canonical_form(*address);
    // Looks at the converted form, and just for an '@': "alice" is refused, "alice@" passes here.
    if (request.address.find('@') == std::string::npos) args.refuse("--address must be an email address");
    // Converted the same way as the address, so a difference in spelling that canonical_form
    // removes cannot make the two disagree. Without --confirm the field keeps its default.
    if (auto c = args.text("--confirm")) request.confirm = account_delete::canonical_form(*c);
    request.keep_address = args.flag("--keep-address");

    return tolvin::programs::lines::run_task([&](core::Runtime&) { return body(request); });
  });
}
