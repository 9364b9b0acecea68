/*
 * Checks argument values during a parse and converts them to the model's types. Each check throws
 * ParseError at the first fault it meets, so the order of the checks decides which message a
 * script with several faults gets. The character checks go through for_each_char, whose callback
 * returns true to go on and false to stop. The two functions at the end walk finished tests and
 * actions recursively to look for references to match variables. Nothing here keeps state between
 * calls.
 */
#include "tolvin/sieve/checks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/sieve/debug.hpp"

namespace tolvin::sieve {
namespace {

using detail::for_each_char;

// Pads to at least two hex digits: a tab shows as 0x09.
std::string hex_form(char32_t c) { return fmt::format("0x{:02x}", static_cast<uint32_t>(c)); }

bool any_match_vars(const Templates& ts) {
  return std::any_of(ts.begin(), ts.end(), [](const vars::Template& t) { return t.uses_match_vars(); });
}

}  // namespace

// One word list serves all the texts, so a word repeated in a later text is dropped too: {"a b",
// "b c"} gives a, b, c. The linear search keeps the order of first appearance.
std::vector<std::string> split_flag_keys(const std::vector<std::string>& texts) {
  std::vector<std::string> words;
  for (const std::string& text : texts) {
    size_t i = 0, start = 0;
    // Adds the bytes from start up to end as a word. An empty range, as between two blanks in a
    // row, adds nothing.
    auto flush = [&](size_t end) {
      if (end > start) {
        std::string word = text.substr(start, end - start);
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
      }
    };
    while (i < text.size()) {
      char32_t c = 0;
      size_t n = core::utf8_next(text, i, &c);
      bool space = n != 0 && core::is_white_space(c);
      // A byte that does not decode counts as part of a word. It must still advance i, or the loop
      // would not end.
      if (n == 0) n = 1;
      if (space) {
        flush(i);
        // The next word starts after the whole blank, which may be longer than one byte.
        start = i + n;
      }
      i += n;
    }
    // The last word has no blank after it to trigger the flush.
    flush(text.size());
  }
  return words;
}

std::vector<std::string> split_flag_list(const std::vector<std::string>& texts) {
  std::vector<std::string> words = split_flag_keys(texts);
  for (const std::string& word : words) {
    std::optional<char32_t> bad;
    for_each_char(word, [&](char32_t c) {
      // Covers the C0 controls, DEL and the C1 controls.
      bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
      if (control || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' || c == '{' || c == '}') {
        bad = c;
        // Stops at the first bad character, which is the one the message names.
        return false;
      }
      return true;
    });
    if (bad)
      throw ParseError(fmt::format("flag {} contains {}, which IMAP cannot carry in an atom", debug_str(word),
                                   debug_char(*bad)));
    // A backslash is not in the list above because flags such as \Seen begin with one; only the
    // backslash by itself is refused.
    if (word == "\\") throw ParseError("a lone backslash is not a flag");
  }
  // Counts distinct words after the split: 65 words with one repeat are 64 and pass. It runs last,
  // so a malformed flag is reported before an excess of flags.
  if (words.size() > kMaxFlags) throw ParseError(fmt::format("too many flags: {} (max {})", words.size(), kMaxFlags));
  return words;
}

void validate_mailbox(std::string_view name) {
  if (name.empty()) throw ParseError("fileinto needs a non-empty mailbox");
  for_each_char(name, [&](char32_t c) {
    // Throwing from the callback ends the walk. A slash is accepted here, though not in script
    // names.
    if (c < 0x20 || c == 0x7F)
      throw ParseError(fmt::format("mailbox name contains a control character ({})", hex_form(c)));
    return true;
  });
}

void validate_script_name(std::string_view name) {
  if (name.empty()) throw ParseError("include needs a non-empty script name");
  // Counts bytes, not characters: 128 bytes pass and 129 fail.
  if (name.size() > 128) throw ParseError("include script name too long");
  for_each_char(name, [&](char32_t c) {
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F)
      throw ParseError(
          fmt::format("include script name contains {}, which cannot appear in a script name", debug_char(c)));
    return true;
  });
}

void validate_redirect_address(std::string_view address) {
  if (address.empty()) throw ParseError("redirect needs a non-empty address");
  if (address.size() > 320) throw ParseError("redirect address too long");
  // Two passes on purpose of order: a control character or blank anywhere is reported before any
  // forbidden punctuation. For "a<b c" the message names the blank, not the "<"; merging the loops
  // would change that.
  for_each_char(address, [&](char32_t c) {
    if (c <= 0x20 || c == 0x7F)
      throw ParseError(fmt::format("redirect address contains a control character or space ({})", hex_form(c)));
    return true;
  });
  for_each_char(address, [&](char32_t c) {
    if (c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\')
      throw ParseError(fmt::format("redirect address contains {}", debug_char(c)));
    return true;
  });
  // The last @ separates the domain. "@x" and "x@" fail because one side is empty.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
    throw ParseError("redirect address is not local@domain");
}

int64_t parse_zone_offset(std::string_view text) {
  // The messages quote the trimmed text, not the original.
  std::string_view t = core::trim_unicode_ws(text);
  if (t.empty() || (t[0] != '+' && t[0] != '-'))
    throw ParseError(
        fmt::format("{} has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 \xC2\xA7"
                    "4)",
                    debug_str(t)));
  // The length is tested first, and the loop condition reads digits first, so no index beyond the
  // text is touched.
  bool digits = t.size() == 5;
  for (size_t i = 1; digits && i < 5; ++i) digits = t[i] >= '0' && t[i] <= '9';
  if (!digits)
    throw ParseError(fmt::format(
        "{} is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 \xC2\xA7"
        "4)",
        debug_str(t)));
  int hh = (t[1] - '0') * 10 + (t[2] - '0');
  int mm = (t[3] - '0') * 10 + (t[4] - '0');
  // Hours run from 0 to 23 and minutes from 0 to 59.
  if (hh > 23 || mm > 59) throw ParseError(fmt::format("{} is not a valid time zone offset", debug_str(t)));
  // "-0130" gives 1 * 3600 + 30 * 60 = 5400, returned as -5400.
  int64_t seconds = hh * 3600 + mm * 60;
  return t[0] == '-' ? -seconds : seconds;
}

DatePart parse_date_part(std::string_view name) {
  // The order must match the DatePart enum, since the index found is cast to it: "Weekday" is
  // lower-cased, found at index 12 and becomes DatePart::Weekday. A name added or moved here needs
  // the same change there.
  static constexpr std::array<std::string_view, 13> kNames = {
      "year", "month", "day", "date", "julian", "hour", "minute", "second", "time", "iso8601", "std11", "zone",
      "weekday"};
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < kNames.size(); ++i)
    if (lower == kNames[i]) return static_cast<DatePart>(i);
  throw ParseError(fmt::format("{} is not a date part (RFC 5260 \xC2\xA7"
                               "4)",
                               debug_str(lower)));
}

bool test_uses_match_vars(const Test& test) {
  return std::visit(
      [](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        // In these six kinds only the keys are templates.
        if constexpr (std::is_same_v<T, Test::Header> || std::is_same_v<T, Test::Address> ||
                      std::is_same_v<T, Test::Envelope> || std::is_same_v<T, Test::Date> ||
                      std::is_same_v<T, Test::CurrentDate> || std::is_same_v<T, Test::Body>) {
          return any_match_vars(t.keys);
        } else if constexpr (std::is_same_v<T, Test::HasFlag>) {
          return any_match_vars(t.flags);
        } else if constexpr (std::is_same_v<T, Test::String>) {
          return any_match_vars(t.sources) || any_match_vars(t.keys);
        } else if constexpr (std::is_same_v<T, Test::Not>) {
          return test_uses_match_vars(*t.test);
        } else if constexpr (std::is_same_v<T, Test::AnyOf> || std::is_same_v<T, Test::AllOf>) {
          return std::any_of(t.tests.begin(), t.tests.end(), [](const Test& x) { return test_uses_match_vars(x); });
        } else {
          // Kinds without templates end here. A new kind that carries templates needs its own
          // branch above, because it would compile and silently give false.
          return false;
        }
      },
      test.node);
}

bool actions_use_match_vars(const Action& action) {
  return std::visit(
      [](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::FileInto>) {
          return a.mailbox.uses_match_vars();
        } else if constexpr (std::is_same_v<T, Action::Redirect>) {
          return a.address.uses_match_vars();
        } else if constexpr (std::is_same_v<T, Action::Set>) {
          return a.value.uses_match_vars();
        } else if constexpr (std::is_same_v<T, Action::If>) {
          // A reference in any condition, any branch block or the else block is enough, and the
          // walk stops at the first one found.
          for (const Action::Branch& b : a.branches) {
            if (test_uses_match_vars(b.test)) return true;
            for (const Action& inner : b.block)
              if (actions_use_match_vars(inner)) return true;
          }
          for (const Action& inner : a.else_block)
            if (actions_use_match_vars(inner)) return true;
          return false;
        } else {
          return false;
        }
      },
      action.node);
}

}  // namespace tolvin::sieve
