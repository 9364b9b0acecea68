// Folder planning over source folder lists, the destination name check and
// the decoding of modified UTF-7 names.
#include <gtest/gtest.h>

#include "tolvin/migrate/mapping.hpp"
#include "tolvin/programs/migrate_main.hpp"

namespace tolvin::migrate {
namespace {

// The program's own command line, read as the program reads it.
using programs::migrate_main::command_line;
using programs::migrate_main::mapping_options;

// The arguments start at the subcommand, with no program name in front. Going through the real
// parser means these tests cover the option declarations as well as `mapping_options`, which reads
// the result.
core::Options parsed(const std::vector<std::string>& args) { return command_line().parse(args); }

// The defaults give a selectable folder with no attributes on a "/" server. A null delimiter
// stands for a source that reports no hierarchy, so the whole name is one piece.
ListItem folder(std::string name, std::vector<std::string> attrs = {}, std::optional<std::string> delim = "/") {
  return ListItem{std::move(attrs), std::move(name), std::move(delim)};
}

// The part of a planned folder that the tests compare. The defaulted equality lets whole vectors
// be checked at once, and gtest finds `PrintTo` by argument-dependent lookup, so a mismatch prints
// as a readable mapping.
struct Planned {
  std::string source, dest;
  FolderRole role;
  bool operator==(const Planned&) const = default;
  friend void PrintTo(const Planned& p, std::ostream* os) {
    *os << p.source << " -> " << p.dest << " (" << role_name(p.role) << ")";
  }
};

// Plan order is kept, so comparisons against this list also pin the order of the folders.
std::vector<Planned> planned(const MappingPlan& p) {
  std::vector<Planned> out;
  for (const auto& f : p.folders) out.push_back({f.source, f.dest, f.role});
  return out;
}

// Reasons are compared as rendered text, in which quoted values are escaped: the attribute \All
// shows up with its backslash doubled. Order is kept here too.
std::vector<std::pair<std::string, std::string>> skipped(const MappingPlan& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [s, r] : p.skipped) out.emplace_back(s, r.to_string());
  return out;
}

using Skips = std::vector<std::pair<std::string, std::string>>;

TEST(PlanFolders, EmptyListAndInboxSpellings) {
  EXPECT_EQ(plan_folders({}, MappingOptions{}), MappingPlan{});
  for (const char* name : {"INBOX", "Inbox", "inbox"}) {
    auto p = plan_folders({folder(name)}, MappingOptions{});
    EXPECT_EQ(planned(p), (std::vector<Planned>{{name, "INBOX", FolderRole::Inbox}}));
  }
  // A collision drops both folders, so neither one silently wins the name. The later folder is
  // reported where it is met, and the one that held the name first is listed after it.
  auto p = plan_folders({folder("INBOX"), folder("Inbox")}, MappingOptions{});
  EXPECT_TRUE(p.folders.empty());
  EXPECT_EQ(skipped(p), (Skips{{"Inbox", "Collision(\"INBOX\")"}, {"INBOX", "Collision(\"INBOX\")"}}));
}

TEST(PlanFolders, RolesNestingAndDelimiters) {
  MappingOptions o;
  // With the INBOX prefix stripped, "INBOX/Sent" is the single piece "Sent" and takes the role,
  // while "INBOX/Work/Sent" still has two pieces and stays Other.
  auto p = plan_folders({folder("INBOX/Sent"), folder("INBOX/Work/Sent")}, o);
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"INBOX/Sent", "Sent", FolderRole::Sent},
                                               {"INBOX/Work/Sent", "Work/Sent", FolderRole::Other}}));
  // "Sent Items " takes the Sent role too: the piece is trimmed before the lookup.
  p = plan_folders({folder("INBOX/Work/Sent"), folder("Sent Items ")}, o);
  EXPECT_EQ(planned(p).back(), (Planned{"Sent Items ", "Sent", FolderRole::Sent}));

  o.strip_inbox_prefix = false;
  EXPECT_EQ(plan_folders({folder("INBOX/Work/Sent")}, o).folders[0].dest, "INBOX/Work/Sent");

  // The name is split at the source's delimiter and joined with the destination's: INBOX,
  // Projects, 2024 loses its first piece and becomes "Projects/2024".
  EXPECT_EQ(plan_folders({folder("INBOX.Projects.2024", {}, ".")}, MappingOptions{}).folders[0].dest,
            "Projects/2024");
  // Of a longer delimiter argument the first character counts, so ".x" gives ".".
  MappingOptions dot = mapping_options(parsed({"run", "--dest-delimiter", ".x"}));
  EXPECT_EQ(dot.dest_delimiter, ".");
  EXPECT_EQ(plan_folders({folder("INBOX.Projects.2024", {}, ".")}, dot).folders[0].dest, "Projects.2024");

  // A piece holding the destination delimiter gives an extra level.
  EXPECT_EQ(plan_folders({folder("a/b.c", {}, ".")}, MappingOptions{}).folders[0].dest, "a/b/c");
  // No delimiter: one piece.
  EXPECT_EQ(plan_folders({folder("Trash", {}, std::nullopt)}, MappingOptions{}).folders[0].role, FolderRole::Trash);
  // Deeper folders never take a role by name.
  EXPECT_EQ(plan_folders({folder("Work/Junk")}, MappingOptions{}).folders[0].role, FolderRole::Other);
}

TEST(PlanFolders, SpecialUseVirtualExcludedAndNotSelectable) {
  MappingOptions o;
  o.excludes = {"SPAM"};
  // Each folder pins a precedence. "Spam" matches the exclude "SPAM" whatever its case, and
  // reports Excluded although it is also \Noselect. "Everything" is virtual despite its \Sent.
  // "Mailbox" gets its role from the attribute, since its name says nothing. "Sent" and "Sent
  // Items" both map to "Sent" and collide.
  auto p = plan_folders({folder("Sent", {"\\Sent"}), folder("Sent Items"), folder("Everything", {"\\All", "\\Sent"}),
                         folder("Spam", {"\\Noselect"}), folder("Starred", {"\\FLAGGED"}),
                         folder("Parent", {"\\NoSelect"}), folder("Mailbox", {"\\Junk"})},
                        o);
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"Mailbox", "Junk", FolderRole::Junk}}));
  // "Sent" comes last although it was listed first: the first holder of a contested name is
  // reported after the folders skipped in passing.
  EXPECT_EQ(skipped(p), (Skips{{"Sent Items", "Collision(\"Sent\")"},
                               {"Everything", "Virtual(\"\\\\All\")"},
                               {"Spam", "Excluded"},
                               {"Starred", "Virtual(\"\\\\Flagged\")"},
                               {"Parent", "NotSelectable"},
                               {"Sent", "Collision(\"Sent\")"}}));
  // Once virtual folders are let in, \All no longer decides and \Sent supplies the role.
  o.include_virtual = true;
  p = plan_folders({folder("Everything", {"\\All", "\\Sent"})}, o);
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"Everything", "Sent", FolderRole::Sent}}));
}

TEST(PlanFolders, CollisionKeyIsTheLowerCaseMapping) {
  // Lower-casing leaves the sharp s alone, so these two names stay distinct; full case folding
  // would turn it into "ss" and make them collide. The literal is split before "e" because "e" is
  // a hex digit and would be read as part of the escape.
  auto p = plan_folders({folder("Work/Sent"), folder("Work/sent"), folder("Stra\xC3\x9F" "e"), folder("STRASSE")},
                        MappingOptions{});
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e", FolderRole::Other},
                                               {"STRASSE", "STRASSE", FolderRole::Other}}));
  EXPECT_EQ(skipped(p), (Skips{{"Work/sent", "Collision(\"Work/sent\")"}, {"Work/Sent", "Collision(\"Work/Sent\")"}}));
}

TEST(PlanFolders, FolderMapAndUnusableNames) {
  // Four arguments leave two entries, and for the repeated source "Archive" the later destination
  // applies. A mapped folder is planned as Other even though it carries \Archive.
  MappingOptions o = mapping_options(parsed({"run", "--folder-map", "Archive=Old/Archive", "--folder-map", "nothing",
                                      "--folder-map", "=X", "--folder-map", "Archive=Older"}));
  EXPECT_EQ(o.folder_map.size(), 2u);
  // "/" consists of nothing but its delimiter, so no piece is left and the destination name is
  // empty.
  auto p = plan_folders({folder("Archive", {"\\Archive"}), folder("/")}, o);
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"Archive", "Older", FolderRole::Other}}));
  EXPECT_EQ(skipped(p), (Skips{{"/", "UnusableName(\"\")"}}));

  // 128 characters is the longest name accepted here. Outer spaces are trimmed for the role lookup
  // alone, so "trailing " keeps its space and is refused.
  std::string long128(128, 'a'), long129(129, 'a');
  p = plan_folders({folder(long128), folder(long129), folder("tab\there"), folder("trailing ")}, MappingOptions{});
  EXPECT_EQ(p.folders.size(), 1u);
  EXPECT_EQ(skipped(p), (Skips{{long129, "UnusableName(\"" + long129 + "\")"},
                               {"tab\there", "UnusableName(\"tab\\there\")"},
                               {"trailing ", "UnusableName(\"trailing \")"}}));
}

TEST(DestNameOk, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The NUL case passes its length explicitly, because a plain literal would end at "a" and be
  // accepted. C2 85 is the control character U+0085 and E3 80 80 the ideographic space U+3000, so
  // the check looks at code points beyond ASCII. A space inside a name is fine.
  for (const Case& c : std::vector<Case>{{"INBOX", true},
                                         {"", false},
                                         {std::string(128, 'x'), true},
                                         {std::string(129, 'x'), false},
                                         {std::string("a\0b", 3), false},
                                         {"a\x7f", false},
                                         {"a\xC2\x85z", false},
                                         {" lead", false},
                                         {"trail\xE3\x80\x80", false},
                                         {"in side", true},
                                         {"Entw\xC3\xBCrfe", true},
                                         {"bad\xFF", false}}) {
    EXPECT_EQ(dest_name_ok(c.name), c.ok) << c.name;
  }
}

TEST(ModifiedUtf7, DecodesAndRefusesMalformedRuns) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A run packs UTF-16 units into base64 digits of six bits. "APw" is 0, 15, 48, or 18 bits:
  // 0x00FC and two spare zero bits. "APx" ends in 49, which leaves a spare bit set. "2D3eAA" holds
  // D83D DE00, the pair for U+1F600. A malformed run refuses the whole name.
  for (const Case& c : std::vector<Case>{
           {"Entw&APw-rfe", "Entw\xC3\xBCrfe"},
           {"&-", "&"},
           {"a&-b", "a&b"},
           {"&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日本語
           {"&2D3eAA-", "\xF0\x9F\x98\x80"},                      // U+1F600 as a surrogate pair
           {"plain", "plain"},
           {"&APw", std::nullopt},        // unterminated
           {"&A*w-", std::nullopt},       // outside the alphabet
           {"&2D0-", std::nullopt},       // a lone high surrogate (and stray bits)
           {"&3gA-", std::nullopt},       // a lone low surrogate
           {"&APx-", std::nullopt},       // bits left over that are not zero
       }) {
    EXPECT_EQ(decode_mutf7(c.in), c.out) << c.in;
  }
}

TEST(PlanFolders, DestinationNamesAreDecodedSourceNamesKept) {
  // The source keeps its encoded spelling, the one the server listed, while the destination is
  // decoded: "AMQ" is 0x00C4. A name that fails to decode is skipped with its raw text in the
  // reason.
  auto p = plan_folders({folder("INBOX/Entw&APw-rfe"), folder("Projekte/&AMQ-nderungen"), folder("Bad&APw")},
                        MappingOptions{});
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"INBOX/Entw&APw-rfe", "Entw\xC3\xBCrfe", FolderRole::Other},
                                               {"Projekte/&AMQ-nderungen", "Projekte/\xC3\x84nderungen",
                                                FolderRole::Other}}));
  EXPECT_EQ(skipped(p), (Skips{{"Bad&APw", "UnusableName(\"Bad&APw\")"}}));
  // The decoded name collides with a raw one of the same text.
  p = plan_folders({folder("Entw&APw-rfe"), folder("entw\xC3\xBCrfe")}, MappingOptions{});
  // Both names have the key "entwürfe", so the collision check works on decoded text and drops the
  // pair.
  EXPECT_TRUE(p.folders.empty());
  // Names that are UTF-8 already (mbox files) keep every "&".
  MappingOptions utf8;
  // With decoding on, "Q&A" would be refused as an unterminated run, and "&D-" for its non-zero
  // spare bits.
  utf8.utf7_names = false;
  p = plan_folders({folder("Q&A"), folder("Entw&APw-rfe"), folder("R&D-2020/Tom & Jerry")}, utf8);
  EXPECT_EQ(planned(p), (std::vector<Planned>{{"Q&A", "Q&A", FolderRole::Other},
                                               {"Entw&APw-rfe", "Entw&APw-rfe", FolderRole::Other},
                                               {"R&D-2020/Tom & Jerry", "R&D-2020/Tom & Jerry", FolderRole::Other}}));
  EXPECT_TRUE(p.skipped.empty());
}

TEST(MappingOptionsReader, Defaults) {
  MappingOptions o = mapping_options(parsed({"run"}));
  // Reading a bare command line must match a default-constructed value, which the other tests use
  // as their baseline.
  EXPECT_EQ(o, MappingOptions{});
  // An empty delimiter falls back to "/", so the pieces of a name are not run together.
  EXPECT_EQ(mapping_options(parsed({"run", "--dest-delimiter", ""})).dest_delimiter, "/");
  // `--keep-inbox-prefix` is stored inverted, as `strip_inbox_prefix` false. Repeated excludes add
  // up in the order given.
  o = mapping_options(parsed({"run", "--keep-inbox-prefix", "--include-virtual", "--exclude", "A", "--exclude", "B"}));
  EXPECT_FALSE(o.strip_inbox_prefix);
  EXPECT_TRUE(o.include_virtual);
  EXPECT_EQ(o.excludes, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace tolvin::migrate
