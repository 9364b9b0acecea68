// tolvin-passwd run as a program: from a pipe, and on a real terminal under
// tmux as an operator meets it; stored hashes checked with the argon2 tool.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "admin_cell.hpp"
#include "tmux_pane.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::test {
namespace {

using store::Keyspace;

const std::string kProgram = "tolvin-passwd";

// Goes to standard output when help is asked for and to standard error after a mistake in the
// arguments.
const std::string kUsage =
    "usage: tolvin-passwd <address>\n"
    "\n"
    "Prompts twice for the new password with echo off. There is no --password\n"
    "option on purpose: an argument is visible in `ps`, in shell history, and in\n"
    "any transcript of the session.\n";

const std::string kRefusal =
    "tolvin-passwd has no --password option: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Run it without and type the\n"
    "password at the prompt.\n";

// Comes before the prompt on standard error whenever input is piped; the terminal tests check that
// it is absent there.
const std::string kPipeWarning = "warning: reading the password from a pipe rather than a terminal\n";

// Follows "password set for <address>" directly, which is why it begins with the line breaks.
const std::string kSuccessTail =
    "\n\nNothing recorded it but the argon2 hash \xE2\x80\x94 this tool cannot\n"
    "show it back to you, and neither can anyone else.\n";

// Decodes base64 without padding, the form used in argon2 hash strings; any character outside the
// alphabet, "=" included, gives nullopt. Bits left over at the end are dropped: "QUI" is 18 bits,
// giving the two bytes "AB" and 2 spare bits, and a 22-character salt is 132 bits, giving 16 bytes
// and 4 spare.
std::optional<std::string> unbase64(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto at = abc.find(c);
    if (at == std::string::npos) return std::nullopt;
    // At most 12 bits are waiting at a time. Older ones shift off the top of the unsigned value,
    // which is well defined, so the accumulator needs no clearing.
    acc = acc << 6 | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// What the argon2 tool makes of the password with the stored hash's salt and
// the parameters the credential must use; nullopt when the salt cannot be
// passed as an argument (it holds a 00 byte).
std::optional<std::string> argon2_tool(const std::string& stored, const std::string& password) {
  // Fixes the parameters as well as the form. Without padding, 22 characters carry the 16-byte
  // salt and 43 carry the 32-byte hash (258 bits, 2 spare).
  static const std::regex shape(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$([A-Za-z0-9+/]{22})\$[A-Za-z0-9+/]{43}$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(stored, m, shape)) << stored;
  // The expectation above records a failure but does not return, so a hash of the wrong shape also
  // ends in nullopt. Callers then treat it like a salt that cannot be passed, with the test
  // already failed.
  if (m.empty()) return std::nullopt;
  std::string salt = unbase64(m[1]).value();
  if (salt.find('\0') != std::string::npos) return std::nullopt;
  test_support::RunOptions o;
  o.stdin_data = password;
  // The password goes in on standard input with no newline added, because the tool would hash that
  // too. The cost figures repeat those in the pattern, -l 32 is the hash length in bytes, and -e
  // prints only the encoded string, so it can be compared with the stored one directly.
  auto r = test_support::run_to_end({"argon2", salt, "-id", "-k", "19456", "-t", "2", "-p", "1", "-l", "32", "-e"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Passwd : public AdminCell {
 protected:
  // Members are initialised in the order they are declared, so the tenant has to stay above the
  // two accounts that use its id.
  std::string tenant = registry.create_tenant("acme", "plan", "cell-1").id;
  admin::provision::AccountRecord account =
      registry.create_account_full(tenant, "A", "X.co", "", "", {"alias@x.co", "second@x.co"}, 0);
  // A second account in the same tenant, there to show that setting one password leaves its
  // neighbour alone.
  admin::provision::AccountRecord other = registry.create_account_full(tenant, "b", "x.co", "", "", {}, 0);

  // Rows the service keeps for an account: app passwords, sessions and
  // failed-login records under its address and each alias.
  void service_rows(const admin::provision::AccountRecord& a) {
    for (const char* id : {"p1", "p2"}) put(Keyspace::app_password_prefix(a.id) + id, "{\"hash\":\"x\"}");
    for (const char* id : {"s1", "s2", "s3"}) put(Keyspace::prov_session_prefix(a.id) + id, "{}");
    put(Keyspace::prov_authfail(a.address), "{\"count\":3}");
    for (const auto& alias : a.aliases) put(Keyspace::prov_authfail(alias), "{\"count\":1}");
  }
  Rows service_rows_of(const admin::provision::AccountRecord& a) {
    // Everything is picked from a single dump, so the result shows one state of the cell.
    Rows all = dump(), out;
    for (const auto& p : {Keyspace::app_password_prefix(a.id), Keyspace::prov_session_prefix(a.id)})
      for (const auto& kv : under(all, p)) out.insert(kv);
    // The "-" stands in when an account has no alias; no row is written under it, so it adds
    // nothing.
    for (const auto& addr : std::vector<std::string>{a.address, a.aliases.empty() ? "-" : a.aliases[0]})
      if (auto it = all.find(Keyspace::prov_authfail(addr)); it != all.end()) out.insert(*it);
    return out;
  }
  // Gives nullopt until a password has been set, which is how the tests show that a refused run
  // stored nothing.
  std::optional<std::string> credential(const admin::provision::AccountRecord& a) {
    return get(Keyspace::prov_cred(a.id));
  }
  RunResult piped(const std::vector<std::string>& args, const std::string& input) {
    return run(kProgram, args, env(), input);
  }
  // Sets the password from a pipe and checks it with the argon2 tool, running
  // again when the fresh salt cannot be handed to the tool.
  void set_and_verify(const std::string& input, const std::string& password) {
    // Each round sets the password again and so draws a new salt. A random 16-byte salt holds a 00
    // byte about once in 16 times, so 20 such rounds in a row will not happen by chance.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto r = piped({"a@x.co"}, input);
      ASSERT_EQ(r.status, 0) << r.err;
      auto stored = credential(account);
      ASSERT_TRUE(stored);
      auto tool = argon2_tool(*stored, password);
      if (!tool) continue;
      // The same password, salt and parameters give the same encoded string, so plain equality
      // checks the hash and its form together.
      EXPECT_EQ(*tool, *stored);
      return;
    }
    FAIL() << "no salt without a 00 byte in 20 runs";
  }
};

TEST_F(Passwd, ArgumentsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The --password refusal wins over every other mistake, such as a second address, but only for
  // the exact option or one followed by "=": --passwordx is merely unknown. Addresses are trimmed
  // and lower-cased before they are judged and quoted, so " NoBody" with a newline is reported as
  // "nobody" and the J of the escape sequence comes back as j.
  const std::vector<Case> cases = {
      {{"--password"}, kRefusal},
      {{"--password=x"}, kRefusal},
      {{"a@x.co", "--password=hunter2hunter2"}, kRefusal},
      {{"--password", "a@x.co"}, kRefusal},
      {{"a@x.co", "b@x.co", "--password="}, kRefusal},
      {{"--passwordx"}, "unknown option \"--passwordx\"\n" + kUsage},
      {{}, "the account's address is required\n" + kUsage},
      {{"a@x.co", "b@x.co"}, "unexpected argument \"b@x.co\"\n" + kUsage},
      // Raw control characters of the argument never reach the terminal.
      {{"a\x1b[2J"}, "expected an email address, got \"a\\u{1b}[2j\"\n"},
      {{"nobody"}, "expected an email address, got \"nobody\"\n"},
      {{"  \t "}, "expected an email address, got \"\"\n"},
      {{" NoBody\n"}, "expected an email address, got \"nobody\"\n"},
  };
  const Rows before = dump();
  for (const auto& c : cases) {
    // A password long enough to be accepted is waiting on standard input, so a run that got past
    // its arguments would not give the expected text.
    auto r = run(kProgram, c.args, no_database(), "a password long enough\n");
    // Status 2 marks a mistake in the arguments; runs refused later, for the account or the
    // password, end with 1.
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dump(), before);
  // --help anywhere: the usage on standard output, nothing read or set.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"a@x.co", "-h"}}) {
    auto r = run(kProgram, args, no_database(), "a password long enough\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Passwd, FromAPipeOneLineIsTheWholeEntry) {
  service_rows(account);
  service_rows(other);
  const Rows others_before = service_rows_of(other);
  // Trailing CR LF pairs go, blanks around the password stay, and nothing
  // after the first line is read.
  auto r = piped({"  A@X.CO "}, "  correct horse 1 \r\n\r\nsecond line\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Warning and prompt go to standard error, leaving standard output with the result alone. The
  // prompt has no newline after it, since nobody typed one.
  EXPECT_EQ(r.err, kPipeWarning + "New password for a@x.co: ");
  EXPECT_EQ(r.out, "password set for a@x.co" + kSuccessTail);
  EXPECT_EQ(r.err.find("Repeat"), std::string::npos);
  EXPECT_TRUE(service_rows_of(account).empty());
  // The neighbour's app passwords, sessions and failed-login records must survive; a clear over
  // too wide a key range would fail here.
  EXPECT_EQ(service_rows_of(other), others_before);
  auto stored = credential(account);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *stored;
  EXPECT_FALSE(credential(other));
  // The second argument is what should have been hashed: two blanks in front and one behind
  // remain, while the line ending is gone.
  set_and_verify("  correct horse 1 \r\n\r\nsecond line\n", "  correct horse 1 ");
}

TEST_F(Passwd, TwelveCharactersAreCountedNotBytes) {
  struct Case {
    std::string password;
    int status;
  };
  const std::string two_byte = "\xC3\xA9";  // é
  std::string eleven_wide, twelve_wide;
  // Eleven of these are 33 bytes, which a count of bytes would let through; twelve of the two-byte
  // letter are only 24 bytes and must be accepted.
  for (int i = 0; i < 11; ++i) eleven_wide += "\xE2\x82\xAC";  // € (3 bytes)
  for (int i = 0; i < 12; ++i) twelve_wide += two_byte;
  // The accepted password comes last. Earlier in the list it would store a credential, and the
  // check after each refusal that there is none would fail.
  const std::vector<Case> cases = {{"elevenchars", 1}, {eleven_wide, 1}, {"", 1}, {twelve_wide, 0}};
  for (const auto& c : cases) {
    auto r = piped({"a@x.co"}, c.password + "\n");
    EXPECT_EQ(r.status, c.status) << c.password;
    if (c.status == 1) {
      EXPECT_EQ(r.err, kPipeWarning + "New password for a@x.co: " +
                           "password must be at least 12 characters; nothing changed\n");
      EXPECT_FALSE(credential(account));
    }
  }
  // The tool is given the raw UTF-8 bytes, so a match shows that the entry was hashed as typed.
  set_and_verify(twelve_wide + "\n", twelve_wide);
}

TEST_F(Passwd, NoAccountBehindTheAddress) {
  // A group's address names no account.
  put_group(tenant, "team@x.co", "a@x.co");
  // Makes sure the group's address does resolve, so that its refusal below comes from its not
  // being an account and not from its being unknown.
  ASSERT_TRUE(registry.resolve_address("team@x.co").has_value());
  const Rows before = dump();
  for (const std::string addr : {"nobody@x.co", "team@x.co"}) {
    // Said before any password is asked for or read.
    auto r = piped({addr}, "a long enough password\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no such account: " + addr + "\n");
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(Passwd, InvalidUtf8EntryEndsTheRun) {
  // The bytes FF and FE occur nowhere in valid UTF-8. The rest of the line is longer than twelve
  // characters, so length cannot be the reason for the refusal.
  auto r = piped({"a@x.co"}, "twelve chars \xFF\xFE here\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_FALSE(credential(account));
}

// ---- on a terminal

// Whether `stty -a` output on the screen shows echo on.
bool echo_on(const std::string& screen) {
  // stty prints "echo" or "-echo" among settings such as echoe and echok. Requiring a blank, a
  // semicolon or an end of line around the word keeps those from matching, and the leading minus
  // keeps "-echo" from counting as on.
  static const std::regex on(R"((^|\s)echo(\s|;|$))"), off(R"((^|\s)-echo(\s|;|$))");
  return std::regex_search(screen, on) && !std::regex_search(screen, off);
}

class PasswdTerminal : public Passwd {
 protected:
  std::unique_ptr<TmuxPane> start(const std::string& address) {
    // The command is shell text: the program's path is quoted but the address is appended as it
    // is, so callers must pass one without characters special to the shell.
    return std::make_unique<TmuxPane>(TmuxPane::sh_quote(program_path(kProgram)) + " " + address, env());
  }
};

TEST_F(PasswdTerminal, PromptsTwiceAndNothingTypedIsShown) {
  service_rows(account);
  const std::string password = "s3cret-Typed-At-The-Prompt";
  auto pane = start("a@x.co");
  // Typing has to wait for the prompt. Keys sent earlier could arrive while echo is still on and
  // show up on the screen.
  std::string screen = pane->wait_for_text("New password for a@x.co: ");
  ASSERT_NE(screen.find("New password for a@x.co: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("warning"), std::string::npos);
  // At the prompt the process's command line holds the address alone.
  auto pids = pane->children_named(kProgram);
  ASSERT_EQ(pids.size(), 1u);
  std::string cmdline = read_file("/proc/" + std::to_string(pids[0]) + "/cmdline");
  // Linux ends each argument in this file with a 00 byte. It is built as a one-character string
  // because the literal "\0" would append nothing. The process is still waiting at its prompt, so
  // the file is there to read.
  EXPECT_EQ(cmdline, program_path(kProgram) + std::string(1, '\0') + "a@x.co" + std::string(1, '\0'));
  pane->type(password);
  pane->key("Enter");
  screen = pane->wait_for_text("Repeat: ");
  EXPECT_EQ(screen.find(password), std::string::npos) << screen;
  pane->type(password);
  pane->key("Enter");
  auto status = pane->wait_for_status();
  // The word "speed" opens the output of stty -a, so once it is on the screen the echo setting can
  // be read from it.
  screen = pane->wait_for_text("speed");
  EXPECT_EQ(status, 0) << screen;
  EXPECT_EQ(screen.find(password), std::string::npos) << screen;
  EXPECT_NE(screen.find("password set for a@x.co"), std::string::npos) << screen;
  EXPECT_TRUE(echo_on(screen)) << screen;
  EXPECT_TRUE(service_rows_of(account).empty());
  auto stored = credential(account);
  ASSERT_TRUE(stored);
  // A salt holding a 00 byte cannot reach the tool (1 run in 16); the pipe
  // tests check the hash whatever the salt.
  if (auto tool = argon2_tool(*stored, password)) {
    EXPECT_EQ(*tool, *stored);
  }
}

TEST_F(PasswdTerminal, AnAddressWithoutAnAccountIsSaidBeforeAnyPrompt) {
  auto pane = start("nosuch@x.co");
  auto status = pane->wait_for_status();
  std::string screen = pane->wait_for_text("speed");
  EXPECT_EQ(status, 1) << screen;
  EXPECT_NE(screen.find("no such account: nosuch@x.co"), std::string::npos) << screen;
  // A prompt would still be on the screen after the exit, so looking once at the end is enough.
  EXPECT_EQ(screen.find("New password"), std::string::npos) << screen;
  EXPECT_TRUE(echo_on(screen)) << screen;
}

TEST_F(PasswdTerminal, EntriesThatDifferChangeNothing) {
  auto pane = start("a@x.co");
  pane->wait_for_text("New password for a@x.co: ");
  // Both entries begin with "first-password", so one search of the screen further down catches
  // either of them being shown.
  pane->type("first-password-typed");
  pane->key("Enter");
  pane->wait_for_text("Repeat: ");
  pane->type("first-password-typo");
  pane->key("Enter");
  auto status = pane->wait_for_status();
  std::string screen = pane->wait_for_text("speed");
  EXPECT_EQ(status, 1) << screen;
  EXPECT_NE(screen.find("passwords do not match; nothing changed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("first-password"), std::string::npos) << screen;
  EXPECT_TRUE(echo_on(screen)) << screen;
  EXPECT_FALSE(credential(account));
}

TEST_F(PasswdTerminal, CtrlCAtEitherPromptLeavesEchoOnAndNothingWritten) {
  for (bool at_second : {false, true}) {
    SCOPED_TRACE(at_second ? "second prompt" : "first prompt");
    // Taken afresh in each round, so a write made in one round is not mistaken for one made in the
    // other.
    const Rows before = dump();
    auto pane = start("a@x.co");
    pane->wait_for_text("New password for a@x.co: ");
    if (at_second) {
      pane->type("half-typed-password");
      pane->key("Enter");
      pane->wait_for_text("Repeat: ");
    }
    // No Enter follows, so the interrupt arrives in the middle of an entry.
    pane->type("partial");
    pane->key("C-c");
    auto status = pane->wait_for_status();
    std::string screen = pane->wait_for_text("speed");
    // A shell reports a command ended by a signal as 128 plus its number, so Ctrl-C, signal 2,
    // gives 130.
    EXPECT_EQ(status, 128 + SIGINT) << screen;
    // Echo is a setting of the terminal and outlives the process, so it has to be put back even
    // when the run is interrupted.
    EXPECT_TRUE(echo_on(screen)) << screen;
    EXPECT_EQ(screen.find("partial"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("half-typed"), std::string::npos) << screen;
    // In the second round a complete first entry had already been read; even so, nothing may be
    // stored and no session or app password cleared.
    EXPECT_EQ(dump(), before);
  }
}

}  // namespace
}  // namespace tolvin::test
