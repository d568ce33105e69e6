/*
 * Renders a list of task records as one self-contained HTML page. RenderHtml writes the head and
 * then lets Totals, Timeline, Bars, Failures, Sync and AllRows append their sections, in page
 * order, to the same string. Text from records goes through EscapeHtml on its way into the page,
 * and a result used as a class name through ResultClass. The style sheet and the script find their
 * elements by the ids, classes and data attributes written here, so a name changed on one side
 * must change on the other. The policy in the head admits the script by its hash.
 */
#include "migration/html_report.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/base64.h"
#include "base/text.h"

namespace pelmar::report {

namespace {

using base::Sprintf;
using migration::TaskRecord;

// The results a page counts, in the order its totals show them; a dry run's and a running task's
// appear only when some row has them.
// Each has the shape of its marks on the charts.
enum class Mark { kCircle, kCross, kTriangle, kSquare };
// `key` is compared with what migration::ResultText returns, and `always` keeps a result's total
// on the page when its count is zero.
struct ResultName {
  const char* key;
  const char* label;
  bool always;
  Mark mark;
};
// Labels, marks and totals are all looked up here. A result that is not listed still appears,
// under its own text, with a square mark and after the known totals.
constexpr ResultName kResults[] = {
    {"succeeded", "成功", true, Mark::kCircle},      {"failed", "失败", true, Mark::kCross},
    {"skipped", "跳过", true, Mark::kSquare},        {"interrupted", "中断", true, Mark::kTriangle},
    {"not started", "未开始", true, Mark::kSquare},  {"blocked", "阻塞", false, Mark::kSquare},
    {"running", "未结束", false, Mark::kSquare},
};

std::string ResultLabel(const std::string& key) {
  for (const auto& result : kResults) {
    if (key == result.key) return result.label;
  }
  // An empty key reads like a running task, which matches the class ResultClass gives it.
  return key.empty() ? "未结束" : key;
}

// A class name for a result: letters only, whatever the text.
std::string ResultClass(const std::string& key) {
  // "not started" becomes "not-started", as the style sheet spells it. Capitals, digits and quotes
  // turn into dashes as well, so the outcome can stand in a class attribute without escaping.
  std::string out;
  for (char c : key) out += (c >= 'a' && c <= 'z') ? c : '-';
  return out.empty() ? "running" : out;
}

// As the status block names the jobs.
std::string JobLabel(const std::string& job) {
  static const std::map<std::string, std::string> labels = {{"project", "仓库同步"},
                                                            {"repository", "Git数据同步"},
                                                            {"webhook", "Webhook迁移"},
                                                            {"protect_branch", "保护分支迁移"},
                                                            {"member", "成员迁移"},
                                                            {"sync", "增量同步"},
                                                            {"freeze", "冻结源仓库"},
                                                            {"unfreeze", "解冻源仓库"}};
  if (job.empty()) return "（未记录）";
  auto it = labels.find(job);
  // A known job shows its label with the raw name in brackets, so the page can be matched with
  // names used elsewhere; an unknown one shows the raw name alone.
  return it == labels.end() ? job : it->second + "（" + job + "）";
}

std::string FieldLabel(const std::string& name) {
  static const std::map<std::string, std::string> labels = {
      {"row", "序号"},
      {"source", "源仓库"},
      {"target", "目标仓库"},
      {"result", "结果"},
      {"failed_job", "失败的任务"},
      {"reason", "原因"},
      {"start", "开始时间"},
      {"end", "结束时间"},
      {"branches", "分支"},
      {"tags", "标签"},
      {"branches_verified", "已校验分支"},
      {"tags_verified", "已校验标签"},
      {"members_added", "已添加成员"},
      {"members_skipped", "未添加成员"},
      {"webhooks", "Webhook"},
      {"protected_branches", "保护分支"},
      {"lfs_objects", "LFS对象"},
      {"lfs_bytes", "LFS字节数"},
      {"seconds", "耗时（秒）"},
      {"bytes_pushed", "推送字节数"},
      {"synced", "同步"},
      {"refs_created", "新建引用"},
      {"refs_updated", "更新引用"},
      {"refs_deleted", "删除引用"},
      {"conflicts", "冲突"},
      {"source_frozen", "源仓库状态"},
      {"refs_applied", "逐个推送成功的引用"},
      {"bytes_fetched", "拉取字节数"},
      {"mirror_bytes", "保留镜像占用"},
  };
  auto it = labels.find(name);
  // A field without an entry is headed by its own name, so a new field needs no label to get a
  // column.
  return it == labels.end() ? name : it->second;
}

std::string FrozenLabel(const std::string& state) {
  if (state == "frozen") return "已冻结（已归档）";
  if (state == "unfrozen") return "已解冻";
  if (state == "unsupported") return "不支持冻结";
  // An unknown state is shown as it came, and an empty one stays empty.
  return state;
}

// The report's fields (its sync fields for a sync), and the journal's times and pushed bytes.
bool ShownField(const migration::RecordField& field, bool sync, const std::vector<TaskRecord>& records) {
  // These get a column on the page whatever their view bits say.
  static const std::set<std::string> always = {"start", "end", "bytes_pushed"};
  // `views` is a set of bits, so a field can belong to several reports at once and is tested with
  // a mask.
  if (field.views & migration::kReport) return true;
  if (sync && (field.views & migration::kSyncReport)) return true;
  if (migration::CarriedIfAny(field, records)) return true;
  return always.contains(field.name);
}

std::string Bytes(int64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return Sprintf("%d B", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The first division happens before the loop tests anything, which is why the units start at
  // KiB. 5242880 becomes 5120, then 5 with `unit` at 1, and prints as "5.0 MiB". The bound on
  // `unit` leaves larger values in PiB.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(units); value /= 1024) ++unit;
  return Sprintf("%.1f %s", value, units[unit]);
}

std::string Elapsed(double seconds) {
  // Rounded before it is split, so 59.6 seconds becomes 60 and prints as one minute and 00
  // seconds, never as 60 seconds.
  const int64_t whole = static_cast<int64_t>(std::llround(seconds));
  if (whole < 60) return Sprintf("%d秒", whole);
  if (whole < 3600) return Sprintf("%d分%02d秒", whole / 60, whole % 60);
  // From an hour on the seconds are dropped: 3725 gives 1 hour and 02 minutes.
  return Sprintf("%d时%02d分", whole / 3600, whole % 3600 / 60);
}

std::string Duration(double seconds) {
  // Short tasks keep a tenth, so 12.34 shows as 12.3; from a minute on Elapsed's whole seconds are
  // enough.
  if (seconds < 60) return Sprintf("%.1f 秒", seconds);
  return Elapsed(seconds);
}

// The figure by which the chart of largest tasks is ordered and labelled.
int64_t Copied(const TaskRecord& record) { return record.bytes_pushed + record.lfs_bytes; }

bool Finished(const TaskRecord& record) {
  using migration::Outcome;
  const bool ended = record.verdict != migration::Verdict::kNone ||
                     (record.result != Outcome::kNone && record.result != Outcome::kRunning &&
                      record.result != Outcome::kNotStarted);
  // Both are needed: a time to place the task on the timeline, and an outcome or a dry run's
  // verdict. A running task is left out even if it carries an end time, and Timeline relies on
  // `end` being set.
  return record.end != std::chrono::system_clock::time_point{} && ended;
}

bool ShortOfGoal(const TaskRecord& record) {
  // A dry run's record says it by its verdict.
  if (record.verdict != migration::Verdict::kNone) return record.verdict == migration::Verdict::kBlocked;
  return migration::FellShort(record);
}

bool IsSync(const std::vector<TaskRecord>& records) {
  // One record with conflicts is enough to make this a sync page. The answer decides both whether
  // the sync section is written and which columns the full table has.
  return migration::ReportsSync(records) || std::any_of(records.begin(), records.end(), [](const TaskRecord& r) {
           return !r.conflicts.empty();
         });
}

// A row as the charts and groups name it: "#3 group/app".
std::string RowName(const TaskRecord& record) { return Sprintf("#%d %s", record.row, record.target); }

// One table cell: what it shows and, when that is not what it sorts by, its sort key.
struct Cell {
  std::string text;
  // Written as data-v when not empty; otherwise the script sorts by the text shown.
  std::string key;
  // Right-aligns the cell, and through the first record also sets the type by which the script
  // sorts the column.
  bool numeric = false;
};

// The type held in the variant picks the branch. The field's name matters only for a few strings
// that have labels and for byte counts.
Cell CellOf(const std::string& name, const migration::FieldValue& value) {
  return std::visit(
      [&](const auto& v) -> Cell {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // An empty result gets the sort key of a running one, in line with its label.
          if (name == "result") return {ResultLabel(v), v.empty() ? "running" : v, false};
          // The raw job name is the sort key, so the order does not depend on the label.
          if (name == "failed_job" && !v.empty()) return {JobLabel(v), v, false};
          if (name == "source_frozen") return {FrozenLabel(v), v, false};
          return {v, "", false};
        } else if constexpr (std::is_same_v<T, std::vector<migration::SkippedMember>>) {
          std::string text;
          // The separator goes before each member but the first, so the text neither begins nor
          // ends with one.
          for (const auto& member : v) text += (text.empty() ? "" : "; ") + member.name + "（" + member.reason + "）";
          return {text, "", false};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string text;
          for (const auto& item : v) text += (text.empty() ? "" : "; ") + item;
          return {text, "", false};
        } else if constexpr (std::is_same_v<T, std::optional<migration::RefPairs>>) {
          std::string text;
          // An unset optional gives the same empty cell as an empty list. value_or returns a copy
          // here, which the range-for keeps alive until the loop ends.
          for (const auto& [ref, oid] : v.value_or(migration::RefPairs{})) text += (text.empty() ? "" : "; ") + ref + "=" + oid;
          return {text, "", false};
        } else if constexpr (std::is_same_v<T, bool>) {
          // Sorts as 1 and 0, so the labels' own order plays no part.
          return {v ? "是" : "否", v ? "1" : "0", true};
        } else if constexpr (std::is_same_v<T, double>) {
          // No key is needed, because the script can read the number back from the text.
          return {Sprintf("%.3f", v), "", true};
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return {"", "", false};  // unknown
        } else {
          // The remaining types are numbers. Byte counts are shown in units but sorted by the
          // exact figure: 900 B and 1.0 KiB would compare as 900 and 1 by their text, while the
          // keys 900 and 1024 put them in the right order.
          if (name.find("bytes") != std::string::npos) return {Bytes(v), std::to_string(v), true};
          return {std::to_string(v), "", true};
        }
      },
      value);
}

// The page's one script: sorting by a column and filtering by text and result. It reads only the
// table already on the page, so nothing from a record ever reaches it as code or data.
constexpr const char* kScript = R"JS(
(function () {
  var table = document.getElementById('all');
  var bar = document.getElementById('filter');
  if (!table || !bar) return;
  bar.hidden = false;
  var text = document.getElementById('filter-text');
  var result = document.getElementById('filter-result');
  var shown = document.getElementById('filter-shown');
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  function apply() {
    var want = text.value.toLowerCase(), kind = result.value, count = 0;
    rows.forEach(function (tr) {
      var ok = (!kind || tr.getAttribute('data-result') === kind) &&
               (!want || tr.textContent.toLowerCase().indexOf(want) >= 0);
      tr.hidden = !ok;
      if (ok) count++;
    });
    shown.textContent = String(count);
  }
  text.addEventListener('input', apply);
  result.addEventListener('change', apply);
  function key(td) {
    var v = td.getAttribute('data-v');
    return v === null ? td.textContent : v;
  }
  var heads = table.tHead.rows[0].cells;
  Array.prototype.forEach.call(heads, function (th, i) {
    var button = th.querySelector('button');
    if (!button) return;
    button.addEventListener('click', function () {
      var dir = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');
      var numeric = th.getAttribute('data-type') === 'num';
      rows.sort(function (a, b) {
        var x = key(a.cells[i]), y = key(b.cells[i]), c;
        if (numeric) {
          x = parseFloat(x); y = parseFloat(y);
          c = (isNaN(x) ? -Infinity : x) - (isNaN(y) ? -Infinity : y);
          if (isNaN(c)) c = 0;
        } else {
          c = x.localeCompare(y, 'zh');
        }
        return c * dir;
      });
      rows.forEach(function (tr) { body.appendChild(tr); });
    });
  });
})();
)JS";

// The r- and res- selectors repeat the class names ResultClass makes from the results. The two
// url() fills refer to the patterns that RenderHtml defines in a hidden drawing at the top of the
// page, so their ids must agree with it.
constexpr const char* kStyle = R"CSS(
:root { color-scheme: light; --ink: #1d1d1f; --line: #8a8a8a; --soft: #f2f2f2; }
* { box-sizing: border-box; }
body { margin: 0; padding: 16px; font: 15px/1.5 "Noto Sans CJK SC", "WenQuanYi Zen Hei", "PingFang SC",
       "Microsoft YaHei", sans-serif; color: var(--ink); background: #fff; }
main, header { max-width: 1240px; margin: 0 auto; }
h1 { font-size: 1.6em; margin: 0 0 4px; }
h2 { font-size: 1.25em; margin: 28px 0 8px; border-bottom: 2px solid var(--ink); padding-bottom: 2px; }
h3 { font-size: 1.05em; margin: 16px 0 4px; }
.meta { margin: 2px 0; color: #444; overflow-wrap: anywhere; }
.note { border-left: 4px solid var(--ink); padding: 4px 10px; background: var(--soft); }
.totals { display: grid; grid-template-columns: repeat(auto-fit, minmax(140px, 1fr)); gap: 10px; margin: 0; }
.total { border: 1px solid var(--line); border-radius: 6px; padding: 8px 12px; }
.total dt { font-size: .9em; }
.total dd { margin: 0; font-size: 1.6em; font-weight: bold; }
.total dd.sub { font-size: .85em; font-weight: normal; }
figure { margin: 0; }
.chart { overflow-x: auto; }
svg.timeline { width: 100%; min-width: 520px; height: auto; max-height: 420px; border: 1px solid var(--line); }
svg text { font-size: 12px; fill: var(--ink); }
.axis { stroke: var(--ink); stroke-width: 1; }
.grid { stroke: #d0d0d0; stroke-width: 1; stroke-dasharray: 3 3; }
.step { fill: none; stroke: #555; stroke-width: 1.5; }
.mark .shape { stroke: #000; stroke-width: 1.5; }
.shape.r-succeeded { fill: #3a7d44; }
.shape.r-failed { fill: none; stroke: #b00020; stroke-width: 2.5; }
.shape.r-interrupted { fill: #e0a100; }
.shape.r-blocked { fill: #7a3db8; }
.legend { display: flex; flex-wrap: wrap; gap: 6px 18px; margin: 6px 0 0; padding: 0; list-style: none; }
.legend svg { width: 16px; height: 16px; vertical-align: -3px; margin-right: 4px; }
.bars { list-style: none; margin: 0; padding: 0; }
.bar { display: grid; grid-template-columns: minmax(0, 2fr) minmax(0, 3fr) minmax(0, 2fr); gap: 8px;
       align-items: center; padding: 3px 0; border-bottom: 1px solid var(--soft); }
.bar-label { overflow-wrap: anywhere; }
.bar svg { width: 100%; height: 16px; border: 1px solid var(--line); }
.bar-value { font-variant-numeric: tabular-nums; }
.fill { stroke: #000; stroke-width: .4; }
.fill.r-succeeded { fill: #3a7d44; }
.fill.r-failed { fill: url(#pattern-failed); }
.fill.r-interrupted { fill: url(#pattern-interrupted); }
.fill.r-skipped, .fill.r-running, .fill.r-not-started, .fill.r-blocked { fill: #999; }
.scroll { overflow-x: auto; border: 1px solid var(--line); }
table { border-collapse: collapse; width: 100%; font-size: .92em; }
#all { width: max-content; min-width: 100%; }
#all td { max-width: 26em; }
td.time { white-space: nowrap; }
th, td { border: 1px solid #c8c8c8; padding: 4px 6px; text-align: left; vertical-align: top; }
td { overflow-wrap: anywhere; min-width: 3em; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
thead th { background: var(--soft); position: sticky; top: 0; white-space: nowrap; }
th button { font: inherit; font-weight: bold; border: 0; background: none; padding: 0; cursor: pointer; color: inherit; }
th[aria-sort="ascending"] button::after { content: " ▲"; }
th[aria-sort="descending"] button::after { content: " ▼"; }
tr[hidden] { display: none; }
.res { font-weight: bold; white-space: nowrap; }
.res::before { display: inline-block; width: 1.2em; }
.res-succeeded::before { content: "✓"; }
.res-failed::before { content: "✗"; }
.res-interrupted::before { content: "‖"; }
.res-skipped::before { content: "→"; }
.res-not-started::before { content: "○"; }
.res-running::before { content: "…"; }
.res-blocked::before { content: "⊘"; }
.failure-group { border: 1px solid var(--line); border-left: 6px double var(--ink); padding: 4px 12px 10px;
                 margin: 10px 0; }
pre.reason { white-space: pre-wrap; overflow-wrap: anywhere; background: var(--soft); padding: 6px 8px; margin: 4px 0 8px; }
.filter { display: flex; flex-wrap: wrap; gap: 8px 16px; align-items: center; margin: 0 0 8px; }
.filter[hidden] { display: none; }
.filter input, .filter select { font: inherit; padding: 2px 6px; }
.empty { font-style: italic; }
@media (max-width: 640px) {
  body { padding: 10px; font-size: 14px; }
  .bar { grid-template-columns: minmax(0, 1fr); gap: 2px; }
  .totals { grid-template-columns: repeat(2, minmax(0, 1fr)); }
}
)CSS";

// The shape of a result's mark, centred on (x, y): never told apart by colour alone.
std::string Shape(const std::string& result, double x, double y) {
  const std::string cls = "shape r-" + ResultClass(result);
  // A result that the table does not know keeps the square.
  Mark mark = Mark::kSquare;
  for (const auto& known : kResults) {
    if (result == known.key) mark = known.mark;
  }
  switch (mark) {
    case Mark::kCircle:
      return Sprintf(R"(<circle class="%s" cx="%.1f" cy="%.1f" r="4.5"/>)", cls, x, y);
    case Mark::kCross:
      // Starts 4 above and left of the centre, draws 8 down and right, moves straight up 8 and
      // draws back down and left. Centred on (8, 8) it covers 4 to 12 both ways.
      return Sprintf(R"(<path class="%s" d="M%.1f %.1fl8 8m0 -8l-8 8"/>)", cls, x - 4, y - 4);
    case Mark::kTriangle:
      // The tip lies 5.5 above the centre and the base 4 below it, 11 wide.
      return Sprintf(R"(<path class="%s" d="M%.1f %.1fl5.5 9.5h-11z"/>)", cls, x, y - 5.5);
    case Mark::kSquare:
      break;
  }
  // The square leaves the switch to end here, so the function returns a shape on every path.
  return Sprintf(R"(<rect class="%s" x="%.1f" y="%.1f" width="8" height="8"/>)", cls, x - 4, y - 4);
}

std::string Legend(const std::set<std::string>& results) {
  // The caller passes the results its chart really shows. The set lists each once, ordered by key,
  // and (8, 8) is the middle of the small drawing.
  std::string out = R"(<ul class="legend">)";
  for (const auto& result : results) {
    out += R"(<li><svg viewBox="0 0 16 16" aria-hidden="true">)" + Shape(result, 8, 8) + "</svg>" +
           EscapeHtml(ResultLabel(result)) + "</li>";
  }
  return out + "</ul>";
}

void Totals(std::string& out, const std::vector<TaskRecord>& records) {
  std::map<std::string, size_t> counts;
  int64_t pushed = 0, lfs = 0;
  for (const auto& record : records) {
    // Creates the entry at zero on first sight, so only results that occur are in the map.
    ++counts[migration::ResultText(record)];
    pushed += record.bytes_pushed;
    lfs += record.lfs_bytes;
  }
  out += R"(<section id="totals"><h2>汇总</h2><dl class="totals">)";
  out += Sprintf(R"(<div class="total" data-key="rows"><dt>总行数</dt><dd>%d</dd></div>)", records.size());
  for (const auto& result : kResults) {
    auto it = counts.find(result.key);
    const size_t count = it == counts.end() ? 0 : it->second;
    // What has been shown is taken out, so the loop further down is left with the results kResults
    // does not name. With 2 failed and 1 of an unknown kind, that loop writes a single total.
    if (it != counts.end()) counts.erase(it);
    if (count == 0 && !result.always) continue;
    out += Sprintf(R"(<div class="total" data-key="%s"><dt>%s</dt><dd>%d</dd></div>)", result.key, result.label,
                   count);
  }
  for (const auto& [key, count] : counts) {  // results this build does not name
    const std::string shown = EscapeHtml(ResultLabel(key));
    out += Sprintf(R"(<div class="total" data-key="%s"><dt>%s</dt><dd>%d</dd></div>)", EscapeHtml(key), shown,
                   count);
  }
  // The rounded text is for reading; data-v and the inner spans carry the exact bytes, so 1536
  // appears both as 1.5 KiB and as 1536.
  out += Sprintf(R"(<div class="total" data-key="bytes"><dt>已复制数据</dt><dd data-v="%d">%s</dd>)"
                 R"(<dd class="sub">Git 数据 %s（<span data-key="bytes_pushed">%d</span> 字节）<br>)"
                 R"(LFS 对象 %s（<span data-key="lfs_bytes">%d</span> 字节）</dd></div>)",
                 pushed + lfs, Bytes(pushed + lfs), Bytes(pushed), pushed, Bytes(lfs), lfs);
  out += "</dl></section>\n";
}

void Timeline(std::string& out, const std::vector<TaskRecord>& records) {
  // Points into `records`, which stays unchanged while the chart is drawn.
  std::vector<const TaskRecord*> done;
  for (const auto& record : records) {
    if (Finished(record)) done.push_back(&record);
  }
  out += R"(<section id="timeline"><h2>任务完成时间线</h2>)";
  // Leaving here keeps the code below free of an empty list: it takes the first and last element
  // and divides by the count.
  if (done.empty()) {
    out += R"(<p class="empty">没有已结束的任务。</p></section>)" "\n";
    return;
  }
  // Tasks that ended at the same moment keep the order of the records.
  std::stable_sort(done.begin(), done.end(), [](const TaskRecord* a, const TaskRecord* b) { return a->end < b->end; });
  auto first = done.front()->end;
  for (const auto* record : done) {
    // The axis begins at the earliest known start. A record without one is passed over, since its
    // zero time would stretch the axis back to the clock's epoch.
    if (record->start != std::chrono::system_clock::time_point{}) first = std::min(first, record->start);
  }
  const double span =
      std::max(1.0, std::chrono::duration<double>(done.back()->end - first).count());
  // The plot lies inside a view box of 720 by 260; the space left around it holds the tick labels
  // and axis titles.
  constexpr double left = 56, right = 700, top = 16, bottom = 216;
  const double count = static_cast<double>(done.size());
  auto x = [&](std::chrono::system_clock::time_point at) {
    // Time is spread over 644 units from 56, so a task that ended halfway through the span sits at
    // 378.
    return left + (right - left) * std::chrono::duration<double>(at - first).count() / span;
  };
  // SVG counts downwards, so a higher count needs a smaller y: with 4 tasks the first is at 166
  // and the fourth at 16.
  auto y = [&](double k) { return bottom - (bottom - top) * k / count; };
  out += Sprintf(R"(<figure><div class="chart"><svg class="timeline" viewBox="0 0 720 260" role="img" aria-label="%s">)",
                 Sprintf("%d 个任务在 %s 内结束", done.size(), Elapsed(span)));
  // Grid and axes: elapsed time across, tasks finished so far up.
  for (int i = 0; i <= 4; ++i) {
    const double gx = left + (right - left) * i / 4;
    out += Sprintf(R"(<line class="grid" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f"/>)", gx, top, gx, bottom);
    // A short run's ticks in tenths, so that they do not all round to the same second.
    out += Sprintf(R"(<text x="%.1f" y="%.1f" text-anchor="middle">%s</text>)", gx, bottom + 16,
                   span < 20 ? Sprintf("%.1f秒", span * i / 4) : Elapsed(span * i / 4));
  }
  out += Sprintf(R"(<line class="axis" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f"/>)", left, bottom, right, bottom);
  out += Sprintf(R"(<line class="axis" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f"/>)", left, top, left, bottom);
  out += Sprintf(R"(<text x="%.1f" y="%.1f" text-anchor="end">%d</text>)", left - 6, top + 4, done.size());
  out += Sprintf(R"(<text x="%.1f" y="%.1f" text-anchor="end">0</text>)", left - 6, bottom + 4);
  out += Sprintf(R"(<text x="%.1f" y="%.1f" text-anchor="middle">开始后经过的时间</text>)", (left + right) / 2,
                 bottom + 36);
  // The text itself contains a bracket followed by a quote, which would end a plain raw string,
  // hence the tilde in the delimiter.
  out += Sprintf(R"~(<text x="14" y="%.1f" text-anchor="middle" transform="rotate(-90 14 %.1f)">已结束任务数</text>)~",
                 (top + bottom) / 2, (top + bottom) / 2);
  // The curve starts at the lower left corner. Each task then adds a horizontal run to its end
  // time and a vertical one up to the new count, so the line stays level while nothing finishes.
  std::string step = Sprintf("M%.1f %.1f", left, bottom);
  for (size_t k = 0; k < done.size(); ++k) step += Sprintf("H%.1fV%.1f", x(done[k]->end), y(static_cast<double>(k + 1)));
  out += R"(<path class="step" d=")" + step + R"("/>)";
  std::set<std::string> seen;
  out += R"(<g class="marks">)";
  for (size_t k = 0; k < done.size(); ++k) {
    const TaskRecord& record = *done[k];
    const std::string result = migration::ResultText(record);
    seen.insert(result);
    // The title is put together first and escaped once as a whole. Shape's markup goes in as it
    // is, since its only text is a class name already reduced to letters and dashes.
    out += Sprintf(R"(<g class="mark" data-row="%d" data-result="%s"><title>%s</title>%s</g>)", record.row,
                   EscapeHtml(result),
                   EscapeHtml(Sprintf("%s：%s，结束于 %s", RowName(record), ResultLabel(result),
                                      migration::FormatTime(record.end))),
                   Shape(result, x(record.end), y(static_cast<double>(k + 1))));
  }
  out += "</g></svg></div>" + Legend(seen) + "</figure></section>\n";
}

// A chart of the largest values, one bar per row, the ten largest.
void Bars(std::string& out, const char* id, const char* title, const char* none,
          std::vector<std::pair<double, const TaskRecord*>> items,
          std::string (*label)(double value, const TaskRecord& record)) {
  out += Sprintf(R"(<section id="%s"><h2>%s</h2>)", id, title);
  // Written as a negated comparison so that NaN is dropped along with zero and negative values.
  // What remains is positive, which also makes the division by `top` below valid.
  std::erase_if(items, [](const auto& item) { return !(item.first > 0); });
  if (items.empty()) {
    out += Sprintf(R"(<p class="empty">%s</p></section>)" "\n", none);
    return;
  }
  // Sorting has to come before the cut, or the first ten rows would be kept instead of the ten
  // largest. Equal values keep the order of the records.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (items.size() > 10) items.resize(10);
  const double top = items.front().first;
  out += R"(<ol class="bars">)";
  for (const auto& [value, record] : items) {
    const std::string result = migration::ResultText(*record);
    // The view box is 100 wide and stretched to the column, so the width is a percentage of the
    // largest value: 25 against a top of 100 fills a quarter.
    out += Sprintf(R"(<li class="bar" data-row="%d"><span class="bar-label">%s</span>)"
                   R"(<svg viewBox="0 0 100 10" preserveAspectRatio="none" aria-hidden="true">)"
                   R"(<rect class="fill r-%s" x="0" y="0" width="%.2f" height="10"/></svg>)"
                   R"(<span class="bar-value">%s · %s</span></li>)",
                   record->row, EscapeHtml(RowName(*record)), ResultClass(result), 100 * value / top,
                   EscapeHtml(label(value, *record)), EscapeHtml(ResultLabel(result)));
  }
  out += "</ol></section>\n";
}

void RowsTable(std::string& out, const std::vector<const TaskRecord*>& rows, const char* cls) {
  out += Sprintf(R"(<div class="scroll"><table class="%s"><thead><tr><th>序号</th><th>源仓库</th><th>目标仓库</th>)"
                 R"(<th>结果</th></tr></thead><tbody>)",
                 cls);
  for (const auto* record : rows) {
    const std::string result = migration::ResultText(*record);
    // The address is redacted before it is escaped, so that RedactURL sees the URL itself and not
    // its HTML form.
    out += Sprintf(R"(<tr data-row="%d"><td class="num">%d</td><td>%s</td><td>%s</td>)"
                   R"(<td><span class="res res-%s">%s</span></td></tr>)",
                   record->row, record->row, EscapeHtml(base::RedactURL(record->source)), EscapeHtml(record->target),
                   ResultClass(result), EscapeHtml(ResultLabel(result)));
  }
  out += "</tbody></table></div>";
}

void Failures(std::string& out, const std::vector<TaskRecord>& records) {
  std::map<std::pair<std::string, std::string>, std::vector<const TaskRecord*>> groups;
  for (const auto& record : records) {
    // The key joins the job and the redacted reason: the same reason in two jobs makes two groups,
    // while reasons that read alike after redaction share one. Rows keep their order within a
    // group.
    if (ShortOfGoal(record)) groups[{record.failed_job, migration::RedactText(record.reason)}].push_back(&record);
  }
  out += R"(<section id="failures"><h2>失败与中断（按失败的任务和原因分组）</h2>)";
  if (groups.empty()) {
    out += R"(<p class="empty">没有失败或中断的任务。</p></section>)" "\n";
    return;
  }
  // A map cannot be ordered by the size of its values, so pointers to its entries are sorted
  // instead. They stay valid because `groups` is not changed again.
  std::vector<std::pair<const std::pair<std::string, std::string>*, const std::vector<const TaskRecord*>*>> order;
  for (const auto& [key, rows] : groups) order.emplace_back(&key, &rows);
  // The largest group comes first; groups of equal size stay in the map's order, by job and then
  // by reason.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->size() > b.second->size(); });
  for (const auto& [key, rows] : order) {
    // data-job holds the raw job name, empty if none was recorded, while the heading shows its
    // label.
    out += Sprintf(R"(<section class="failure-group" data-job="%s" data-count="%d">)"
                   R"(<h3>失败的任务：%s · %d 行</h3><pre class="reason">%s</pre>)",
                   EscapeHtml(key->first), rows->size(), EscapeHtml(JobLabel(key->first)), rows->size(),
                   key->second.empty() ? "（未记录原因）" : EscapeHtml(key->second));
    RowsTable(out, *rows, "group-rows");
    out += "</section>";
  }
  out += "</section>\n";
}

void Sync(std::string& out, const std::vector<TaskRecord>& records) {
  // Other runs get no sync section at all, not even an empty one.
  if (!IsSync(records)) return;
  int synced = 0, created = 0, updated = 0, deleted = 0;
  std::vector<const TaskRecord*> conflicted, frozen;
  size_t conflicts = 0;
  for (const auto& record : records) {
    if (record.synced) ++synced;
    created += record.refs_created;
    updated += record.refs_updated;
    deleted += record.refs_deleted;
    // The list counts rows and the number below counts refs: one record with three conflicts adds
    // one entry here and 3 to `conflicts`.
    if (!record.conflicts.empty()) conflicted.push_back(&record);
    conflicts += record.conflicts.size();
    if (!record.source_frozen.empty()) frozen.push_back(&record);
  }
  out += R"(<section id="sync"><h2>同步</h2>)";
  out += Sprintf(R"(<p>同步的任务：<b data-key="synced">%d</b> 个；新建引用 <b data-key="refs_created">%d</b> 个，)"
                 R"(更新 <b data-key="refs_updated">%d</b> 个，删除 <b data-key="refs_deleted">%d</b> 个；)"
                 R"(冲突 <b data-key="conflicts">%d</b> 个；源仓库状态有记录的 <b data-key="frozen">%d</b> 个。</p>)",
                 synced, created, updated, deleted, conflicts, frozen.size());
  out += R"(<h3>冲突（目标仓库上自上次写入后被改动的引用）</h3>)";
  if (conflicted.empty()) {
    out += R"(<p class="empty">没有冲突。</p>)";
  } else {
    out += R"(<div class="scroll"><table id="conflicts"><thead><tr><th>序号</th><th>目标仓库</th><th>冲突的引用</th>)"
           R"(</tr></thead><tbody>)";
    for (const auto* record : conflicted) {
      out += Sprintf(R"(<tr data-row="%d"><td class="num">%d</td><td>%s</td><td><ul>)", record->row, record->row,
                     EscapeHtml(record->target));
      // Each ref is its own list item, so a long list stays readable within a single row.
      for (const auto& ref : record->conflicts) out += "<li>" + EscapeHtml(ref) + "</li>";
      out += "</ul></td></tr>";
    }
    out += "</tbody></table></div>";
  }
  out += R"(<h3>源仓库冻结</h3>)";
  if (frozen.empty()) {
    out += R"(<p class="empty">没有记录。</p>)";
  } else {
    out += R"(<div class="scroll"><table id="frozen"><thead><tr><th>序号</th><th>源仓库</th><th>状态</th>)"
           R"(</tr></thead><tbody>)";
    for (const auto* record : frozen) {
      // data-state keeps the raw state next to its translated label.
      out += Sprintf(R"(<tr data-row="%d" data-state="%s"><td class="num">%d</td><td>%s</td><td>%s</td></tr>)",
                     record->row, EscapeHtml(record->source_frozen), record->row,
                     EscapeHtml(base::RedactURL(record->source)), EscapeHtml(FrozenLabel(record->source_frozen)));
    }
    out += "</tbody></table></div>";
  }
  out += "</section>\n";
}

void AllRows(std::string& out, const std::vector<TaskRecord>& records) {
  const bool sync = IsSync(records);
  // The columns are chosen once and used for the header and every row alike. The script finds a
  // cell by its heading's index, so both must follow this same order.
  std::vector<const migration::RecordField*> fields;
  for (const auto& field : migration::RecordFields()) {
    // Keeps the field's address, so the list RecordFields returns has to live on after this loop.
    if (ShownField(field, sync, records)) fields.push_back(&field);
  }
  std::set<std::string> results;
  // Only results that occur become choices of the filter.
  for (const auto& record : records) results.insert(migration::ResultText(record));
  out += R"(<section id="rows"><h2>全部任务</h2>)";
  // Hidden until the script reveals it, so a reader without scripts does not see controls that do
  // nothing.
  out += R"(<div id="filter" class="filter" hidden><label>筛选 <input id="filter-text" type="search"></label>)"
         R"(<label>结果 <select id="filter-result"><option value="">全部</option>)";
  for (const auto& result : results) {
    out += Sprintf(R"(<option value="%s">%s</option>)", EscapeHtml(result), EscapeHtml(ResultLabel(result)));
  }
  out += Sprintf(R"(</select></label><span>显示 <b id="filter-shown">%d</b> 行</span></div>)", records.size());
  out += R"(<div class="scroll"><table id="all"><thead><tr>)";
  std::vector<bool> numeric(fields.size(), false);
  if (!records.empty()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // The first record stands for the whole column. Without records each column stays a text
      // column.
      numeric[i] = CellOf(fields[i]->name, fields[i]->value(records.front())).numeric;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    out += Sprintf(R"(<th data-field="%s"%s title="%s"><button type="button">%s</button></th>)", fields[i]->name,
                   numeric[i] ? R"( data-type="num")" : "", fields[i]->name, EscapeHtml(FieldLabel(fields[i]->name)));
  }
  out += "</tr></thead><tbody>\n";
  for (const auto& record : records) {
    const std::string result = migration::ResultText(record);
    // data-result is compared with the value of the chosen option, so both have to come from
    // ResultText.
    out += Sprintf(R"(<tr data-row="%d" data-result="%s">)", record.row, EscapeHtml(result));
    for (const auto* field : fields) {
      const Cell cell = CellOf(field->name, field->value(record));
      out += "<td";
      if (cell.numeric) out += R"( class="num")";
      // Compared as string views because two C strings would be compared by address.
      if (field->name == std::string_view("start") || field->name == std::string_view("end")) out += R"( class="time")";
      // Written only if the sort key differs from the text; without the attribute the script falls
      // back to the cell's content.
      if (!cell.key.empty()) out += R"( data-v=")" + EscapeHtml(cell.key) + '"';
      out += ">";
      if (std::string_view(field->name) == "result") {
        out += Sprintf(R"(<span class="res res-%s">%s</span>)", ResultClass(result), EscapeHtml(cell.text));
      } else {
        out += EscapeHtml(cell.text);
      }
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table></div></section>\n";
}

std::string ScriptHash() {
  // The hash must cover exactly the bytes between the tags of the script element, including the
  // line breaks at both ends of the raw string. A single character added around kScript in
  // RenderHtml would make the browser refuse to run it.
  const std::string script = kScript;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The digest is raw bytes that may contain zeros, so its length is passed along instead of being
  // read as a C string.
  return base::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// Replaces both kinds of quote as well, so the result fits inside attributes and between tags. One
// pass over the input means the ampersands it writes are not escaped again, but a second call on
// the same text would do that, so each text goes through once. Bytes of multi-byte UTF-8
// characters match no case and pass unchanged.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderHtml(const std::vector<TaskRecord>& records, const PageSource& source) {
  std::string out;
  // Just a starting size to save reallocations, 18432 bytes for 10 records; the string grows
  // beyond it when needed.
  out.reserve(8192 + records.size() * 1024);
  // The policy lets the page run its own script only and load nothing at all.
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "script-src 'sha256-" + ScriptHash() + "'\">\n"
         "<title>pelmar-cli 迁移报告</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  // Fill patterns, so that bars are told apart without colour.
  out += R"(<svg width="0" height="0" style="position:absolute" aria-hidden="true"><defs>)"
         R"~(<pattern id="pattern-failed" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">)~"
         R"(<rect width="6" height="6" fill="#fff"/><rect width="3" height="6" fill="#b00020"/></pattern>)"
         R"(<pattern id="pattern-interrupted" width="6" height="6" patternUnits="userSpaceOnUse">)"
         R"(<rect width="6" height="6" fill="#fff"/><circle cx="3" cy="3" r="1.8" fill="#8a6500"/></pattern>)"
         "</defs></svg>\n";
  out += "<header><h1>迁移报告</h1>";
  out += Sprintf(R"(<p class="meta">生成时间：<time id="generated">%s</time></p>)",
                 migration::FormatTime(source.generated));
  // No journals means the records come straight from the present run.
  if (source.journals.empty()) {
    out += R"(<p class="meta">数据来源：本次运行</p>)";
  } else {
    std::string names;
    for (const auto& journal : source.journals) names += (names.empty() ? "" : "，") + journal;
    out += Sprintf(R"(<p class="meta">数据来源：%d 个运行日志（%s）</p>)", source.journals.size(),
                   EscapeHtml(names));
  }
  // Without the full list of rows the total of tasks not started may be too low, and the reader is
  // told so.
  if (!source.all_rows_known) {
    out += R"(<p class="note">未提供仓库列表：没有写入运行日志的行无从得知，不计入“未开始”。</p>)";
  }
  out += "</header>\n<main>\n";
  Totals(out, records);
  Timeline(out, records);
  std::vector<std::pair<double, const TaskRecord*>> slow, large;
  for (const auto& record : records) {
    // Each record enters both lists; Bars itself drops those without a positive value.
    slow.emplace_back(migration::Seconds(record), &record);
    large.emplace_back(static_cast<double>(Copied(record)), &record);
  }
  // The list is moved because Bars sorts and cuts its own copy. The lambda captures nothing, as a
  // plain function pointer requires.
  Bars(out, "slowest", "耗时最长的任务", "没有记录耗时的任务。", std::move(slow),
       [](double value, const TaskRecord&) { return Duration(value); });
  // The label is computed from the record instead of the value passed in, to show exact integers
  // and the split between Git and LFS.
  Bars(out, "largest", "数据量最大的任务", "没有记录复制数据量的任务。", std::move(large),
       [](double, const TaskRecord& record) {
         return Sprintf("%s（Git %s + LFS %s）", Bytes(Copied(record)), Bytes(record.bytes_pushed),
                        Bytes(record.lfs_bytes));
       });
  Failures(out, records);
  Sync(out, records);
  AllRows(out, records);
  // The script runs as soon as it is read and looks up the table at once, so it has to follow the
  // main part of the page.
  out += "</main>\n<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace pelmar::report
