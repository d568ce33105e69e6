/*
 * Checks the HTML page that RenderHtml makes from task records by searching its text for markup,
 * counts and data attributes instead of parsing it. Row and Mixed build records with fixed times;
 * Count and Total read the page. The tests cover totals, groups and charts, empty and unfinished
 * runs, the sync section, the escaping of record texts and the hash that admits the page's script.
 * Markup and Chinese texts are matched literally, so a change of wording or attribute order in the
 * page has to be made here too.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "migration/html_report.h"
#include "migration/report.h"

namespace pelmar::testing {
namespace {

using migration::TaskRecord;
using std::chrono::system_clock;

system_clock::time_point At(int seconds) { return system_clock::time_point(std::chrono::seconds(1700000000 + seconds)); }

// Times are set when end is above 0; otherwise they keep their defaults, and the page draws no
// mark for the row. result must be a word that ParseOutcome knows, since value() throws otherwise.
TaskRecord Row(size_t row, const std::string& target, const std::string& result, int start = 0, int end = 0) {
  TaskRecord r;
  r.row = row;
  r.source = "grp/" + target;
  r.target = target;
  r.result = migration::ParseOutcome(result).value();
  if (end > 0) {
    r.start = At(start);
    r.end = At(end);
  }
  return r;
}

// Counts matches that do not overlap. what must not be empty, or the search would stay in place
// for ever.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The values of one attribute wherever it appears with a given start, e.g. data-key="failed">...
std::string Total(const std::string& page, const std::string& key) {
  std::smatch m;
  // key goes into the pattern unescaped, so it must hold no regex characters. An absent key gives
  // "missing", which lets a test expect that a total is not shown.
  const std::regex re("data-key=\"" + key + "\"><dt>[^<]*</dt><dd>([0-9]+)</dd>");
  return std::regex_search(page, m, re) ? m[1].str() : "missing";
}

// Rows 1 to 5 have times, rows 6 to 8 have none. Rows 2 and 3 share job and reason so that
// grouping has something to join; row 5 was interrupted in the same job for another reason.
std::vector<TaskRecord> Mixed() {
  TaskRecord a = Row(1, "t/a", "succeeded", 0, 10);
  a.bytes_pushed = 5 << 20;
  a.lfs_bytes = 1 << 20;
  TaskRecord b = Row(2, "t/b", "failed", 2, 5);
  b.failed_job = "repository";
  b.reason = "push rejected";
  TaskRecord c = Row(3, "t/c", "failed", 6, 30);
  c.failed_job = "repository";
  c.reason = "push rejected";
  TaskRecord d = Row(4, "t/d", "failed", 7, 8);
  d.failed_job = "project";
  d.reason = "exists";
  TaskRecord e = Row(5, "t/e", "interrupted", 9, 31);
  e.failed_job = "repository";
  e.reason = "收到中断信号 SIGINT，操作已中止";
  e.bytes_pushed = 1 << 10;
  return {a, b, c, d, e, Row(6, "t/f", "skipped"), Row(7, "t/g", "not started"), Row(8, "t/h", "not started")};
}

TEST(HtmlReport, TotalsMarksGroupsAndRows) {
  const std::string page = report::RenderHtml(Mixed());
  struct Case {
    const char* key;
    const char* count;
  } totals[] = {{"rows", "8"},        {"succeeded", "1"},   {"failed", "3"}, {"skipped", "1"},
                {"interrupted", "1"}, {"not started", "2"}, {"running", "missing"}};
  for (const auto& t : totals) EXPECT_EQ(Total(page, t.key), t.count) << t.key;
  // The total takes in LFS bytes and unfinished copies: 5242880 + 1048576 from row 1 and 1024 from
  // the interrupted row 5 make 6292480.
  EXPECT_NE(page.find(R"(<dd data-v="6292480">6.0 MiB</dd>)"), std::string::npos);
  // One mark per finished task; a skipped row and the rows that never started have none.
  EXPECT_EQ(Count(page, R"(<g class="mark")"), 5u);
  // Failures by job and reason, the largest group first; interruptions with them.
  const std::regex group(R"re(class="failure-group" data-job="([a-z]+)" data-count="([0-9]+)")re");
  // Groups form on job and reason together, so repository turns up twice: rows 2 and 3 as a pair,
  // row 5 alone.
  std::vector<std::string> groups;
  for (std::sregex_iterator it(page.begin(), page.end(), group), end; it != end; ++it) {
    groups.push_back((*it)[1].str() + ":" + (*it)[2].str());
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"repository:2", "project:1", "repository:1"}));
  // Every row in the table, with its result as a word.
  EXPECT_EQ(Count(page, "<tr data-row="), 8u + 4u);  // the table's rows and the groups' rows
  EXPECT_NE(page.find(R"(<tr data-row="7" data-result="not started">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<span class="res res-not-started">未开始</span>)"), std::string::npos);
  // The slowest task leads its chart; bytes only where some were copied.
  const size_t slowest = page.find(R"(<section id="slowest">)");
  ASSERT_NE(slowest, std::string::npos);
  // Row 3 ran for 24 s, from 6 to 30, ahead of row 5 with 22 s. The first bar of the section and
  // row 3's bar must therefore be at the same position.
  EXPECT_EQ(page.find(R"(<li class="bar" data-row=")", slowest), page.find(R"(<li class="bar" data-row="3">)", slowest));
  const size_t largest = page.find(R"(<section id="largest">)");
  // The text is cut at the section's end so that bars of other charts are not counted. Rows 1 and
  // 5 are the ones with bytes.
  EXPECT_EQ(Count(page.substr(largest, page.find("</section>", largest) - largest), R"(<li class="bar")"), 2u);
  EXPECT_EQ(page.find(R"(id="sync")"), std::string::npos);
  EXPECT_EQ(page.find("data-field=\"refs_created\""), std::string::npos);
}

TEST(HtmlReport, EmptyAndUnfinishedRuns) {
  const std::string empty = report::RenderHtml({});
  EXPECT_EQ(Total(empty, "rows"), "0");
  EXPECT_NE(empty.find("没有已结束的任务。"), std::string::npos);
  EXPECT_NE(empty.find("没有失败或中断的任务。"), std::string::npos);
  // A journal's "running" line (a killed run, or one still going) is counted as such, not finished.
  TaskRecord running = Row(1, "t/a", "running");
  // A start without an end: the row is counted, but the one mark on the page belongs to row 2.
  running.start = At(0);
  const std::string page = report::RenderHtml({running, Row(2, "t/b", "succeeded", 0, 3)});
  EXPECT_EQ(Total(page, "running"), "1");
  EXPECT_EQ(Count(page, R"(<g class="mark")"), 1u);
}

TEST(HtmlReport, SyncConflictsAndFrozenSources) {
  TaskRecord a = Row(1, "t/a", "succeeded", 0, 4);
  a.synced = true;
  a.refs_created = 2;
  a.refs_updated = 3;
  a.conflicts = {"refs/heads/main", "refs/tags/v1"};
  a.source_frozen = "frozen";
  TaskRecord b = Row(2, "t/b", "failed", 0, 4);
  b.synced = true;
  b.refs_deleted = 1;
  b.source_frozen = "unfrozen";
  const std::string page = report::RenderHtml({a, b, Row(3, "t/c", "succeeded", 0, 2)});
  ASSERT_NE(page.find(R"(<section id="sync">)"), std::string::npos);
  // The frozen total is 2 because row 2, marked unfrozen, is counted as well. The two conflicts
  // both come from row 1, so refs are counted and not rows.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"synced", "2"}, {"refs_created", "2"}, {"refs_updated", "3"},
                                                        {"refs_deleted", "1"}, {"conflicts", "2"}, {"frozen", "2"}}) {
    EXPECT_NE(page.find("<b data-key=\"" + key + "\">" + value + "</b>"), std::string::npos) << key;
  }
  EXPECT_NE(page.find("<li>refs/heads/main</li><li>refs/tags/v1</li>"), std::string::npos);
  EXPECT_NE(page.find(R"(<tr data-row="1" data-state="frozen">)"), std::string::npos);
  EXPECT_NE(page.find("已解冻"), std::string::npos);
  EXPECT_NE(page.find("data-field=\"refs_created\""), std::string::npos);
}

// Texts from records are data, never markup: a page of hostile names has exactly the tags,
// attributes and quotes of a page of harmless names of the same length, and the one script is ours.
TEST(HtmlReport, RecordTextsAreEscapedEverywhere) {
  const std::string hostile[] = {
      R"(acme/<script>alert("x")</script>&amp;)", R"(t/"><img src=x onerror=alert(1)>)",
      R"(</textarea></script><!-- ' " & <svg onload=alert(2)>)", R"(refs/heads/</li><b>)", R"(a'b"c<d>e&f)"};
  // Builds the same rows from either set of five texts. The row number keeps the targets distinct,
  // and empty reasons and jobs stay empty so that both pages report the same failures.
  auto records = [](const std::string* texts) {
    std::vector<TaskRecord> rows = Mixed();
    for (auto& r : rows) {
      r.source = texts[0];
      r.target = texts[1] + std::to_string(r.row);
      if (!r.reason.empty()) r.reason = texts[2] + r.reason;
      if (!r.failed_job.empty()) r.failed_job = texts[4];
      r.members_skipped = {{texts[2], texts[4]}};
      r.conflicts = {texts[3]};
      r.source_frozen = texts[4];
    }
    return rows;
  };
  // The harmless twins: the five characters with a meaning in HTML become x, one for one, so
  // whatever depends on a text's length stays the same in both pages.
  std::string plain[std::size(hostile)];
  for (size_t i = 0; i < std::size(hostile); ++i) {
    plain[i] = hostile[i];
    for (char& c : plain[i]) {
      if (std::string_view("<>&\"'").find(c) != std::string_view::npos) c = 'x';
    }
  }
  report::PageSource source;
  source.generated = {};
  source.journals = {hostile[0], hostile[1]};
  report::PageSource plainSource = source;
  plainSource.journals = {plain[0], plain[1]};
  const std::string bad = report::RenderHtml(records(hostile), source);
  const std::string good = report::RenderHtml(records(plain), plainSource);
  // A bracket or quote that got through unescaped would make its count differ between the two
  // pages.
  for (const char* mark : {"<", ">", "\"", "'", "&"}) {
    if (std::string(mark) == "&") continue;  // escapes themselves add ampersands
    EXPECT_EQ(Count(bad, mark), Count(good, mark)) << mark;
  }
  EXPECT_EQ(Count(bad, "<script"), 1u);
  EXPECT_EQ(Count(bad, "</script"), 1u);
  // The source text already holds an escaped ampersand, which must be escaped again to show as it
  // was written.
  EXPECT_NE(bad.find("acme/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;"), std::string::npos);
  EXPECT_NE(bad.find("&lt;/textarea&gt;&lt;/script&gt;&lt;!-- &#39; &quot; &amp; &lt;svg onload=alert(2)&gt;"),
            std::string::npos);
  EXPECT_EQ(report::EscapeHtml(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// The page loads nothing and runs only its own script: the policy's hash is that script's.
TEST(HtmlReport, PolicyAllowsOnlyThePagesOwnScript) {
  const std::string page = report::RenderHtml(Mixed());
  // 8 is the length of the opening tag. The hash covers the exact text between the tags, white
  // space included, because that is what a browser hashes before it lets an inline script run.
  const size_t open = page.find("<script>") + 8;
  const std::string script = page.substr(open, page.find("</script>") - open);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  const std::string hash = base::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + hash + "'\""),
            std::string::npos);
  for (const char* outside : {"src=\"http", "href=\"http", "@import", "url(http", "<link", "<img"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

TEST(HtmlReport, ChosenByExtension) {
  struct Case {
    const char* path;
    bool html;
  } cases[] = {{"run.html", true}, {"out/RUN.HTML", true}, {"run.htm", false}, {"run.html.bak", false}};
  // The case of the extension does not matter, but it has to come last: run.html.bak is not HTML.
  // An empty result and another format both count as false here.
  for (const auto& c : cases) {
    auto format = report::FormatOf(c.path);
    EXPECT_EQ(format && *format == report::Format::kHtml, c.html) << c.path;
  }
  report::PageSource source;
  source.generated = {};
  // Two separate renderings must match to the byte, so both are given the same source.
  EXPECT_EQ(report::Render(Mixed(), report::Format::kHtml, source), report::RenderHtml(Mixed(), source));
}

}  // namespace
}  // namespace pelmar::testing
