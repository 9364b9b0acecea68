#pragma once
// The IMAP source client: one authenticated, read-only connection to the
// source server. Every operation blocks the calling thread, with the
// configured I/O timeout on each step; errors are MigrateError values.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/migrate/error.hpp"
#include "tolvin/migrate/imap_parser.hpp"
#include "tolvin/migrate/source.hpp"

namespace tolvin::migrate::imap {

class Conn;

// The outcome of one command whose tagged line arrived.
struct CommandResult {
  std::vector<std::string> lines;  // untagged logical lines, in arrival order
  std::string text;                // the tagged line after its status word
  Status status = Status::Ok;

  // Nothing for Ok; otherwise Source "<what> failed: <No|Bad> <text>".
  void require_ok(std::string_view what) const;
};

struct ExamineResult {
  uint64_t uidvalidity = 0;
  uint64_t uidnext = 0;  // 0 when the server gave none
  uint64_t exists = 0;   // 0 when the server gave none
  bool operator==(const ExamineResult&) const = default;
};

// The OAuth scope a large web-mail provider needs for full IMAP access,
// named in the hint of an OAuth rejection.
inline constexpr std::string_view kGmailFullMailScope = "https://mail.google.com/";

// Twice the per-message cap plus 1 MiB, saturating at the largest value.
uint64_t response_budget(uint64_t max_message_bytes);

class ImapSource {
 public:
  // Connects, greets, upgrades (STARTTLS), reads the capabilities and
  // authenticates; returns only a ready connection.
  static ImapSource connect(const SourceConfig& config);

  ImapSource(ImapSource&&) noexcept;
  ImapSource& operator=(ImapSource&&) noexcept;
  ~ImapSource();

  // Every mailbox in server order; INBOX first when the server left it out.
  std::vector<ListItem> list();
  ExamineResult examine(std::string_view mailbox);
  // Metadata of the messages with lo <= UID <= hi: one item per UID, inside
  // the range, with RFC822.SIZE or INTERNALDATE (unsolicited FETCH responses,
  // such as another session's flag changes, are left out).
  std::vector<FetchItem> fetch_meta(uint64_t lo, uint64_t hi);
  // The highest UID of the examined mailbox by UID SEARCH ALL; 0 when it
  // holds no message. For servers that report no UIDNEXT.
  uint64_t highest_uid();
  // Bodies of the given UIDs: one item per requested UID that came back with
  // a body. Whether every UID came back is for the caller to judge.
  std::vector<FetchItem> fetch_bodies(const std::vector<uint64_t>& uids);
  // fetch_bodies in two halves, so that the server already works on the
  // next batch while the answers to this one are read: send_fetch_bodies
  // sends the command without waiting, receive_fetch_bodies reads the
  // answers to the oldest one sent and returns what fetch_bodies would. A
  // message of a batch sent later that comes back early is kept for that
  // batch. Any other command first reads (and drops) what is still to come.
  void send_fetch_bodies(const std::vector<uint64_t>& uids);
  std::vector<FetchItem> receive_fetch_bodies();
  // Batches sent and not yet received.
  size_t fetches_in_flight() const { return sent_.size(); }
  // Sends LOGOUT and ignores the outcome; sends nothing on an unusable
  // connection. Never fails.
  void logout() noexcept;

  // One tagged command (text without tag and line end). Never answers a
  // continuation request.
  CommandResult command(std::string_view text);
  // One logical line of at most limit bytes (literals joined in place); the
  // empty text at end of stream.
  std::string read_logical_line(uint64_t limit);
  void refresh_capabilities();
  bool has_cap(std::string_view name) const;

  const std::vector<std::string>& capabilities() const { return capabilities_; }
  const SourceConfig& config() const { return config_; }
  uint64_t tag_counter() const { return tag_counter_; }
  bool is_tls() const;
  // False once a command or read failed mid-exchange: the position in the
  // protocol is then unknown, so the connection refuses further commands and
  // the caller must open a new one.
  bool usable() const { return broken_.empty(); }

 private:
  struct Continuation;
  // A piece of a command as written: the first holds the verb; a piece after
  // a synchronising literal's announcement waits for the server's go-ahead.
  struct WirePart {
    std::string bytes;
    bool after_go_ahead = false;
  };
  ImapSource(std::unique_ptr<Conn> conn, SourceConfig config);

  // head and its string arguments, each quoted when it is 7-bit and sent as
  // a literal otherwise. Config when one holds NUL, CR or LF or is too long.
  CommandResult command_with_strings(std::string_view head, std::initializer_list<std::string_view> strings);
  CommandResult exchange(const std::vector<WirePart>& parts, Continuation* cont);
  std::string read_line_inner(uint64_t limit);
  void read_literal(std::string& buf, uint64_t n);
  void write_line(std::string_view verb, std::string_view line);
  void login();
  void authenticate_oauth();
  void start_tls();

  // A body fetch sent and not yet received.
  struct SentFetch {
    std::string tag;
    std::vector<uint64_t> uids;
    std::vector<FetchItem> early;  // its answers read with an earlier batch's
    std::optional<std::pair<Status, std::string>> done;  // its tagged line, read early
  };
  // Reads the oldest sent fetch's answers up to its tagged line.
  CommandResult read_sent(SentFetch& sent);
  void drain_sent();
  std::unique_ptr<Conn> conn_;
  SourceConfig config_;
  std::deque<SentFetch> sent_;
  std::vector<std::string> capabilities_;
  uint64_t tag_counter_ = 0;
  std::string broken_;  // the error that made the connection unusable
};

// The SASL initial response of the OAuth mechanisms (empty for Login).
std::string sasl_payload(SourceAuth auth, std::string_view user, std::string_view token);
// Standard base64 with padding, no line breaks; and its strict inverse.
std::string b64(std::string_view bytes);
std::optional<std::string> unb64(std::string_view text);
// Sorted, de-duplicated, consecutive runs collapsed: 5,3,4,9,9,11,10 -> "3:5,9:11".
std::string uid_set(const std::vector<uint64_t>& uids);
// The size of the literal a line announces at its end ("{n}" or "{n+}" CR LF).
std::optional<uint64_t> trailing_literal_len(std::string_view line);
// "z" and the counter, zero-padded to at least 4 digits.
std::string command_tag(uint64_t counter);

}  // namespace tolvin::migrate::imap

namespace tolvin::migrate {
using imap::ImapSource;
}  // namespace tolvin::migrate
