#include "tolvin/migrate/imap_client.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conn.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
#include "unicode.hpp"

namespace tolvin::migrate::imap {
namespace {

constexpr std::string_view kTarget = "tolvin_migrate::imap::client";
constexpr uint64_t kGreetingLimit = 65536;
constexpr uint64_t kLineStep = 65536;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && upper(a) == upper(b); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Bytes that would let a value spill into other SASL fields or lines.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool is_continuation(std::string_view line) {
  return !line.empty() && line[0] == '+' &&
         (line.size() == 1 || line[1] == ' ' || line[1] == '\r' || line[1] == '\n');
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The largest literal that LITERAL- lets a client send without waiting.
constexpr uint64_t kLiteralMinusMax = 4096;

// What a server said in its SASL failure challenge (RFC 7628 error JSON),
// for the rejection text.
std::string challenge_detail(const std::optional<std::string>& challenge) {
  if (!challenge || challenge->empty()) return {};
  std::vector<std::string> parts;
  auto json = nlohmann::json::parse(*challenge, nullptr, false);
  if (json.is_object()) {
    for (const char* key : {"status", "scope"}) {
      auto it = json.find(key);
      if (it != json.end() && it->is_string())
        parts.push_back(fmt::format("{} {}", key, core::quoted(it->get<std::string>())));
    }
  }
  if (parts.empty()) parts.push_back(core::quoted(challenge->substr(0, 256)));
  std::string out = " (server: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

// One item per accepted UID, in the order in which each UID first came with
// a qualifying line (the answer to the command). Lines without what qualifies
// (another session's flag change, say) only fill members still missing.
template <class Accept, class Qualifies>
std::vector<FetchItem> merge_items(std::vector<FetchItem>& items, Accept accept, Qualifies qualifies) {
  std::unordered_map<uint64_t, FetchItem> merged;
  std::vector<uint64_t> order;
  auto fill = [](FetchItem& into, FetchItem& from) {
    if (into.flags.empty()) into.flags = std::move(from.flags);
    if (!into.internal_date) into.internal_date = from.internal_date;
    if (!into.size) into.size = from.size;
    if (!into.body) into.body = std::move(from.body);
  };
  for (FetchItem& one : items) {
    std::optional<FetchItem> item(std::move(one));
    if (!item->uid || !accept(*item->uid)) continue;
    const uint64_t uid = *item->uid;
    auto [it, fresh] = merged.try_emplace(uid);
    FetchItem& kept = it->second;
    const bool was_qualified = !fresh && qualifies(kept);
    if (fresh) {
      kept = std::move(*item);
    } else if (!was_qualified && qualifies(*item)) {
      FetchItem earlier = std::move(kept);
      kept = std::move(*item);
      fill(kept, earlier);
    } else {
      fill(kept, *item);
    }
    if (!was_qualified && qualifies(kept)) order.push_back(uid);
  }
  std::vector<FetchItem> out;
  out.reserve(order.size());
  for (uint64_t uid : order) out.push_back(std::move(merged[uid]));
  return out;
}

// Each line parsed once; the item holds the body from then on.
// A FETCH line whose body literal is large, parsed without copying the body:
// the literal is replaced by a short stand-in, the rest of the line parsed,
// and the line's own buffer becomes the body. Nothing when the line has no
// such literal, or its body is not the stand-in's place.
std::optional<FetchItem> parse_fetch_taking_body(std::string& line) {
  constexpr size_t kLarge = size_t{1} << 20;
  static const std::string kStandIn = "\x01tolvin body\x01";
  // Outside literals a line holds a CR LF only at the end of a literal's
  // announcement, and at its own end.
  for (size_t at = 0;;) {
    const size_t crlf = line.find("\r\n", at);
    if (crlf == std::string::npos) return std::nullopt;
    const auto n = trailing_literal_len(std::string_view(line).substr(0, crlf + 2));
    if (!n || *n > line.size() - crlf - 2) return std::nullopt;
    const size_t begin = crlf + 2;
    if (*n < kLarge) {
      at = begin + static_cast<size_t>(*n);
      continue;
    }
    const size_t brace = line.rfind('{', crlf);
    std::string light = line.substr(0, brace);
    light += fmt::format("{{{}}}\r\n", kStandIn.size());
    light += kStandIn;
    light.append(line, begin + static_cast<size_t>(*n));
    auto item = parse_fetch(light);
    if (!item || item->body != kStandIn) return std::nullopt;
    line.erase(0, begin);
    line.resize(static_cast<size_t>(*n));
    item->body = std::move(line);
    return item;
  }
}

std::vector<FetchItem> parsed_lines(std::vector<std::string>& lines) {
  std::vector<FetchItem> items;
  for (std::string& line : lines) {
    auto item = parse_fetch_taking_body(line);
    if (!item) item = parse_fetch(line);
    std::string().swap(line);
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

// One item per accepted UID, in the order in which each UID first came with
// a qualifying line (the answer to the command). Lines without what qualifies
// (another session's flag change, say) only fill members still missing.
template <class Accept, class Qualifies>
std::vector<FetchItem> merge_by_uid(std::vector<std::string>& lines, Accept accept, Qualifies qualifies) {
  std::vector<FetchItem> items = parsed_lines(lines);
  return merge_items(items, accept, qualifies);
}

}  // namespace

// Answers the server's continuation requests during AUTHENTICATE.
struct ImapSource::Continuation {
  SourceAuth auth;
  int answered = 0;
  std::optional<std::string> challenge;

  // The line to send back, or nullopt to send nothing.
  std::optional<std::string> respond(std::string_view line) {
    ++answered;
    if (answered == 1) {
      // A failure challenge: keep it for the error text, then send the
      // dummy response the mechanism prescribes so the server can answer
      // with its tagged NO (RFC 7628 section 3.2.3).
      std::string_view payload = line.substr(1);
      payload = trim_ws(payload);
      challenge = unb64(payload);
      if (auth == SourceAuth::OAuthBearer) return std::string("AQ==");
      return std::string();
    }
    if (answered == 2) return std::string("*");  // cancels the exchange
    return std::nullopt;
  }
};

void CommandResult::require_ok(std::string_view what) const {
  if (status == Status::Ok) return;
  throw MigrateError::source(fmt::format("{} failed: {} {}", what, debug_name(status), text));
}

uint64_t response_budget(uint64_t max_message_bytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (max_message_bytes > (kMax - 1048576) / 2) return kMax;
  return max_message_bytes * 2 + 1048576;
}

ImapSource::ImapSource(std::unique_ptr<Conn> conn, SourceConfig config)
    : conn_(std::move(conn)), config_(std::move(config)) {}
ImapSource::ImapSource(ImapSource&&) noexcept = default;
ImapSource& ImapSource::operator=(ImapSource&&) noexcept = default;
ImapSource::~ImapSource() = default;

bool ImapSource::is_tls() const { return conn_ && conn_->is_tls(); }

ImapSource ImapSource::connect(const SourceConfig& config) {
  if (config.tls == TlsMode::None)
    log::warn(kTarget, "source connection is PLAINTEXT: credentials and every message body cross the network in the clear",
              {log::field("host", config.host)});
  Socket sock = tcp_connect(config.host, config.port, config.io_timeout);
  std::unique_ptr<Stream> stream;
  if (config.tls == TlsMode::Implicit)
    stream = tls_connect(config, std::move(sock));
  else
    stream = std::make_unique<PlainStream>(std::move(sock));
  ImapSource src(std::make_unique<Conn>(std::move(stream)), config);

  std::string greeting = src.read_logical_line(kGreetingLimit);
  if (is_bye(greeting)) throw MigrateError::source("source refused the connection at greeting");
  if (config.tls == TlsMode::StartTls) src.start_tls();
  src.refresh_capabilities();
  if (config.auth == SourceAuth::Login)
    src.login();
  else
    src.authenticate_oauth();
  return src;
}

void ImapSource::start_tls() {
  command("STARTTLS").require_ok("STARTTLS");
  if (conn_->is_tls()) throw MigrateError::source("STARTTLS on a TLS connection");
  Socket sock = conn_->take_plain_socket();
  conn_.reset();
  conn_ = std::make_unique<Conn>(tls_connect(config_, std::move(sock)));
}

void ImapSource::login() {
  if (has_cap("LOGINDISABLED"))
    throw MigrateError::source("source advertises LOGINDISABLED; use TLS (implicit or STARTTLS)");
  if (!quote(config_.user) || !quote(config_.password))
    throw MigrateError::config("source credentials contain characters that cannot be sent over IMAP");
  CommandResult r = command_with_strings("LOGIN", {config_.user, config_.password});
  if (r.status != Status::Ok)
    throw MigrateError::source(
        fmt::format("source rejected LOGIN for {}: {}", logsafe::Addr(config_.user), r.text));
  try {
    refresh_capabilities();
  } catch (const MigrateError&) {
    // The list from before the login stays.
  }
}

void ImapSource::authenticate_oauth() {
  const std::string mechanism = config_.auth == SourceAuth::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
  const std::string cap = "AUTH=" + mechanism;
  if (!has_cap(cap)) {
    std::string offers;
    for (size_t i = 0; i < capabilities_.size(); ++i) offers += (i ? " " : "") + capabilities_[i];
    throw MigrateError::source(fmt::format("source does not advertise {}; it offers: {}", cap, offers));
  }
  if (!conn_->is_tls())
    throw MigrateError::config("refusing to send an OAuth token over a plaintext connection; use TLS");
  // A control byte (0x01 above all) would add fields of its own to the payload.
  if (has_control(config_.user) || has_control(config_.password))
    throw MigrateError::config("source credentials contain characters that cannot be sent over IMAP");

  Continuation cont{config_.auth, 0, std::nullopt};
  CommandResult r = exchange(
      {{fmt::format("AUTHENTICATE {} {}", mechanism, b64(sasl_payload(config_.auth, config_.user, config_.password))),
        false}},
      &cont);
  if (r.status != Status::Ok)
    throw MigrateError::source(fmt::format(
        "source rejected {} for {}: {}{}. An expired or wrongly-scoped access token is the usual cause -- Gmail "
        "needs the {} scope.",
        mechanism, logsafe::Addr(config_.user), r.text, challenge_detail(cont.challenge), kGmailFullMailScope));
  try {
    refresh_capabilities();
  } catch (const MigrateError&) {
  }
}

void ImapSource::refresh_capabilities() {
  CommandResult r = command("CAPABILITY");
  r.require_ok("CAPABILITY");
  std::vector<std::string> caps;
  for (const std::string& line : r.lines) {
    if (!valid_utf8(line) || upper(line).find("CAPABILITY") == std::string::npos) continue;
    for (std::string_view word : split_ws(line)) caps.push_back(upper(word));
  }
  capabilities_ = std::move(caps);
}

bool ImapSource::has_cap(std::string_view name) const {
  std::string want = upper(name);
  return std::find(capabilities_.begin(), capabilities_.end(), want) != capabilities_.end();
}

CommandResult ImapSource::command(std::string_view text) { return exchange({{std::string(text), false}}, nullptr); }

CommandResult ImapSource::command_with_strings(std::string_view head, std::initializer_list<std::string_view> strings) {
  // Quoted strings are 7-bit; strict servers refuse 8-bit text in them, so
  // such a string travels as a literal: non-synchronising when the server
  // announced LITERAL+ (or LITERAL- and the literal is small enough),
  // otherwise sent only once the server asked for it.
  std::vector<WirePart> parts{{std::string(head), false}};
  for (std::string_view s : strings) {
    auto q = quote(s);
    if (!q) throw MigrateError::config("a command argument cannot be sent over IMAP");
    std::string& line = parts.back().bytes;
    line += ' ';
    if (is_ascii(s)) {
      line += *q;
      continue;
    }
    const bool plus = has_cap("LITERAL+") || (has_cap("LITERAL-") && s.size() <= kLiteralMinusMax);
    line += fmt::format("{{{}{}}}\r\n", s.size(), plus ? "+" : "");
    if (plus)
      line += s;
    else
      parts.push_back({std::string(s), true});
  }
  return exchange(parts, nullptr);
}

void ImapSource::write_line(std::string_view verb, std::string_view line) {
  try {
    conn_->write_all(line, deadline_after(config_.io_timeout));
  } catch (const IoTimeout&) {
    throw MigrateError::source(fmt::format("{}: write timed out", verb));
  } catch (const IoFailure& f) {
    throw MigrateError::source(fmt::format("{}: write failed: {}", verb, f.reason));
  }
}

CommandResult ImapSource::exchange(const std::vector<WirePart>& parts, Continuation* cont) {
  auto words = split_ws(parts.front().bytes);
  const std::string verb(words.empty() ? std::string_view() : words.front());
  if (!usable())
    throw MigrateError::source(fmt::format("{}: connection is unusable after an earlier error: {}", verb, broken_));
  // Answers still to come of body fetches sent ahead are no answer to this.
  drain_sent();
  ++tag_counter_;
  const std::string tag = command_tag(tag_counter_);
  try {
    const uint64_t budget = response_budget(config_.max_message_bytes);
    uint64_t consumed = 0;
    CommandResult result;
    // The next response line; true when it is the command's tagged line.
    // Read errors, a line past the rest of the budget included, come back
    // as they are.
    auto next_line = [&](std::string& line) {
      line = read_line_inner(budget - consumed);
      if (line.empty()) throw MigrateError::source(fmt::format("{}: source closed the connection mid-response", verb));
      consumed = saturating_add(consumed, line.size());
      if (auto tagged = parse_tagged(line, tag)) {
        result.status = tagged->first;
        result.text = std::move(tagged->second);
        return true;
      }
      if (is_bye(line))
        throw MigrateError::source(fmt::format("{}: source sent BYE before completing the command", verb));
      if (consumed >= budget) throw MigrateError::source(fmt::format("{}: response exceeded {} bytes", verb, budget));
      return false;
    };

    for (size_t i = 0; i < parts.size(); ++i) {
      std::string out;
      if (i == 0) out.append(tag).append(" ");
      out.append(parts[i].bytes);
      if (i + 1 == parts.size()) out.append("\r\n");
      if (parts[i].after_go_ahead) {
        // A synchronising literal: the server may still refuse the command.
        for (;;) {
          std::string line;
          if (next_line(line)) return result;
          if (is_continuation(line)) break;
          result.lines.push_back(std::move(line));
        }
      }
      write_line(verb, out);
    }

    while (true) {
      std::string line;
      if (next_line(line)) return result;
      if (cont && is_continuation(line)) {
        if (auto answer = cont->respond(line)) write_line(verb, *answer + "\r\n");
      }
      result.lines.push_back(std::move(line));
    }
  } catch (const MigrateError& e) {
    broken_ = e.what();
    throw;
  }
}

std::string ImapSource::read_logical_line(uint64_t limit) {
  if (!usable()) throw MigrateError::source("connection is unusable after an earlier error: " + broken_);
  try {
    return read_line_inner(limit);
  } catch (const MigrateError& e) {
    broken_ = e.what();
    throw;
  }
}

std::string ImapSource::read_line_inner(uint64_t limit) {
  auto line_too_long = [&]() { return MigrateError::source(fmt::format("response line exceeded {} bytes", limit)); };
  std::string b;
  while (true) {
    if (b.size() >= limit) throw line_too_long();
    uint64_t cap = std::min<uint64_t>(limit == 0 ? 1 : limit, b.size() + kLineStep);
    size_t n;
    try {
      n = conn_->read_until_lf(b, static_cast<size_t>(cap - b.size()), deadline_after(config_.io_timeout));
    } catch (const IoTimeout&) {
      throw MigrateError::source("read timed out");
    } catch (const IoFailure& f) {
      throw MigrateError::source("read failed: " + f.reason);
    }
    if (n == 0) return b;
    if (b.size() >= limit) throw line_too_long();
    // A text line longer than one step is read on up to the limit rather
    // than split, so its tail is never parsed as a line of its own.
    if (b.back() != '\n') continue;
    auto literal = trailing_literal_len(b);
    if (!literal) return b;
    if (*literal > config_.max_message_bytes) throw MigrateError::too_large(*literal);
    if (*literal > limit - b.size())
      throw MigrateError::source(
          fmt::format("literal of {} bytes exceeds the remaining {} byte budget", *literal, limit - b.size()));
    read_literal(b, *literal);
  }
}

void ImapSource::read_literal(std::string& buf, uint64_t n) {
  size_t got;
  try {
    got = conn_->read_exact(buf, n, config_.io_timeout);
  } catch (const IoTimeout&) {
    throw MigrateError::source("literal read timed out");
  } catch (const IoFailure& f) {
    throw MigrateError::source("literal read failed: " + f.reason);
  }
  if (got < n)
    throw MigrateError::source(fmt::format("literal read failed: the stream ended after {} of {} bytes", got, n));
}

std::vector<ListItem> ImapSource::list() {
  CommandResult r = command("LIST \"\" \"*\"");
  r.require_ok("LIST");
  std::vector<ListItem> items;
  for (const std::string& line : r.lines)
    if (auto item = parse_list(line)) items.push_back(std::move(*item));
  bool has_inbox = std::any_of(items.begin(), items.end(), [](const ListItem& i) { return iequals(i.name, "INBOX"); });
  if (!has_inbox) {
    ListItem inbox;
    inbox.name = "INBOX";
    if (!items.empty()) inbox.delimiter = items.front().delimiter;
    items.insert(items.begin(), std::move(inbox));
  }
  return items;
}

ExamineResult ImapSource::examine(std::string_view mailbox) {
  if (!quote(mailbox))
    throw MigrateError::source("source mailbox name cannot be sent over IMAP: " + core::quoted(mailbox));
  CommandResult r = command_with_strings("EXAMINE", {mailbox});
  r.require_ok("EXAMINE " + std::string(mailbox));
  std::optional<uint64_t> uidvalidity, uidnext, exists;
  for (const std::string& line : r.lines) {
    if (auto v = resp_code_u64(line, "UIDVALIDITY")) uidvalidity = v;
    if (auto v = resp_code_u64(line, "UIDNEXT")) uidnext = v;
    if (auto v = untagged_number(line, "EXISTS")) exists = v;
  }
  if (auto v = resp_code_u64(r.text, "UIDVALIDITY")) uidvalidity = v;
  if (!uidvalidity || *uidvalidity == 0)
    throw MigrateError::source(
        fmt::format("source did not report UIDVALIDITY for {}; cannot key a resumable migration", mailbox));
  return {*uidvalidity, uidnext.value_or(0), exists.value_or(0)};
}

std::vector<FetchItem> ImapSource::fetch_meta(uint64_t lo, uint64_t hi) {
  if (hi < lo) return {};
  CommandResult r = command(fmt::format("UID FETCH {}:{} (UID FLAGS INTERNALDATE RFC822.SIZE)", lo, hi));
  r.require_ok("UID FETCH (metadata)");
  // A line with neither size nor date is no answer to this command and no
  // message of its own.
  return merge_by_uid(
      r.lines, [&](uint64_t uid) { return uid >= lo && uid <= hi; },
      [](const FetchItem& i) { return i.size.has_value() || i.internal_date.has_value(); });
}

uint64_t ImapSource::highest_uid() {
  CommandResult r = command("UID SEARCH ALL");
  r.require_ok("UID SEARCH");
  uint64_t top = 0;
  for (const std::string& line : r.lines) {
    auto words = split_ws(line);
    if (words.size() < 2 || words[0] != "*" || !iequals(words[1], "SEARCH")) continue;
    for (size_t i = 2; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (w.empty() || w.size() > 20 || w.find_first_not_of("0123456789") != std::string_view::npos) continue;
      uint64_t v = 0;
      bool fits = true;
      for (char c : w) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) fits = false;
        v = v * 10 + d;
      }
      if (fits) top = std::max(top, v);
    }
  }
  return top;
}

std::vector<FetchItem> ImapSource::fetch_bodies(const std::vector<uint64_t>& uids) {
  if (uids.empty()) return {};
  std::unordered_set<uint64_t> wanted(uids.begin(), uids.end());
  CommandResult r = command(fmt::format("UID FETCH {} (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])", uid_set(uids)));
  r.require_ok("UID FETCH (bodies)");
  return merge_by_uid(
      r.lines, [&](uint64_t uid) { return wanted.count(uid) != 0; },
      [](const FetchItem& i) { return i.body.has_value(); });
}

void ImapSource::send_fetch_bodies(const std::vector<uint64_t>& uids) {
  if (!usable())
    throw MigrateError::source(fmt::format("UID: connection is unusable after an earlier error: {}", broken_));
  SentFetch sent;
  sent.uids = uids;
  if (!uids.empty()) {
    ++tag_counter_;
    sent.tag = command_tag(tag_counter_);
    try {
      write_line("UID", fmt::format("{} UID FETCH {} (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])\r\n", sent.tag,
                                    uid_set(uids)));
    } catch (const MigrateError& e) {
      broken_ = e.what();
      throw;
    }
  }
  sent_.push_back(std::move(sent));
}

CommandResult ImapSource::read_sent(SentFetch& sent) {
  CommandResult result;
  if (sent.done) {
    result.status = sent.done->first;
    result.text = std::move(sent.done->second);
    return result;
  }
  try {
    const uint64_t budget = response_budget(config_.max_message_bytes);
    uint64_t consumed = 0;
    for (;;) {
      std::string line = read_line_inner(budget - consumed);
      if (line.empty()) throw MigrateError::source("UID: source closed the connection mid-response");
      consumed = saturating_add(consumed, line.size());
      if (auto tagged = parse_tagged(line, sent.tag)) {
        result.status = tagged->first;
        result.text = std::move(tagged->second);
        return result;
      }
      // A server may finish a later fetch first.
      bool later = false;
      for (SentFetch& other : sent_)
        if (&other != &sent && !other.done && !other.tag.empty())
          if (auto tagged = parse_tagged(line, other.tag)) {
            other.done = std::move(*tagged);
            later = true;
            break;
          }
      if (later) continue;
      if (is_bye(line)) throw MigrateError::source("UID: source sent BYE before completing the command");
      if (consumed >= budget) throw MigrateError::source(fmt::format("UID: response exceeded {} bytes", budget));
      result.lines.push_back(std::move(line));
    }
  } catch (const MigrateError& e) {
    broken_ = e.what();
    throw;
  }
}

std::vector<FetchItem> ImapSource::receive_fetch_bodies() {
  if (sent_.empty()) return {};
  if (!usable())
    throw MigrateError::source(fmt::format("UID: connection is unusable after an earlier error: {}", broken_));
  if (sent_.front().tag.empty()) {
    sent_.pop_front();
    return {};
  }
  CommandResult r = read_sent(sent_.front());
  SentFetch mine = std::move(sent_.front());
  sent_.pop_front();
  r.require_ok("UID FETCH (bodies)");
  const std::unordered_set<uint64_t> wanted(mine.uids.begin(), mine.uids.end());
  std::vector<FetchItem> items = std::move(mine.early);
  for (FetchItem& item : parsed_lines(r.lines)) {
    if (!item.uid) continue;
    if (wanted.count(*item.uid) != 0) {
      items.push_back(std::move(item));
      continue;
    }
    // The answer to a batch sent later, come early, is kept for it.
    for (SentFetch& later : sent_)
      if (std::find(later.uids.begin(), later.uids.end(), *item.uid) != later.uids.end()) {
        later.early.push_back(std::move(item));
        break;
      }
  }
  return merge_items(
      items, [&](uint64_t uid) { return wanted.count(uid) != 0; }, [](const FetchItem& i) { return i.body.has_value(); });
}

void ImapSource::drain_sent() {
  while (!sent_.empty()) {
    if (!sent_.front().tag.empty()) read_sent(sent_.front());
    sent_.pop_front();
  }
}

void ImapSource::logout() noexcept {
  if (!conn_ || !usable()) return;
  try {
    command("LOGOUT");
  } catch (...) {
  }
}

std::string sasl_payload(SourceAuth auth, std::string_view user, std::string_view token) {
  std::string out;
  switch (auth) {
    case SourceAuth::XOAuth2:
      out.append("user=").append(user).append("\x01").append("auth=Bearer ").append(token).append("\x01\x01");
      break;
    case SourceAuth::OAuthBearer:
      out.append("n,a=");
      for (char c : user) {
        if (c == '=')
          out.append("=3D");
        else if (c == ',')
          out.append("=2C");
        else
          out.push_back(c);
      }
      out.append(",\x01").append("auth=Bearer ").append(token).append("\x01\x01");
      break;
    case SourceAuth::Login:
      break;
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string b64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> unb64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - static_cast<size_t>(pad)) {
        d = value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string uid_set(const std::vector<uint64_t>& uids) {
  std::vector<uint64_t> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", sorted[i]) : fmt::format("{}:{}", sorted[i], sorted[j]);
    i = j + 1;
  }
  return out;
}

std::optional<uint64_t> trailing_literal_len(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
    line.remove_suffix(2);
  else if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  else
    return std::nullopt;
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inner = line.substr(open + 1, line.size() - open - 2);
  if (!inner.empty() && inner.back() == '+') inner.remove_suffix(1);
  if (inner.empty() || inner.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : inner) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string command_tag(uint64_t counter) { return fmt::format("z{:04}", counter); }

}  // namespace tolvin::migrate::imap
