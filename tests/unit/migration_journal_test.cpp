#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "migration/journal.h"
#include "migration/report.h"
#include "server.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using migration::Journal;
using migration::JournalContents;
using migration::TaskRecord;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TaskRecord Record(size_t row, const std::string& source, const std::string& target, const std::string& result) {
  TaskRecord record;
  record.row = row;
  record.source = source;
  record.target = target;
  record.result = migration::ParseOutcome(result).value();
  return record;
}

TEST(Journal, RecordIsOneLineWithoutPasswords) {
  TaskRecord record = Record(3, "https://bot:s3cr%40t@git.example/a.git", "grp/a", "failed");
  record.failed_job = "repository";
  record.reason = "fatal: unable to access 'https://bot:s3cr%40t@git.example/a.git/':\nrefused";
  record.created = true;
  record.rolled_back = true;
  record.target_id = 41;
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
  record.end = record.start + std::chrono::seconds(61);
  record.branches = 2;
  record.tags = 1;
  EXPECT_EQ(migration::RecordToJson(record),
            R"({"row":3,"source":"https://bot:xxxxx@git.example/a.git","target":"grp/a","result":"failed",)"
            R"("failed_job":"repository",)"
            R"("reason":"fatal: unable to access 'https://bot:xxxxx@git.example/a.git/':\nrefused",)"
            R"("created":true,"rolled_back":true,"target_id":41,"start":"2023-11-14T22:13:20.042Z",)"
            R"("end":"2023-11-14T22:14:21.042Z","branches":2,"tags":1})");
  // The report's other fields join the line where they say something.
  record.members_added = 2;
  record.lfs_bytes = 7;
  EXPECT_TRUE(migration::RecordToJson(record).ends_with(R"("tags":1,"members_added":2,"lfs_bytes":7})"));
  EXPECT_EQ(migration::FormatTime({}), "");
}

TEST(Journal, AppendsWholeLinesPrivatelyAndReadsThemBack) {
  TempDir tmp;
  const fs::path path = migration::DefaultJournalPath(tmp.path() + "/work");
  EXPECT_EQ(path, fs::path(tmp.path() + "/work/.pelmar-cli/journal.jsonl"));
  {
    auto journal = Journal::Open(path);
    ASSERT_TRUE(journal) << journal.error().text();
    ASSERT_FALSE(journal->Append(Record(1, "g/a", "t/a", "succeeded")));
    ASSERT_FALSE(journal->Append(Record(2, "g/b", "t/b", "interrupted")));
  }
  {
    // A second run appends to what the first one wrote.
    auto journal = Journal::Open(path);
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->Append(Record(2, "g/b", "t/b", "succeeded")));
  }
  const std::string text = ReadAll(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto contents = migration::ReadJournal(path);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->lines, 3u);
  EXPECT_TRUE(contents->bad_lines.empty());
  EXPECT_EQ(contents->succeeded, (std::set<std::pair<std::string, std::string>>{{"g/a", "t/a"}, {"g/b", "t/b"}}));
}

// A run killed while writing leaves a torn last line: it is skipped and reported, and the next
// run's first record does not get glued to it.
TEST(Journal, TornLastLineIsSkippedAndClosedOff) {
  TempDir tmp;
  const fs::path path = tmp.path() + "/journal.jsonl";
  const std::string whole = migration::RecordToJson(Record(1, "g/a", "t/a", "succeeded")) + "\n";
  const std::string cases[] = {
      migration::RecordToJson(Record(2, "g/b", "t/b", "succeeded")).substr(0, 40),
      // Complete JSON, but its line end never made it: not trusted either.
      migration::RecordToJson(Record(2, "g/b", "t/b", "succeeded")),
  };
  for (const auto& torn : cases) {
    SCOPED_TRACE(torn);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole << torn;
    auto before = migration::ReadJournal(path);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->bad_lines, std::vector<size_t>{2});
    EXPECT_EQ(before->succeeded.size(), 1u);

    auto journal = Journal::Open(path);
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->Append(Record(3, "g/c", "t/c", "succeeded")));
    auto after = migration::ReadJournal(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->succeeded.contains({"g/c", "t/c"}));
    EXPECT_EQ(after->lines, 3u);
  }
}

TEST(Journal, ResumeMatchesSourceAndTargetOfSucceededTasksOnly) {
  JournalContents journal;
  journal.succeeded = {{"https://bot:xxxxx@h/a.git", "t/a"}, {"g/b", "t/b"}};
  struct Case {
    std::string source, target;
    bool skip;
  } cases[] = {
      {"https://bot:hunter2@h/a.git", "t/a", true},  // recorded without its password
      {"https://bot:xxxxx@h/a.git", "t/a", true},
      {"https://h/a.git", "t/a", false},
      {"g/b", "t/b", true},
      {"g/b", "t/other", false},
      {"g/B", "t/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migration::RecordedAsSucceeded(journal, c.source, c.target), c.skip) << c.source << " " << c.target;
  }
}

// The latest creation of a task decides whether its repository still stands at the target: a
// "running" line of a killed run, a failure whose rollback was skipped or refused. A later line
// without a creation says nothing about it; a removal or a success clears it.
TEST(Journal, LatestCreationTellsWhichRepositoryATaskLeftBehind) {
  auto line = [](const std::string& result, bool created, bool rolledBack, int64_t id) {
    TaskRecord r = Record(1, "https://bot:pw@h/a.git", "t/a", result);
    r.created = created;
    r.rolled_back = rolledBack;
    r.target_id = id;
    return migration::RecordToJson(r) + "\n";
  };
  struct Case {
    const char* name;
    std::string lines;
    std::optional<int64_t> left;
  } cases[] = {
      {"killed after the creation", line("running", true, false, 7), 7},
      {"rollback skipped", line("running", true, false, 7) + line("interrupted", true, false, 7), 7},
      {"rolled back", line("running", true, false, 7) + line("failed", true, true, 7), std::nullopt},
      {"succeeded", line("running", true, false, 7) + line("succeeded", true, false, 7), std::nullopt},
      {"later run never got to create",
       line("failed", true, false, 7) + line("failed", false, false, 0), 7},
      {"later run created anew", line("failed", true, false, 7) + line("running", true, false, 9), 9},
      {"id never learnt", line("failed", true, false, 0), std::nullopt},
  };
  TempDir tmp;
  const fs::path path = tmp.path() + "/journal.jsonl";
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.lines;
    auto contents = migration::ReadJournal(path);
    ASSERT_TRUE(contents) << c.name;
    EXPECT_EQ(contents->bad_lines, std::vector<size_t>{}) << c.name;
    EXPECT_EQ(migration::LeftBehind(*contents, "https://bot:other@h/a.git", "t/a"), c.left) << c.name;
    EXPECT_EQ(migration::LeftBehind(*contents, "https://bot:pw@h/a.git", "t/b"), std::nullopt) << c.name;
  }
}

TEST(Journal, ForeignLinesAreSkippedAndAMissingFileIsAnError) {
  TempDir tmp;
  const fs::path path = tmp.path() + "/journal.jsonl";
  std::ofstream(path, std::ios::binary) << "not json\n\n[1,2]\n{\"source\":\"g/a\",\"target\":\"t/a\"}\n"
                                        << migration::RecordToJson(Record(5, "g/e", "t/e", "succeeded")) << "\n";
  auto contents = migration::ReadJournal(path);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->bad_lines, (std::vector<size_t>{1, 3, 4}));
  EXPECT_EQ(contents->succeeded.size(), 1u);
  EXPECT_FALSE(migration::ReadJournal(tmp.path() + "/missing.jsonl"));
  EXPECT_FALSE(Journal::Open(tmp.path()));  // a directory
}


// Every field the report shows goes to the journal and comes back, so that a report built later
// from journals says what the run's own report said.
TEST(Journal, RecordsComeBackWithEveryFieldTheReportShows) {
  TaskRecord full = Record(7, "https://bot:pw@h/a.git", "grp/a", "failed");
  full.failed_job = "member";
  full.reason = "refused \"x\" <b>";
  full.created = true;
  full.rolled_back = true;
  full.target_id = 99;
  full.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
  full.end = full.start + std::chrono::milliseconds(61500);
  full.branches = 2;
  full.tags = 3;
  full.branches_verified = 2;
  full.tags_verified = 1;
  full.members_added = 4;
  full.members_skipped = {{"zed", "no mapping"}, {"mal", "refused"}};
  full.webhooks = 5;
  full.protected_branches = 6;
  full.lfs_objects = 8;
  full.lfs_bytes = 9000000000;
  full.bytes_pushed = 123456789012;
  full.synced = true;
  full.refs_created = 1;
  full.refs_updated = 2;
  full.refs_deleted = 3;
  full.conflicts = {"refs/heads/main", "refs/tags/v1"};
  full.source_frozen = "frozen";
  full.refs_applied = {"refs/heads/dev"};
  full.bytes_fetched = 77;
  full.mirror_bytes = 88;
  full.sync_pass = "2026-12-15T21:27:15.042Z";
  full.verified_refs = migration::RefPairs{{"refs/heads/main", "abc"}, {"refs/tags/v1", "def"}};
  full.hooks_added = {"https://ci/hook"};
  full.protected_added = {"main"};
  full.member_names_added = {"alice"};
  const TaskRecord back = migration::RecordFromJson(nlohmann::json::parse(migration::RecordToJson(full)));
  EXPECT_EQ(migration::RecordToJson(back), migration::RecordToJson(full));
  for (auto format : {report::Format::kCsv, report::Format::kJson}) {
    EXPECT_EQ(report::Render({back}, format), report::Render({full}, format));
  }
  report::PageSource source;
  source.generated = {};
  EXPECT_EQ(report::RenderHtml({back}, source), report::RenderHtml({full}, source));
}

// Lines written by an older build lack the newer keys; a newer build's may carry keys this one
// does not know. Both read, and a value of the wrong type is left out rather than guessed.
TEST(Journal, OlderNewerAndOddLinesRead) {
  struct Case {
    const char* name;
    const char* line;
    size_t row;
    std::string result;
    int branches;
    bool created;
    std::string start;
    int64_t lfs_bytes;
  } cases[] = {
      {"older build",
       R"({"row":1,"source":"g/a","target":"t/a","result":"succeeded","failed_job":"","reason":"","created":true,)"
       R"("rolled_back":false,"target_id":4,"start":"2026-12-15T21:27:15.042Z","end":"2026-12-15T21:27:16.000Z",)"
       R"("branches":2,"tags":1})",
       1, "succeeded", 2, true, "2026-12-15T21:27:15.042Z", 0},
      {"newer keys",
       R"({"row":2,"source":"g/b","target":"t/b","result":"failed","verified_refs":[["refs/heads/main","abc"]],)"
       R"("mirror_bytes":5,"lfs_bytes":7,"conflicts":["refs/heads/x",3]})",
       2, "failed", 0, false, "", 7},
      {"wrong types and bad times",
       R"({"row":-3,"source":"g/c","target":"t/c","result":"failed","branches":"2","tags":1.5,"created":"yes",)"
       R"("start":"2026-02-30T00:00:00.000Z","lfs_bytes":18446744073709551615,"members_skipped":[1,{"name":2}]})",
       0, "failed", 0, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskRecord r = migration::RecordFromJson(nlohmann::json::parse(c.line));
    EXPECT_EQ(r.row, c.row);
    EXPECT_EQ(migration::OutcomeText(r.result), c.result);
    EXPECT_EQ(r.branches, c.branches);
    EXPECT_EQ(r.tags, c.branches == 2 ? 1 : 0);
    EXPECT_EQ(r.created, c.created);
    EXPECT_EQ(migration::FormatTime(r.start), c.start);
    EXPECT_EQ(r.lfs_bytes, c.lfs_bytes);
  }
  EXPECT_EQ(migration::RecordFromJson(nlohmann::json::parse(cases[1].line)).conflicts,
            std::vector<std::string>{"refs/heads/x"});
  // --resume reads the same journal as before.
  TempDir tmp;
  const fs::path path = tmp.path() + "/journal.jsonl";
  std::ofstream(path) << cases[0].line << "\n" << cases[1].line << "\n" << cases[2].line << "\n";
  auto contents = migration::ReadJournal(path);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(contents->bad_lines.empty());
  EXPECT_EQ(contents->succeeded, (std::set<std::pair<std::string, std::string>>{{"g/a", "t/a"}}));
  EXPECT_EQ(migration::LeftBehind(*contents, "g/a", "t/a"), std::nullopt);
  EXPECT_EQ(contents->records.size(), 3u);
}

TEST(Journal, ParseTimeReadsWhatFormatTimeWrites) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
  EXPECT_EQ(migration::ParseTime(migration::FormatTime(at)), at);
  for (const char* bad : {"", "2023-11-14T22:13:20Z", "2023-11-14 22:13:20.042Z", "2023-13-14T22:13:20.042Z",
                          "2023-11-14T24:13:20.042Z", "2023-11-1xT22:13:20.042Z", "2023-11-14T22:13:20.042+01",
                          // past what the clock can count: once undefined behaviour
                          "2620-12-15T21:27:16.000Z", "9999-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"}) {
    EXPECT_EQ(migration::ParseTime(bad), std::nullopt) << bad;
  }
}

// A shard's journal gains lines as its run is resumed: the latest line of a row counts. Rows of
// different shards are different rows; a row found in two journals counts once, by its later line.
TEST(Journal, LatestLinePerRowAndRowsOfSeveralJournalsMerged) {
  TempDir tmp;
  auto at = [](int second) { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + second)); };
  auto line = [&](size_t row, const std::string& target, const std::string& result, int end) {
    TaskRecord r = Record(row, "https://bot:pw@h/" + target + ".git", target, result);
    r.start = at(end - 1);
    if (result != "running") r.end = at(end);
    return migration::RecordToJson(r) + "\n";
  };
  const std::string one = tmp.path() + "/shard-1.jsonl", two = tmp.path() + "/shard-2.jsonl",
                    copy = tmp.path() + "/copy.jsonl";
  std::ofstream(one) << line(1, "t/a", "running", 10) << line(1, "t/a", "interrupted", 11) << line(4, "t/d", "running", 12)
                     << line(1, "t/a", "running", 20) << line(1, "t/a", "succeeded", 21);
  std::ofstream(two) << line(2, "t/b", "failed", 5) << line(5, "t/e", "succeeded", 6);
  // The same row in another journal: its later line counts, wherever it is.
  std::ofstream(copy) << line(2, "t/b", "succeeded", 30) << line(1, "t/a", "failed", 3);
  std::vector<migration::JournalContents> journals;
  for (const auto& path : {one, two, copy}) {
    auto contents = migration::ReadJournal(path);
    ASSERT_TRUE(contents);
    journals.push_back(std::move(*contents));
  }
  std::vector<std::string> first;
  for (const auto& r : journals[0].records) first.push_back(std::to_string(r.row) + " " + std::string(migration::OutcomeText(r.result)));
  EXPECT_EQ(first, (std::vector<std::string>{"1 succeeded", "4 running"}));
  std::vector<std::string> merged;
  for (const auto& r : migration::MergeRecords(journals)) {
    merged.push_back(std::to_string(r.row) + " " + r.target + " " + std::string(migration::OutcomeText(r.result)) + " " +
                     r.source);
  }
  EXPECT_EQ(merged, (std::vector<std::string>{"1 t/a succeeded https://bot:xxxxx@h/t/a.git",
                                              "2 t/b succeeded https://bot:xxxxx@h/t/b.git",
                                              "4 t/d running https://bot:xxxxx@h/t/d.git",
                                              "5 t/e succeeded https://bot:xxxxx@h/t/e.git"}));
}

}  // namespace
}  // namespace pelmar::testing

namespace pelmar::testing {
namespace {

// Every outcome is spelled the same in the journal, the reports and the HTML page, and a journal
// line reads back into the outcome it was written from.
TEST(Journal, OutcomesRoundTripThroughJournalAndReports) {
  using migration::Outcome;
  const std::pair<Outcome, std::string> cases[] = {
      {Outcome::kNone, ""},
      {Outcome::kRunning, "running"},
      {Outcome::kSucceeded, "succeeded"},
      {Outcome::kFailed, "failed"},
      {Outcome::kSkipped, "skipped"},
      {Outcome::kInterrupted, "interrupted"},
      {Outcome::kNotStarted, "not started"},
  };
  for (const auto& [outcome, text] : cases) {
    SCOPED_TRACE(text);
    TaskRecord record = Record(1, "g/a", "t/a", text);
    EXPECT_EQ(record.result, outcome);
    const std::string line = migration::RecordToJson(record);
    EXPECT_NE(line.find("\"result\":\"" + text + "\""), std::string::npos) << line;
    EXPECT_EQ(migration::RecordFromJson(nlohmann::json::parse(line)).result, outcome);
    EXPECT_NE(report::Render({record}, report::Format::kJson).find("\"result\": \"" + text + "\""),
              std::string::npos);
    EXPECT_NE(report::Render({record}, report::Format::kCsv).find(",t/a," + text + ","), std::string::npos);
    report::PageSource source;
    source.generated = {};
    EXPECT_NE(report::RenderHtml({record}, source).find("data-result=\"" + text + "\""), std::string::npos);
  }
  // A word of a newer build is no outcome of this one; the line still reads.
  EXPECT_EQ(migration::ParseOutcome("partly"), std::nullopt);
  EXPECT_EQ(migration::RecordFromJson(nlohmann::json::parse(R"({"result":"partly","target":"t/a"})")).result,
            Outcome::kNone);
}

// A record goes to a journal line by the field list and comes back from it by the same list: every
// journal field of the record read back is the field written. Lines of older builds, without the
// keys they did not know, read back as they always did: the same line, source without password.
TEST(Journal, FieldListReadsBackWhatItWrites) {
  auto sync = [] {
    TaskRecord r = Record(4, "https://bot:pw@h/s.git", "t/s", "interrupted");
    r.synced = true;
    r.target_id = 12;
    r.refs_created = 1;
    r.conflicts = {"refs/heads/x"};
    r.refs_applied = {"refs/heads/y"};
    r.verified_refs = migration::RefPairs{{"refs/heads/a", "1"}, {"refs/tags/b", "2"}};
    r.hooks_added = {"https://ci/h"};
    r.protected_added = {"main", "dev"};
    r.member_names_added = {"ann"};
    r.sync_pass = "2026-12-15T21:27:15.042Z";
    r.source_frozen = "unfrozen";
    return r;
  };
  auto plain = [] {
    TaskRecord r = Record(2, "g/p", "t/p", "failed");
    r.failed_job = "repository";
    r.reason = "refused";
    r.created = true;
    r.target_id = 7;
    r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
    r.end = r.start + std::chrono::seconds(3);
    r.members_skipped = {{"zed", "no mapping"}, {"mal", ""}};
    r.lfs_bytes = 1;
    return r;
  };
  auto emptyRefs = [] {
    TaskRecord r = Record(3, "g/q", "t/q", "succeeded");
    r.verified_refs = migration::RefPairs{};  // known: the target held nothing
    return r;
  };
  for (const TaskRecord& written : {plain(), sync(), emptyRefs(), Record(9, "g/r", "t/r", "running")}) {
    SCOPED_TRACE(written.target);
    const TaskRecord back = migration::RecordFromJson(nlohmann::json::parse(migration::RecordToJson(written)));
    for (const auto& field : migration::RecordFields()) {
      if ((field.views & migration::kJournal) == 0) continue;
      EXPECT_TRUE(field.value(back) == field.value(written)) << field.name;
    }
    EXPECT_EQ(back.start, written.start);
    EXPECT_EQ(back.verified_refs, written.verified_refs);
  }

  const std::pair<std::string, std::string> older[] = {
      // The oldest lines: every key written, none of the sync keys.
      {R"({"row":1,"source":"https://bot:pw@h/a.git","target":"t/a","result":"succeeded","failed_job":"","reason":"",)"
       R"("created":true,"rolled_back":false,"target_id":4,"start":"2026-12-15T21:27:15.042Z",)"
       R"("end":"2026-12-15T21:27:16.000Z","branches":2,"tags":1})",
       R"({"row":1,"source":"https://bot:xxxxx@h/a.git","target":"t/a","result":"succeeded","failed_job":"",)"
       R"("reason":"","created":true,"rolled_back":false,"target_id":4,"start":"2026-12-15T21:27:15.042Z",)"
       R"("end":"2026-12-15T21:27:16.000Z","branches":2,"tags":1})"},
      // Keys missing altogether and in another order: defaults, written in the list's order.
      {R"({"lfs_bytes":5,"bytes_pushed":123,"refs_created":3,"synced":true,"source_frozen":"frozen",)"
       R"("conflicts":["refs/heads/b"],"members_skipped":[{"name":"zed","reason":"no mapping"}],"reason":"x",)"
       R"("failed_job":"repository","result":"failed","target":"t/b","source":"g/b","row":2})",
       R"({"row":2,"source":"g/b","target":"t/b","result":"failed","failed_job":"repository","reason":"x",)"
       R"("created":false,"rolled_back":false,"target_id":0,"start":"","end":"","branches":0,"tags":0,)"
       R"("members_skipped":[{"name":"zed","reason":"no mapping"}],"lfs_bytes":5,"bytes_pushed":123,"synced":true,)"
       R"("refs_created":3,"conflicts":["refs/heads/b"],"source_frozen":"frozen"})"},
      // A killed task's line: running, without an end.
      {R"({"row":3,"source":"g/c","target":"t/c","result":"running","created":true,"target_id":8,)"
       R"("start":"2026-12-15T21:27:15.042Z"})",
       R"({"row":3,"source":"g/c","target":"t/c","result":"running","failed_job":"","reason":"","created":true,)"
       R"("rolled_back":false,"target_id":8,"start":"2026-12-15T21:27:15.042Z","end":"","branches":0,"tags":0})"},
  };
  for (const auto& [line, again] : older) {
    EXPECT_EQ(migration::RecordToJson(migration::RecordFromJson(nlohmann::json::parse(line))), again);
  }
}

}  // namespace
}  // namespace pelmar::testing
