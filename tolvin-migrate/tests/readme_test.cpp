// The README's main job as it stands there: its tolvin-migrate commands, read
// from README.md, run in order against dovecot and the test's cell, with
// only the source server and the tenant filled in, as an operator would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "migration_fixture.hpp"
#include "program_fixture.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;

// The commands of the block that follows `heading` (lines indented by four
// spaces, a trailing backslash joining the next), split at blanks; a
// placeholder such as "<tenant id>" stays one word.
std::vector<std::vector<std::string>> commands_after(const std::string& text, const std::string& heading) {
  std::vector<std::vector<std::string>> out;
  size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return out;
  std::istringstream in(text.substr(at + heading.size() + 2));
  std::string line, joined;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (!line.starts_with("    ")) {
      if (in_block && !line.empty()) break;
      continue;
    }
    in_block = true;
    joined += line.substr(4);
    if (!joined.empty() && joined.back() == '\\') {
      joined.pop_back();
      continue;
    }
    std::vector<std::string> words;
    std::istringstream ws(joined);
    for (std::string w; ws >> w;) {
      if (!words.empty() && words.back().starts_with("<") && !words.back().ends_with(">"))
        words.back() += " " + w;
      else
        words.push_back(w);
    }
    out.push_back(std::move(words));
    joined.clear();
  }
  return out;
}

class Readme : public Program {};

TEST_F(Readme, TheMainJobCommandsRunAsWritten) {
  const std::string text = read_file(source_file("README.md"));
  std::vector<std::vector<std::string>> migrate;
  for (auto& words : commands_after(text, "Against a real IMAP server and a real cell, from the clone:"))
    if (words.front() == "tolvin-migrate") migrate.push_back(words);
  ASSERT_EQ(migrate.size(), 3u) << "the README's main job has changed: plan, run, verify";
  EXPECT_EQ(migrate[0][1], "plan");
  EXPECT_EQ(migrate[1][1], "run");
  EXPECT_EQ(migrate[2][1], "verify");

  const MailUser& user = source_user(0);
  const std::string dest = account("readme");
  auto inbox = put(server(), user, "INBOX", {{{"\\Seen"}, imap_date(1600000000), body_of_size(900, 1)},
                                             {{}, imap_date(1600000100), body_of_size(kInline + 50, 2)}});
  auto work = put(server(), user, "Work", {{{"$Label1"}, imap_date(1600000200), body_of_size(400, 3)}});
  // The roster as the README describes it.
  write_file(dir_.path() + "/roster.tsv", user.name + "\t" + user.password + "\t" + dest + "\n");
  ::chmod((dir_.path() + "/roster.tsv").c_str(), 0600);

  std::string tenant;
  std::vector<int> statuses;
  for (const auto& words : migrate) {
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "imap.legacy.example") {
        // The one source this test has: dovecot on loopback, without TLS.
        for (const std::string& x : {std::string("127.0.0.1"), std::string("--source-port"),
                                     std::to_string(server().imap_port()), std::string("--no-tls"),
                                     std::string("--allow-plaintext"), std::string("--rate"), std::string("0")})
          args.push_back(x);
      } else if (w == "<tenant id>") {
        ASSERT_FALSE(tenant.empty()) << "the tenant comes from plan's report";
        args.push_back(tenant);
      } else if (w == "127.0.0.1:9464") {
        args.push_back("127.0.0.1:0");  // any free port
      } else if (i > 1 && words[i - 1].starts_with("--") && w.find('.') != std::string::npos &&
                 w.find('/') == std::string::npos) {
        args.push_back(dir_.path() + "/" + w);  // a file beside the roster
      } else {
        args.push_back(w);
      }
    }
    auto r = run(args);
    statuses.push_back(r.status);
    EXPECT_EQ(r.out, "") << "every report goes to its --report file";
    if (args[0] == "plan") {
      auto plan = nlohmann::json::parse(read_file(dir_.path() + "/plan.json"));
      ASSERT_EQ(plan["accounts"].size(), 1u);
      tenant = plan["accounts"][0]["tenantId"];
      EXPECT_EQ(tenant, tenant_);
      EXPECT_EQ(plan["verdict"], "unverified");
      EXPECT_EQ(plan["sourceMessages"], 3);
    }
    if (args[0] == "run") {
      EXPECT_NE(r.err.find("migration metrics exporter listening addr=127.0.0.1:"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("account started account=" + dest), std::string::npos) << r.err;
      EXPECT_EQ(read_file(dir_.path() + "/findings.jsonl"), "");
    }
    EXPECT_NE(r.err.find("  VERDICT: "), std::string::npos) << r.err;
  }
  // plan ends unverified; run and verify pass.
  EXPECT_EQ(statuses, (std::vector<int>{1, 0, 0}));
  expect_holds(dest, "INBOX", inbox);
  expect_holds(dest, "Work", work);
  auto verified = nlohmann::json::parse(read_file(dir_.path() + "/verify.json"));
  EXPECT_EQ(verified["verified"], 3);
  EXPECT_EQ(verified["verifiedRereadThisRun"], 3);
}

}  // namespace
}  // namespace tolvin::migrate
