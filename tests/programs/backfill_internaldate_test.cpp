// tolvin-backfill-internaldate run as a program over a real cell and S3
// server; the dates each record must get are Python's reading of its Date line.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backfill_cell.hpp"

namespace tolvin::test::backfill {
namespace {

// Each test appends messages to the cell, cuts stored records back with undate so that their date
// is gone, runs the program and reads the records again. A dated record is 48 bytes: 40 of digest
// and size, then the date in 8 big-endian bytes. python_dates works out the expected seconds and
// be64 their stored form, while summary and masked fix the printed totals. The last test also
// kills a run part-way and lets another finish the work.
const std::string kProgram = "tolvin-backfill-internaldate";

// Unix seconds of each Date value, as Python's email.utils reads it.
std::vector<int64_t> python_dates(const std::vector<std::string>& values) {
  test_support::TempDir d;
  {
    // The inner block closes the stream, so the values are on disk before Python opens the file.
    std::ofstream f(d / "dates.txt");
    for (const auto& v : values) f << v << "\n";
  }
  // A date without a zone gives a naive datetime, which timestamp() would read in the host's local
  // time; it is pinned to UTC first.
  write_file(d / "oracle.py",
             "import sys, email.utils, datetime\n"
             "for line in open(sys.argv[1], encoding='utf-8'):\n"
             "    dt = email.utils.parsedate_to_datetime(line.rstrip('\\n'))\n"
             "    if dt.tzinfo is None: dt = dt.replace(tzinfo=datetime.timezone.utc)\n"
             "    print(int(dt.timestamp()))\n");
  auto r = test_support::run_to_end({"python3", d / "oracle.py", d / "dates.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int64_t> out;
  std::istringstream in(r.out);
  int64_t v = 0;
  while (in >> v) out.push_back(v);
  // A value Python cannot parse raises and ends the script early, leaving fewer numbers than
  // dates. Callers match the two lists by position.
  EXPECT_EQ(out.size(), values.size());
  return out;
}

// Big-endian two's complement. The cast to unsigned comes before the shifts so that dates before
// 1970 work too: 13 Feb 1969 23:32:54 -0330 is -27723426, whose first byte is 0xFF.
std::string be64(int64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

std::string summary(bool dry, uint64_t mailboxes, uint64_t stamped, uint64_t already, uint64_t no_date,
                    uint64_t errors) {
  return std::string(dry ? "WOULD stamp over" : "walked") + " " + std::to_string(mailboxes) + " mailbox(es); " +
         std::to_string(stamped) + " stamped, " + std::to_string(already) + " already dated, " +
         std::to_string(no_date) + " without a usable Date: header, 0 encrypted mailbox(es) skipped, " +
         std::to_string(errors) + " error(s) in N.Ns\n";
}

std::string masked(const std::string& s) { return std::regex_replace(s, std::regex("in [0-9]+\\.[0-9]s\n"), "in N.Ns\n"); }

const std::string kStart = "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 32\n";

class BackfillInternalDate : public BackfillCell {
 protected:
  // The Date line goes in front because conversation_message alone yields no usable one, as the
  // no_date message shows. A different n keeps bodies apart, and with them the blobs stored under
  // their digests.
  std::string dated_message(const std::string& date, int n, std::size_t size) {
    return "Date: " + date + "\r\n" + conversation_message("acme.test", 500 + n, 0, size);
  }
};

TEST_F(BackfillInternalDate, StampsUndatedRecordsFromTheirDateLines) {
  const std::vector<std::string> dates = {"Tue, 15 Nov 1994 08:12:31 -0800", "1 Jul 2024 10:00:00 EDT",
                                          "Thu, 13 Feb 1969 23:32:54 -0330"};
  const std::vector<int64_t> want = python_dates(dates);
  std::vector<Message> undated;
  for (std::size_t i = 0; i < dates.size(); ++i)
    undated.push_back(append("acme", "ann@acme.test", "INBOX", dated_message(dates[i], static_cast<int>(i), 500 + 3000 * i)));
  // Its stored date, 12345, disagrees with its Date line of 2020, so a wrongful stamp would change
  // the record.
  const Message dated = append("acme", "ann@acme.test", "INBOX", dated_message("1 Jan 2020 00:00 +0000", 9, 300), 12345);
  const Message no_date = append("acme", "ann@acme.test", "INBOX", conversation_message("acme.test", 9, 1, 400));
  const Message sent = append("acme", "ann@acme.test", "INBOX.Sent", dated_message("2 Jan 2020 00:00 +0000", 10, 300));
  for (const auto& m : undated) undate(m);
  undate(undated[2], 44);  // 44 bytes still reads as undated
  undate(no_date);
  const std::string dated_record = record(dated);

  // A dry run reads and parses everything and writes nothing.
  const Rows before = rows(Keyspace::all_tenants_prefix(), "t\x01");
  RunResult r = run_program(kProgram, {"--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 32 (DRY RUN)\n");
  // Two mailboxes: the three cut records would be stamped, dated and sent already have a date, and
  // no_date has no Date line.
  EXPECT_EQ(masked(r.out), summary(true, 2, 3, 2, 1, 0));
  EXPECT_EQ(rows(Keyspace::all_tenants_prefix(), "t\x01"), before);

  r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kStart);
  EXPECT_EQ(masked(r.out), summary(false, 2, 3, 2, 1, 0));
  for (std::size_t i = 0; i < undated.size(); ++i) {
    SCOPED_TRACE(dates[i]);
    const std::string rec = record(undated[i]);
    ASSERT_EQ(rec.size(), 48u);
    EXPECT_EQ(show(rec.substr(40)), show(be64(want[i])));
    // Only the first 40 bytes must survive. The third record was cut to 44, and its 4 leftover
    // bytes give way to the full date.
    const std::string cut = before.at(Keyspace::message(undated[i].tenant, undated[i].account, undated[i].mailbox,
                                                        undated[i].uid));
    EXPECT_EQ(show(rec.substr(0, 40)), show(cut.substr(0, 40))) << "digest and size kept";
  }
  EXPECT_EQ(record(dated), dated_record);
  EXPECT_EQ(record(no_date).size(), 40u);

  // Again: everything stamped is dated now; the one without a Date line stays.
  r = run_program(kProgram, {"--concurrency", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 1\n");
  // The 3 stamped before join the 2 already dated, making 5; no_date is still at 40 bytes and is
  // looked at again.
  EXPECT_EQ(masked(r.out), summary(false, 2, 0, 5, 1, 0));
  (void)sent;
}

TEST_F(BackfillInternalDate, UnreadableRecordsAndBodiesAreReported) {
  const Message& corrupt = append("acme", "ann@acme.test", "INBOX", dated_message("1 Jan 2024 00:00 +0000", 1, 300));
  const Message& shortened = append("acme", "ann@acme.test", "INBOX", dated_message("1 Jan 2024 00:00 +0000", 2, 300));
  const Message& fine = append("acme", "ann@acme.test", "INBOX", dated_message("1 Jan 2024 00:00 +0000", 3, 300));
  for (const auto* m : {&corrupt, &fine}) undate(*m);
  // One byte short of digest and size, so the record is an error, not merely undated.
  undate(shortened, 39);
  const store::BlobId id = store::BlobId::for_bytes(corrupt.body);
  put_raw(Keyspace::blob_data(id.bytes()), "something else");

  RunResult r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 1);
  // Warnings share stdout with the totals, so the comparison starts at the last "walked". Two
  // failures do not keep the third message from being stamped.
  EXPECT_EQ(masked(r.out.substr(r.out.rfind("walked"))), summary(false, 1, 1, 0, 0, 2));
  std::vector<std::string> events;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.find(" WARN ") != std::string::npos) events.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(events,
            (std::vector<std::string>{
                " WARN tolvin_backfill_internaldate: fetch failed error=corruption detected: inline blob sha256 " +
                    id.hex() + " account=ann@acme.test mailbox=INBOX uid=" + std::to_string(corrupt.uid),
                " WARN tolvin_backfill_internaldate: meta read failed error=corruption detected: message meta for "
                "INBOX:" + std::to_string(shortened.uid) + " is 39 bytes account=ann@acme.test mailbox=INBOX uid=" +
                    std::to_string(shortened.uid)}));
  EXPECT_EQ(record(corrupt).size(), 40u);
  EXPECT_EQ(record(fine).size(), 48u);
}

TEST_F(BackfillInternalDate, FaultsAndAKilledRunEndWithTheRowsOfACleanRun) {
  std::vector<std::string> dates;
  for (int i = 0; i < 60; ++i) {
    // Day, hour and offset vary together: i = 25 gives "26 Mar 2023 1:15:00 +0500", which is 20:15
    // UTC on the day before.
    dates.push_back(std::to_string(1 + i % 28) + " Mar 2023 " + std::to_string(i % 24) + ":15:00 +0" +
                    std::to_string(i % 10) + "00");
    const Message& m = append("acme", "ann@acme.test", i % 2 ? "INBOX" : "Archive", dated_message(dates.back(), i, 700));
    undate(m);
  }
  const std::vector<int64_t> want = python_dates(dates);
  // Relies on messages_ holding just this test's messages in the order appended, so that index i
  // fits dates and want alike.
  auto check = [&] {
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      const std::string rec = record(messages_[i]);
      ASSERT_EQ(rec.size(), 48u) << dates[i];
      EXPECT_EQ(show(rec.substr(40)), show(be64(want[i]))) << dates[i];
    }
  };
  RunResult r = run_program(kProgram, {"--concurrency", "1"}, "not_committed:0.05,commit_unknown_result:0.05,too_old:0.05,short_reply:0.3,commit_unknown_lost:0.05");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  check();

  for (const auto& m : messages_) undate(m);
  {
    test_support::ChildOptions o;
    o.env = env();
    test_support::Child child(program_path(kProgram), {"--concurrency", "1"}, o);
    ASSERT_TRUE(eventually([&] {
      int stamped = 0;
      for (const auto& m : messages_) stamped += record(m).size() == 48;
      return stamped >= 5;
    }));
    child.kill_now();
    // 128 + SIGKILL shows that the signal ended the program; a run that had finished by itself
    // would give its own status.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err;
  check();
}

}  // namespace
}  // namespace tolvin::test::backfill
