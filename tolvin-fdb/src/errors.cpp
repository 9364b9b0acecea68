/*
 * Gives each error code its text and sorts codes by what a caller may do after a failure. The text
 * comes from a table searched by binary search, whose order is checked at compile time. An Error
 * takes its message from that table or from its creator, but retryable and maybe_committed look at
 * the code alone, so the wording never changes how a failure is handled. The two answers are
 * independent: a code can have either property, both or neither.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

// One row of the table. The message points at a string literal, so it needs no owner and stays
// valid for the whole run.
struct Entry {
  int code;
  const char* message;
};

// The client's standard messages, ordered by code for the binary search.
constexpr std::array kMessages = {
    Entry{0, "Success"},
    Entry{1000, "Operation failed"},
    Entry{1004, "Operation timed out"},
    Entry{1007, "Transaction is too old to perform reads or be committed"},
    Entry{1009, "Request for future version"},
    Entry{1020, "Transaction not committed due to conflict with another transaction"},
    Entry{1021, "Transaction may or may not have committed"},
    Entry{1025, "Operation aborted because the transaction was cancelled"},
    Entry{1031, "Operation aborted because the transaction timed out"},
    Entry{1032, "Too many watches currently set"},
    Entry{1034, "Watches cannot be set if read your writes is disabled"},
    Entry{1036, "Read or wrote an unreadable key"},
    Entry{1037, "Storage process does not have recent mutations"},
    Entry{1038, "Database is locked"},
    Entry{1039, "Cluster has been upgraded to a new protocol version"},
    Entry{1040, "External client has already been loaded"},
    Entry{1042, "CommitProxy commit memory limit exceeded"},
    Entry{1051, "Batch GRV request rate limit exceeded"},
    Entry{1078, "GetReadVersion proxy memory limit exceeded"},
    Entry{1079, "BlobGranule request failed"},
    Entry{1101, "Asynchronous operation cancelled"},
    Entry{1102, "Future has been released"},
    Entry{1213, "Transaction tag is being throttled"},
    Entry{1223, "Exceeded maximum proxy tag throttling duration"},
    Entry{1500, "Platform error"},
    Entry{1501, "Large block allocation failed"},
    Entry{1502, "QueryPerformanceCounter error"},
    Entry{1510, "Disk i/o operation failed"},
    Entry{1511, "File not found"},
    Entry{1512, "Unable to bind to network"},
    Entry{1513, "File could not be read"},
    Entry{1514, "File could not be written"},
    Entry{1515, "No cluster file found in current directory or default location"},
    Entry{1516, "File too large to be read"},
    Entry{2000, "Invalid API call"},
    Entry{2002, "Commit with incomplete read"},
    Entry{2004, "Key outside legal range"},
    Entry{2005, "Range begin key larger than end key"},
    Entry{2006, "Option set with an invalid value"},
    Entry{2007, "Option not valid in this context"},
    Entry{2008, "Action not possible before the network is configured"},
    Entry{2009, "Network can be configured only once"},
    Entry{2010, "Transaction already has a read version set"},
    Entry{2011, "Version not valid"},
    Entry{2012, "Range limits not valid"},
    Entry{2013, "Database name must be 'DB'"},
    Entry{2014, "Attribute not found in string"},
    Entry{2015, "Future not ready"},
    Entry{2016, "Future not an error"},
    Entry{2017, "Operation issued while a commit was outstanding"},
    Entry{2018, "Unrecognized atomic mutation type"},
    Entry{2020, "Transaction does not have a valid commit version"},
    Entry{2021, "Transaction is read-only and therefore does not have a commit version"},
    Entry{2022, "Environment variable network option could not be set"},
    Entry{2023, "Attempted to commit a transaction specified as read-only"},
    Entry{2024, "Invalid cache eviction policy, only random and lru are supported"},
    Entry{2025, "Network can only be started once"},
    Entry{2026, "Detected a deadlock in a callback called from the network thread"},
    Entry{2100, "Incompatible protocol version"},
    Entry{2101, "Transaction exceeds byte limit"},
    Entry{2102, "Key length exceeds limit"},
    Entry{2103, "Value length exceeds limit"},
    Entry{2104, "Connection string invalid"},
    Entry{2105, "Local address in use"},
    Entry{2106, "Invalid local address"},
    Entry{2107, "TLS error"},
    Entry{2108, "Operation is not supported"},
    Entry{2109, "Too many tags set on transaction"},
    Entry{2110, "Tag set on transaction is too long"},
    Entry{2111, "Too many tag throttles have been created"},
    Entry{2112,
          "Special key space range read crosses modules. Refer to the SPECIAL_KEY_SPACE_RELAXED "
          "transaction option for more details."},
    Entry{2113,
          "Special key space range read does not intersect a module. Refer to the "
          "SPECIAL_KEY_SPACE_RELAXED transaction option for more details."},
    Entry{2114,
          "Special key space is not allowed to write by default. Refer to the "
          "SPECIAL_KEY_SPACE_ENABLE_WRITES transaction option for more details."},
    Entry{2115, "Special key space key or keyrange in set or clear does not intersect a module."},
    Entry{2116, "Special key space clear crosses modules"},
    Entry{2117,
          "Api call through special keys failed. For more information, read the "
          "0xff0xff/error_message key"},
    Entry{2130, "Tenant name must be specified to access data in the cluster"},
    Entry{2131, "Tenant does not exist"},
    Entry{2132, "A tenant with the given name already exists"},
    Entry{2133, "Cannot delete a non-empty tenant"},
    Entry{2134, "Tenant name cannot begin with \\xff"},
    Entry{2135, "The database already has keys stored at the prefix allocated for the tenant"},
    Entry{2136, "Tenants have been disabled in the cluster"},
    Entry{2137, "Tenant is not available from this server"},
    Entry{2200, "API version is not set"},
    Entry{2201, "API version may be set only once"},
    Entry{2202, "API version not valid"},
    Entry{2203, "API version not supported"},
    Entry{2210, "EXACT streaming mode requires limits, but none were given"},
    Entry{4000, "An unknown error occurred"},
    Entry{4100, "An internal error occurred"},
};

// Compares each code with the one before it. Because the test is >=, a repeated code fails as well
// as one out of order: 1007 followed by 1007 is rejected just like 1009 followed by 1007. Strict
// order means a code has at most one message.
constexpr bool sorted_by_code() {
  for (size_t i = 1; i < kMessages.size(); ++i)
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  return true;
}
// Stops the build when a new row is put in the wrong place. Without it the binary search could
// step past a row that exists, and that code would be reported as unknown at run time.
static_assert(sorted_by_code());

}  // namespace

// Accepts any int and never returns null. The result points into the table's literals, so callers
// must not free it.
const char* error_message(int code) {
  auto it = std::lower_bound(kMessages.begin(), kMessages.end(), code,
                             [](const Entry& e, int c) { return e.code < c; });
  // lower_bound yields the first row whose code is not less than the one asked for, which need not
  // be a match. Asking for 1008 lands on 1009, and asking for 4101 runs off the end; both give the
  // fallback text. The end test must come first, as there is no row to read there.
  if (it == kMessages.end() || it->code != code) return "Unknown error";
  return it->message;
}

// A code without a row is still stored unchanged, so code_ keeps the exact number even when the
// message is only the fallback text.
Error::Error(int code) : tolvin::Error(error_message(code)), code_(code) {}

// The given text replaces the table's message entirely, and the code isn't checked against the
// table. It still has to be chosen with care, because it decides whether callers retry.
Error::Error(int code, std::string message) : tolvin::Error(std::move(message)), code_(code) {}

// The codes the 7.3 client's on_error backs off and retries; it hands every
// other one back, cluster_version_changed (1039) too although its own
// retryable predicate names it.
bool Error::retryable() const noexcept {
  // Codes not listed here, unknown ones included, count as final. 1021 is listed although the
  // commit may have gone through, so a retry can apply the same changes twice; callers whose work
  // must not be repeated need to ask maybe_committed too.
  switch (code_) {
    case 1007:  // transaction_too_old
    case 1009:  // future_version
    case 1020:  // not_committed
    case 1021:  // commit_unknown_result
    case 1037:  // process_behind
    case 1038:  // database_locked
    case 1042:  // proxy_memory_limit_exceeded
    case 1051:  // batch_transaction_throttled
    case 1078:  // grv_proxy_memory_limit_exceeded
    case 1079:  // blob_granule_request_failed
    case 1213:  // tag_throttled
    case 1223:  // proxy_tag_throttled
      return true;
    default:
      return false;
  }
}

// True when the outcome of the commit is uncertain. 1021 is also retryable, while 1039 is not, so
// neither predicate can stand in for the other. 1020 shows the opposite case: it is retryable but
// false here, since a conflict means that nothing was committed.
bool Error::maybe_committed() const noexcept {
  return code_ == code::commit_unknown_result || code_ == 1039;  // cluster_version_changed
}

// Uses the stored message rather than a fresh table lookup, so text passed by the creator shows up
// here next to the number. The message goes through core::quoted, while the code is printed as
// plain decimal.
std::string Error::debug() const {
  return "FdbError { code: " + std::to_string(code_) + ", message: " + core::quoted(message()) + " }";
}

}  // namespace tolvin::fdb
