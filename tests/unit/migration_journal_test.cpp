#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "migration/journal.h"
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
  record.result = result;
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

}  // namespace
}  // namespace pelmar::testing
