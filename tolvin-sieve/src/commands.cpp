// The command level of the parser: require, the actions, blocks and if chains.
#include <fmt/format.h>

#include "tolvin/core/text.hpp"
#include "internal.hpp"
#include "tolvin/sieve/debug.hpp"
#include "tolvin/sieve/parser.hpp"

namespace tolvin::sieve {
namespace {

// The names that require accepts, compared byte for byte. A new extension must be listed here
// before a script can ask for it. The redirect command itself works without its entry being
// required.
constexpr std::string_view kCapabilities[] = {
    "fileinto",   "envelope", "body",     "date",       "relational", "subaddress",
    "variables",  "vacation", "imap4flags", "include",  "redirect",   "comparator-i;octet",
    "comparator-i;ascii-casemap", "comparator-i;ascii-numeric"};

const Tok kSemi = Tok::punct(Tok::Kind::Semi);

}  // namespace

using detail::ascii_lower;
using detail::fail_got;
using detail::want_str;

// Reads commands up to the matching brace, each one level deeper than the depth passed in. An
// empty block gives an empty list.
std::vector<Action> Parser::block(uint32_t depth) {
  expect(Tok::punct(Tok::Kind::LBrace));
  std::vector<Action> actions;
  for (;;) {
    // Must come before toks[pos] is read; running out of tokens gets its own message here.
    if (pos >= toks.size()) throw ParseError("unterminated block");
    if (toks[pos].kind == Tok::Kind::RBrace) {
      ++pos;
      return actions;
    }
    actions.push_back(command(depth + 1));
  }
}

Action Parser::command(uint32_t depth) {
  // An if hands depth + 1 to its block, and the block adds one more, so each nested if costs two
  // levels. A command inside 32 nested ifs is at depth 64 and passes; one inside 33 is at 66 and
  // is refused. This bounds the recursion, and with it the stack.
  if (depth > kMaxDepth) throw ParseError("command too deeply nested");
  std::optional<Tok> t = next();
  // t is dereferenced right after this, so fail_got must not return.
  if (!t || t->kind != Tok::Kind::Ident) fail_got("expected command, got {}", t);
  // Refers to the local token t, not to the token list, so it stays valid while the readers below
  // advance.
  const std::string& name = t->text;
  if (name == "require") {
    if (depth != 0) throw ParseError("require is only allowed at the top level");
    // A require does not set seen_command, so several may follow each other; the first other
    // command closes that phase for the rest of the script.
    if (seen_command)
      throw ParseError("require must appear before any other command (RFC 5228 \xC2\xA7"
                       "3.2)");
    return require();
  }
  seen_command = true;

  if (name == "if") return if_chain(depth);
  // simple_command is kept out of line so that its many locals do not enlarge the frame of this
  // function, which is on the stack once for each nesting level.
  return simple_command(name);
}

// Every command but require and if: none of them recurses.
[[gnu::noinline]] Action Parser::simple_command(const std::string& name) {
  // if_chain consumes the elsif and else that belong to an if, so one that arrives here stands
  // alone, as in "if true {} keep; else {}".
  if (name == "else" || name == "elsif")
    throw ParseError(fmt::format("{} without a matching if (RFC 5228 \xC2\xA7"
                                 "3.1)",
                                 name));
  if (name == "keep") {
    Action::Keep keep{flags_tag()};
    expect(kSemi);
    return Action{std::move(keep)};
  }
  if (name == "discard" || name == "stop") {
    expect(kSemi);
    return name == "stop" ? Action{Action::Stop{}} : Action{Action::Discard{}};
  }
  if (name == "fileinto") {
    // The capability is checked before the arguments, so a missing require is reported ahead of
    // any fault in them.
    require_capability("fileinto", "fileinto");
    Action::FileInto f;
    f.flags = flags_tag();
    f.mailbox = vars::Template::parse(want_str(next(), "fileinto needs a mailbox, got {}"));
    // A name with variable references has no literal and cannot be judged during the parse, so
    // only fixed names are validated. redirect and include follow the same rule.
    if (f.mailbox.literal) validate_mailbox(*f.mailbox.literal);
    expect(kSemi);
    return Action{std::move(f)};
  }
  if (name == "redirect") {
    Action::Redirect r{vars::Template::parse(want_str(next(), "redirect needs an address, got {}"))};
    if (r.address.literal) validate_redirect_address(*r.address.literal);
    expect(kSemi);
    return Action{std::move(r)};
  }
  if (name == "setflag" || name == "addflag" || name == "removeflag") {
    require_capability("imap4flags", name);
    Action::Flags f;
    f.op = name == "setflag" ? FlagOp::Set : name == "addflag" ? FlagOp::Add : FlagOp::Remove;
    // All strings of the list are split into one set of flags, so the limit and the removal of
    // repeats apply to the whole command.
    f.flags = split_flag_list(string_list());
    expect(kSemi);
    return Action{std::move(f)};
  }
  if (name == "set") {
    require_capability("variables", "set");
    return set();
  }
  if (name == "vacation") {
    require_capability("vacation", "vacation");
    return vacation();
  }
  if (name == "include") {
    require_capability("include", "include");
    return include();
  }
  if (name == "return") {
    // return and global belong to the include extension and have no capability of their own.
    require_capability("include", "return");
    expect(kSemi);
    return Action{Action::Return{}};
  }
  if (name == "global") {
    require_capability("include", "global");
    Action::Global g;
    for (const std::string& n : string_list()) {
      if (!vars_name_ok(n))
        throw ParseError(fmt::format("{} is not a valid variable name (RFC 5229 \xC2\xA7"
                                     "3)",
                                     debug_str(n)));
      // Lower-cased like the names in templates, so that both spellings mean the same variable.
      g.names.push_back(ascii_lower(n));
    }
    expect(kSemi);
    return Action{std::move(g)};
  }
  throw ParseError(fmt::format("unknown command: {}", name));
}

Action Parser::require() {
  // The loop variable is a non-const reference so that an accepted name can be moved into the set.
  for (std::string& cap : string_list()) {
    bool known = false;
    for (std::string_view k : kCapabilities) known = known || cap == k;
    if (!known) throw ParseError(fmt::format("unsupported capability: {}", cap));
    // require_capability relies on this set later in the parse. A name required twice has no
    // further effect.
    capabilities.insert(std::move(cap));
  }
  expect(kSemi);
  return Action{Action::Require{}};
}

Action Parser::if_chain(uint32_t depth) {
  Action::If chain;
  {
    Test t = test(depth + 1);
    chain.branches.push_back(Action::Branch{std::move(t), block(depth + 1)});
  }
  // Peeks before consuming, so a token that is not elsif stays in place for the caller.
  while (peek_is(Tok::Kind::Ident, "elsif")) {
    ++pos;
    Test t = test(depth + 1);
    chain.branches.push_back(Action::Branch{std::move(t), block(depth + 1)});
  }
  // At most one else is taken. A second else, or an elsif after it, is read as a new command and
  // refused there.
  if (peek_is(Tok::Kind::Ident, "else")) {
    ++pos;
    chain.else_block = block(depth + 1);
  }
  return Action{std::move(chain)};
}

Action Parser::set() {
  Action::Set s;
  auto has = [&](SetModifier m) {
    for (SetModifier x : s.modifiers)
      if (x == m) return true;
    return false;
  };
  while (peek_is(Tok::Kind::Tag)) {
    // A copy, taken as pos moves past the tag.
    std::string tag = toks[pos++].text;
    SetModifier m;
    bool conflict;
    if (tag == "lower" || tag == "upper") {
      m = tag == "lower" ? SetModifier::Lower : SetModifier::Upper;
      // Lower and upper exclude each other, as do the two first-letter modifiers below, but one of
      // each group may be combined: ":lower :upperfirst" passes, while ":lower :upper" and
      // ":length :length" do not.
      conflict = has(SetModifier::Lower) || has(SetModifier::Upper);
    } else if (tag == "lowerfirst" || tag == "upperfirst") {
      m = tag == "lowerfirst" ? SetModifier::LowerFirst : SetModifier::UpperFirst;
      conflict = has(SetModifier::LowerFirst) || has(SetModifier::UpperFirst);
    } else if (tag == "quotewildcard" || tag == "length") {
      m = tag == "length" ? SetModifier::Length : SetModifier::QuoteWildcard;
      conflict = has(m);
    } else {
      throw ParseError(fmt::format("unknown set modifier :{}", tag));
    }
    if (conflict) throw ParseError(fmt::format("conflicting or duplicate set modifier :{}", tag));
    // Modifiers are kept in the order written, not sorted.
    s.modifiers.push_back(m);
  }
  std::string name = want_str(next(), "set needs a variable name, got {}");
  if (!vars_name_ok(name))
    throw ParseError(fmt::format("{} is not a valid variable name (RFC 5229 \xC2\xA7"
                                 "3)",
                                 debug_str(name)));
  // Templates hold variable names in lower case, so the name set here must match them.
  s.name = ascii_lower(name);
  s.value = vars::Template::parse(want_str(next(), "set needs a value, got {}"));
  expect(kSemi);
  return Action{std::move(s)};
}

Action Parser::vacation() {
  Vacation v;
  std::optional<Tok> t;
  // Reads one token ahead: the loop ends with the first token that is not a tag still in t, and
  // that token is the reason. Reading another one after the loop would skip it.
  for (t = next(); t && t->kind == Tok::Kind::Tag; t = next()) {
    const std::string& tag = t->text;
    if (tag == "days") {
      std::optional<Tok> d = next();
      if (!d || d->kind != Tok::Kind::Num) throw ParseError(fmt::format(":days needs a number, got {}", debug_tok(d)));
      // Zero and anything above 4294967295 become 1 and are not refused, which keeps days from
      // being 0 and the cast from truncating.
      v.days = d->num == 0 || d->num > UINT32_MAX ? 1 : static_cast<uint32_t>(d->num);
    } else if (tag == "subject") {
      v.subject = want_str(next(), ":subject needs a string, got {}");
    } else if (tag == "from") {
      std::string from = want_str(next(), ":from needs an address, got {}");
      validate_redirect_address(from);
      v.from = std::move(from);
    } else if (tag == "addresses") {
      for (std::string& a : string_list()) {
        validate_redirect_address(a);
        // A repeated :addresses adds to the list, whereas a repeated :days, :subject or :from
        // replaces the earlier value.
        v.addresses.push_back(std::move(a));
      }
    } else {
      throw ParseError(
          fmt::format(":{} is not supported on vacation (supported: :days :subject :from :addresses)", tag));
    }
  }
  v.reason = want_str(std::move(t), "vacation needs a reason string, got {}");
  // Trimming serves this test alone; the stored reason keeps its blanks. The limit below counts
  // bytes, and exactly kMaxReason bytes pass.
  if (core::trim_unicode_ws(v.reason).empty()) throw ParseError("vacation needs a non-empty reason");
  if (v.reason.size() > kMaxReason)
    throw ParseError(fmt::format("vacation reason is longer than {} bytes", kMaxReason));
  expect(kSemi);
  return Action{std::move(v)};
}

Action Parser::include() {
  Action::Include inc;
  while (peek_is(Tok::Kind::Tag)) {
    // The reference into toks holds because nothing in the loop changes the token list.
    const std::string& tag = toks[pos++].text;
    if (tag == "once") {
      inc.once = true;
    } else if (tag == "global") {
      inc.global = true;
    } else if (tag == "personal") {
      // The last of :global and :personal wins; giving both is not an error.
      inc.global = false;
    } else if (tag == "optional") {
      inc.optional = true;
    } else {
      throw ParseError(fmt::format("unknown include tag :{}", tag));
    }
  }
  inc.script = vars::Template::parse(want_str(next(), "include needs a script name, got {}"));
  if (inc.script.literal) validate_script_name(*inc.script.literal);
  expect(kSemi);
  return Action{std::move(inc)};
}

}  // namespace tolvin::sieve
