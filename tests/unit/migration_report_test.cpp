#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "migration/report.h"
#include "server.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using migration::TaskRecord;

TaskRecord Failed() {
  TaskRecord r;
  r.row = 2;
  r.source = "https://bot:s3cret@git.example.com/team/app.git";
  r.target = "grp/app";
  r.result = migration::Outcome::kFailed;
  r.failed_job = "repository";
  r.reason = "fetch from https://bot:s3cret@git.example.com/team/app.git failed, \"quoted\"\nsecond line";
  r.start = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  r.end = r.start + std::chrono::milliseconds(2500);
  r.branches = 3;
  r.tags = 1;
  r.branches_verified = 3;
  r.members_added = 2;
  r.members_skipped = {{"zed", "no mapping"}, {"mal", "unknown at target"}};
  r.webhooks = 1;
  r.protected_branches = 4;
  r.lfs_objects = 5;
  r.lfs_bytes = 9000000000;
  return r;
}

TEST(Report, FormatByExtension) {
  struct Case {
    std::string path;
    bool known;
    report::Format format;
  } cases[] = {
      {"r.csv", true, report::Format::kCsv},   {"out/R.CSV", true, report::Format::kCsv},
      {"r.json", true, report::Format::kJson}, {"r.Json", true, report::Format::kJson},
      {"r.txt", false, {}},                    {"report", false, {}},
      {"r.csv.bak", false, {}},                {".csv", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto format = report::FormatOf(c.path);
    ASSERT_EQ(bool(format), c.known);
    if (c.known) {
      EXPECT_EQ(*format, c.format);
    } else {
      EXPECT_EQ(format.error().text(), "报告文件 " + c.path + " 的格式无法识别，仅支持扩展名 .csv、.json 或 .html");
    }
  }
}

TEST(Report, CsvQuotesRedactsAndDefusesFormulas) {
  TaskRecord waiting;
  waiting.row = 1;
  waiting.source = "=HYPERLINK(\"http://evil\")";
  waiting.target = "grp/x";
  waiting.result = migration::Outcome::kInterrupted;
  std::string text = report::Render({waiting, Failed()}, report::Format::kCsv);
  EXPECT_EQ(text,
            "row,source,target,result,failed_job,reason,branches,tags,branches_verified,tags_verified,"
            "members_added,members_skipped,webhooks,protected_branches,lfs_objects,lfs_bytes,seconds\n"
            "1,\"'=HYPERLINK(\"\"http://evil\"\")\",grp/x,interrupted,,,0,0,0,0,0,,0,0,0,0,0.000\n"
            "2,https://bot:xxxxx@git.example.com/team/app.git,grp/app,failed,repository,"
            "\"fetch from https://bot:xxxxx@git.example.com/team/app.git failed, \"\"quoted\"\"\nsecond line\","
            "3,1,3,0,2,zed: no mapping; mal: unknown at target,1,4,5,9000000000,2.500\n");
}

TEST(Report, JsonCarriesEveryField) {
  std::string text = report::Render({Failed()}, report::Format::kJson);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"row\": 2,\n"
            "    \"source\": \"https://bot:xxxxx@git.example.com/team/app.git\",\n"
            "    \"target\": \"grp/app\",\n"
            "    \"result\": \"failed\",\n"
            "    \"failed_job\": \"repository\",\n"
            "    \"reason\": \"fetch from https://bot:xxxxx@git.example.com/team/app.git failed, \\\"quoted\\\"\\nsecond "
            "line\",\n"
            "    \"branches\": 3,\n"
            "    \"tags\": 1,\n"
            "    \"branches_verified\": 3,\n"
            "    \"tags_verified\": 0,\n"
            "    \"members_added\": 2,\n"
            "    \"members_skipped\": [\n"
            "      {\n"
            "        \"name\": \"zed\",\n"
            "        \"reason\": \"no mapping\"\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"mal\",\n"
            "        \"reason\": \"unknown at target\"\n"
            "      }\n"
            "    ],\n"
            "    \"webhooks\": 1,\n"
            "    \"protected_branches\": 4,\n"
            "    \"lfs_objects\": 5,\n"
            "    \"lfs_bytes\": 9000000000,\n"
            "    \"seconds\": 2.5\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(report::Render({}, report::Format::kJson), "[]\n");
  // Written an object at a time, several records still read as the one array, laid out as a
  // whole-document dump lays it out.
  TaskRecord odd = Failed();
  odd.reason = "line\nbreak and invalid UTF-8 \xff";
  text = report::Render({Failed(), odd, Failed()}, report::Format::kJson);
  auto whole = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(text, whole.dump(2) + "\n");
}

// A dry run's report adds the inventory columns; unknown values are empty cells (CSV) and nulls
// (JSON). A real run's report keeps its columns.
TEST(Report, DryRunReportCarriesTheInventory) {
  TaskRecord known;
  known.row = 1;
  known.source = "acme/app";
  known.target = "grp/app";
  known.verdict = migration::Verdict::kNotice;
  known.inventory = {4096, 0, "2024-11-02T17:41:12.012Z", true, 2, 3, 3};
  TaskRecord unknown;
  unknown.row = 2;
  unknown.source = "https://h/b.git";
  unknown.target = "grp/b";
  unknown.verdict = migration::Verdict::kPass;
  const std::string header =
      "row,source,target,result,failed_job,reason,branches,tags,branches_verified,tags_verified,"
      "members_added,members_skipped,webhooks,protected_branches,lfs_objects,lfs_bytes,seconds,"
      "repository_size,lfs_size,last_activity,archived,members_own,members_inherited,inherited_not_carried\n";
  EXPECT_EQ(report::Render({known, unknown}, report::Format::kCsv),
            header +
                "1,acme/app,grp/app,succeeded,,,0,0,0,0,0,,0,0,0,0,0.000,4096,0,2024-11-02T17:41:12.012Z,true,2,3,3\n"
                "2,https://h/b.git,grp/b,succeeded,,,0,0,0,0,0,,0,0,0,0,0.000,,,,,,,\n");
  std::string json = report::Render({known, unknown}, report::Format::kJson);
  EXPECT_NE(json.find("\"repository_size\": 4096,\n    \"lfs_size\": 0,\n    \"last_activity\": "
                      "\"2024-11-02T17:41:12.012Z\",\n    \"archived\": true,\n    \"members_own\": 2,\n"
                      "    \"members_inherited\": 3,\n    \"inherited_not_carried\": 3\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"repository_size\": null,\n    \"lfs_size\": null,\n    \"last_activity\": null,\n"
                      "    \"archived\": null,"),
            std::string::npos)
      << json;
  // A real run's records: no inventory.
  TaskRecord ran = known;
  ran.verdict = migration::Verdict::kNone;
  ran.result = migration::Outcome::kSucceeded;
  EXPECT_EQ(report::Render({ran}, report::Format::kCsv).find("repository_size"), std::string::npos);
  EXPECT_EQ(report::Render({ran}, report::Format::kJson).find("repository_size"), std::string::npos);
}

TEST(Report, WriteReplacesTheFileAndChecksTheTargetFirst) {
  TempDir tmp;
  const std::string path = tmp.path() + "/r.json";
  {
    std::ofstream old(path);
    old << "an older, longer report that must not shine through";
  }
  ASSERT_FALSE(report::Write(path, {}));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[]\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);  // no temp file left

  EXPECT_FALSE(report::CheckTarget(path));
  EXPECT_FALSE(report::CheckTarget(tmp.path() + "/new.csv"));
  ASSERT_TRUE(report::CheckTarget(tmp.path() + "/missing/r.csv"));
  EXPECT_EQ(report::CheckTarget(tmp.path() + "/missing/r.csv")->text(),
            "报告文件 " + tmp.path() + "/missing/r.csv 所在的目录不存在");
  EXPECT_TRUE(report::CheckTarget(tmp.path() + "/r.xml"));
  fs::create_directories(tmp.path() + "/d.csv");
  EXPECT_TRUE(report::CheckTarget(tmp.path() + "/d.csv"));
  EXPECT_TRUE(report::Write(tmp.path() + "/missing/r.csv", {}));
}

}  // namespace
}  // namespace pelmar::testing
