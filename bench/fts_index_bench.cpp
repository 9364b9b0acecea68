// Full-text indexing on one thread, over a generated corpus of mail (fixed
// seed; 1 to 50 KB; plain, multipart/alternative with quoted-printable and
// HTML, multipart/mixed with a base64 attachment; English-like text):
//  - messages per second: searchable text; + analysis (tokenize, stemming
//    included); the index rows alone, and everything, into an embedded cell,
//    beside the engine's raw commit rate for the same keys;
//  - stems per second against a plain lower-casing pass over the same words.
// Usage: fts_index_bench [--dir DIR] [--messages N] [--seed S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/fts.hpp"
#include "tolvin/store/stem.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;
using Clock = std::chrono::steady_clock;

namespace {

// word() draws mostly from the front, so the order is part of the corpus: the commonest English
// words lead and the rare ones trail. The tail holds non-ASCII, capitalised and digit-bearing
// words to exercise the encoders and the tokenizer. The literal for Straße is split before its
// last letter because a hex escape would take that e as another digit.
const char* const kWords[] = {
    "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on", "not", "he",
    "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they", "you", "were", "their",
    "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when", "will", "would", "who", "so",
    "no", "meeting", "schedule", "project", "report", "quarterly", "budget", "revision", "attached", "please",
    "thanks", "regards", "update", "deadline", "customer", "invoice", "payment", "shipping", "delivery", "order",
    "account", "password", "security", "running", "jumped", "happily", "generously", "nationalization",
    "connection", "connected", "connecting", "organization", "relational", "conditional", "hopefulness",
    "effective", "adjustment", "dependent", "communication", "agreement", "following", "discussed", "proposal",
    "development", "engineering", "requirements", "availability", "tomorrow", "yesterday", "morning", "afternoon",
    "evening", "weekend", "holiday", "travel", "flight", "hotel", "conference", "presentation", "slides", "draft",
    "final", "version", "changes", "comments", "feedback", "approval", "signed", "contract", "legal", "department",
    "manager", "director", "team", "colleagues", "everyone", "family", "friends", "dinner", "lunch", "coffee",
    "birthday", "congratulations", "welcome", "newsletter", "subscription", "unsubscribe", "offer", "discount",
    "limited", "exclusive", "members", "cries", "skies", "ties", "news", "hoping", "hopping", "studies", "studying",
    "caf\xC3\xA9", "na\xC3\xAFve", "Stra\xC3\x9F" "e", "r\xC3\xA9sum\xC3\xA9", "2024", "mp3", "v2", "Q3",
};
const size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Builds the mail from one generator that every random choice advances, so a message depends on
// the seed and on the calls made before it, not on i alone. Calling message() out of order, or
// adding a draw anywhere, changes the messages that follow.
class Corpus {
 public:
  explicit Corpus(uint32_t seed) : gen_(seed) {}

  // Half the messages are plain text, a quarter multipart/alternative and a quarter
  // multipart/mixed. The index i only makes the Message-ID and the boundaries distinct.
  std::string message(size_t i) {
    // The target runs from 1024 to 51199 bytes and steers the body alone; headers come on top, and
    // text() overshoots by up to a sentence and a line break.
    const size_t target = 1024 + gen_() % (49 * 1024);
    std::string head = "From: " + person() + "\r\nTo: " + person() + ", " + person() + "\r\n";
    if (gen_() % 3 == 0) head += "Cc: " + person() + "\r\n";
    head += "Subject: " + sentence(3 + gen_() % 6, false) + "\r\n";
    head += "Date: Mon, 4 Mar 2024 10:" + two(gen_() % 60) + ":" + two(gen_() % 60) + " +0000\r\n";
    head += "Message-ID: <" + std::to_string(i) + "." + std::to_string(gen_()) + "@mail.example.com>\r\n";
    head += "MIME-Version: 1.0\r\n";
    switch (gen_() % 4) {
      case 0:
      case 1: {
        head += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        return head + text(target);
      }
      case 2: {
        // Half the target, because the same text goes in twice, once as quoted-printable and once
        // as HTML.
        std::string plain = text(target / 2);
        head += "Content-Type: multipart/alternative; boundary=\"alt-" + std::to_string(i) + "\"\r\n\r\n";
        std::string b = "--alt-" + std::to_string(i);
        return head + b +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
               quoted_printable(plain) + "\r\n" + b + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
               html(plain) + "\r\n" + b + "--\r\n";
      }
      default: {
        std::string plain = text(target / 3);
        // Base64 turns 3 bytes into 4 characters, so half the target in raw bytes fills two thirds
        // of it encoded. With a target of 30000, 10000 bytes of text and 15000 of attachment,
        // encoded as 20000, add up to the target again.
        std::string attachment(target / 2, '\0');
        for (auto& c : attachment) c = static_cast<char>(gen_() & 0xFF);
        head += "Content-Type: multipart/mixed; boundary=\"mix-" + std::to_string(i) + "\"\r\n\r\n";
        std::string b = "--mix-" + std::to_string(i);
        // No line end stands between the attachment and the closing boundary, because base64()
        // already finishes with one and a boundary has to start a line.
        return head + b + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + plain + "\r\n" + b +
               "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               base64(attachment) + b + "--\r\n";
      }
    }
  }

  // Words chosen with a skew, as in real text: common words far more often.
  const char* word() {
    // Squaring a uniform draw pushes it towards zero: u = 0.5 lands a quarter of the way down the
    // list, so the first quarter gets half the draws. The remainder keeps the index in range
    // should the product round up to kWordCount.
    double u = std::uniform_real_distribution<double>(0, 1)(gen_);
    return kWords[static_cast<size_t>(u * u * kWordCount) % kWordCount];
  }

 private:
  // Pads to two digits, so 7 gives 07 and 42 stays 42, as the time in the Date header needs.
  static std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  std::string person() {
    std::string name = word();
    return name + " <" + word() + "." + std::to_string(gen_() % 1000) + "@example.com>";
  }
  // Joins n words with single spaces. With stop set it ends in a mark and a space, so that text()
  // can append sentences directly; the Subject goes without.
  std::string sentence(size_t n, bool stop) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    // Only an ASCII first letter is raised. A digit or a byte of a UTF-8 sequence falls outside
    // the range and stays as it is.
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    if (stop) s += gen_() % 5 == 0 ? "? " : ". ";
    return s;
  }
  // Adds whole sentences of 4 to 17 words until n bytes are reached, so the result is at least n
  // long.
  std::string text(size_t n) {
    std::string out;
    size_t line = 0;
    while (out.size() < n) {
      std::string s = sentence(4 + gen_() % 14, true);
      // Lines break only between sentences, so a sentence over 72 bytes still makes one long line.
      // The trailing space of each sentence counts towards the 72.
      if (line + s.size() > 72) {
        out += "\r\n";
        line = 0;
      }
      out += s;
      line += s.size();
      if (gen_() % 12 == 0) {
        out += "\r\n\r\n";
        line = 0;
      }
    }
    return out;
  }
  // The text has CR LF line ends; the break tag goes in before the LF, so the CR stays in front of
  // the tag.
  static std::string html(const std::string& plain) {
    std::string out = "<html><body><div style=\"font-family:Arial\"><p>";
    for (char c : plain) {
      if (c == '\n') out += "<br>\n";
      else if (c == '&') out += "&amp;";
      else out += c;
    }
    return out + "</p></div></body></html>";
  }
  // Encodes byte by byte: é, the bytes C3 A9, becomes =C3=A9, while printable ASCII other than the
  // equals sign passes through.
  static std::string quoted_printable(const std::string& s) {
    static const char hexd[] = "0123456789ABCDEF";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // A CR LF pair is a real line break and passes unencoded. A CR or LF on its own falls
      // through and is escaped.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
        out += "\r\n";
        ++i;
        line = 0;
        continue;
      }
      std::string encoded;
      if ((c >= 33 && c <= 126 && c != '=') || c == ' ') encoded = static_cast<char>(c);
      else encoded = {'=', hexd[c >> 4], hexd[c & 15]};
      // The encoded piece is measured whole, so a soft break can't split an escape. Stopping at 75
      // leaves room for the trailing equals sign within the 76 characters MIME allows.
      if (line + encoded.size() > 75) {
        out += "=\r\n";
        line = 0;
      }
      out += encoded;
      line += encoded.size();
    }
    return out;
  }
  // A short last group is padded: the single byte 4D gives the indexes 19 and 16, hence TQ==.
  static std::string base64(const std::string& s) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < s.size(); i += 3) {
      // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
      // other bits of v.
      uint32_t v = static_cast<unsigned char>(s[i]) << 16;
      if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
      if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
      out += tbl[v >> 18 & 63];
      out += tbl[v >> 12 & 63];
      out += i + 1 < s.size() ? tbl[v >> 6 & 63] : '=';
      out += i + 2 < s.size() ? tbl[v & 63] : '=';
      // 76 characters are 19 groups, or 57 input bytes. An input that fills its last line exactly
      // gets a second line end from the return, which leaves an empty line.
      if ((col += 4) == 76) {
        out += "\r\n";
        col = 0;
      }
    }
    return out + "\r\n";
  }

  std::mt19937 gen_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "tolvin-fts-bench").string();
  size_t count = 2000;
  uint32_t seed = 20240304;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) count = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: fts_index_bench [--dir DIR] [--messages N] [--seed S]\n");
      return 2;
    }
  }
  // The rates and the average at the end divide by count; a --messages value that isn't a number
  // also parses as 0.
  if (count == 0) count = 1;

  Corpus corpus(seed);
  // The whole corpus is built in memory before the first clock starts, so generating it costs no
  // stage anything.
  std::vector<std::string> mail;
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    mail.push_back(corpus.message(i));
    bytes += mail.back().size();
  }
  std::printf("full-text indexing benchmark, one thread, %zu messages, %.1f MB (seed %u)\n", count,
              static_cast<double>(bytes) / 1e6, seed);
  std::printf("%-52s %12s %10s\n", "stage", "msgs/s", "MB/s");
  // Both rates use the size of the raw messages, headers and encodings included, so the MB/s of
  // the stages can be compared directly.
  auto row = [&](const char* name, double secs) {
    std::printf("%-52s %12.0f %10.1f\n", name, static_cast<double>(count) / secs, static_cast<double>(bytes) / 1e6 / secs);
  };

  // Collects result sizes from the timed loops and is printed at the end, which keeps the compiler
  // from discarding work whose result is otherwise unused.
  size_t sink = 0;
  auto t0 = Clock::now();
  for (const auto& m : mail) sink += tolvin::backfill::fts_text::searchable_text(m).size();
  row("searchable text", seconds_since(t0));

  size_t terms = 0;
  std::vector<std::vector<std::string>> sets;
  // The sets are kept for the index and raw-commit stages; reserving keeps regrowth of the outer
  // vector out of the timing.
  sets.reserve(mail.size());
  t0 = Clock::now();
  // The text is extracted again here, so tokenizing alone costs the difference between this stage
  // and the one before.
  for (const auto& m : mail) sets.push_back(store::fts::tokenize(tolvin::backfill::fts_text::searchable_text(m)));
  row("searchable text + tokenize (with stemming)", seconds_since(t0));
  for (const auto& set : sets) terms += set.size();

  // The whole directory is deleted here and again after the run, so --dir must name one that holds
  // nothing worth keeping.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes the store and then the database before their directory is
    // removed.
    fdb::Database db = fdb::Database::open_embedded(dir + "/cell");
    store::Store st(db);
    t0 = Clock::now();
    // Uses the ready-made sets, so only the store's work is timed. The uids start at 1, as IMAP
    // requires.
    for (size_t i = 0; i < mail.size(); ++i) st.fts_index("bench", "first@example.com", "INBOX", i + 1, sets[i]);
    row("index rows alone (embedded cell)", seconds_since(t0));
    t0 = Clock::now();
    for (size_t i = 0; i < mail.size(); ++i)
      st.fts_index("bench", "second@example.com", "INBOX", i + 1,
                   store::fts::tokenize(tolvin::backfill::fts_text::searchable_text(mail[i])));
    // This pass wrote under a second account, so its rows are new ones and not a rewrite of those
    // from the pass before.
    row("searchable text + tokenize + index rows (embedded)", seconds_since(t0));

    // The engine's own cost for comparison: commits of one key, and commits
    // of each message's terms as plain keys (as scattered as the postings).
    t0 = Clock::now();
    for (size_t i = 0; i < count; ++i)
      fdb::run(db, [&](fdb::Transaction& tx) { tx.set("raw/one/" + std::to_string(i), ""); });
    std::printf("%-52s %12.0f\n", "raw commit of one key, commits/s", static_cast<double>(count) / seconds_since(t0));
    t0 = Clock::now();
    for (size_t i = 0; i < count; ++i)
      fdb::run(db, [&](fdb::Transaction& tx) {
        // The term comes first in the key, as in raw/budget/7, so one message's keys spread over
        // the key space instead of lying together.
        for (const auto& term : sets[i]) tx.set("raw/" + term + "/" + std::to_string(i), "");
      });
    std::printf("%-52s %12.0f\n", "raw commit of the message's terms as keys, commits/s",
                static_cast<double>(count) / seconds_since(t0));
  }
  std::filesystem::remove_all(dir);
  std::printf("terms per message: %.1f on average\n", static_cast<double>(terms) / static_cast<double>(count));

  // Stemming alone, over words as the analysis hands them to the stemmer
  // (lower-case a to z), against lower-casing the same words.
  std::vector<std::string> words;
  // A different seed gives another sequence of draws from the same list and skew.
  Corpus again(seed + 1);
  while (words.size() < 1'000'000) {
    std::string w = again.word();
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Words with digits or non-ASCII bytes, such as mp3 or café, are dropped and drawn again until
    // a million remain.
    if (std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) words.push_back(w);
  }
  // One buffer serves the whole loop, so the baseline measures copying and scanning and not an
  // allocation per word.
  std::string lowered;
  t0 = Clock::now();
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& w : words) {
      lowered.assign(w);
      for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      sink += lowered.size();
    }
  // Three passes over the million words make 3 million per measurement, here and for stemming.
  double lower_rate = 3.0 * static_cast<double>(words.size()) / seconds_since(t0);
  t0 = Clock::now();
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& w : words) sink += store::stem::stem(w).size();
  double stem_rate = 3.0 * static_cast<double>(words.size()) / seconds_since(t0);
  std::printf("%-52s %12.0f\n", "lower-casing, words/s", lower_rate);
  std::printf("%-52s %12.0f\n", "stemming, words/s", stem_rate);
  // Rates are inverse to cost, so the baseline's goes on top: 200 million against 20 million
  // words/s prints 10.0.
  std::printf("stemming costs %.1f x a lower-casing pass (checksum %zu)\n", lower_rate / stem_rate, sink);
  return 0;
}
