/*
 * Turns the configuration, the flags and the task files into the one Plan that an import works
 * from. LoadPlan drives the rest: it checks the required fields, makes the clients, parses the ref
 * exclusions, reads the project list, cuts it to this shard and picks how member jobs will read
 * the user map. Most failures print their line where they occur and come back as an empty
 * NotStarted, while a source client that cannot be made travels back as a Fatal. The user map is
 * different: its check prints nothing and its outcome is stored in the plan. MakeSettings has to
 * run first, because LoadPlan takes the merged options as they are.
 */
#include "migration/plan.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "conf/check.h"
#include "console/message.h"
#include "platforms/open.h"
#include "migration/journal.h"

namespace pelmar::run {

namespace {

using base::Sprintf;
using migration::repository::AuthBox;

// The system's reason for errno in lower case, as in "open x: no such file or directory".
std::string SystemText(int err) {
  std::string text = std::generic_category().message(err);
  // Lowers the first letter only when no second capital follows, so "No such file" becomes "no
  // such file" but a message that opens with an acronym keeps its case.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Reads a whole file, or the system's reason why it cannot be read; `opened` (when given) tells
// whether it got as far as opening the file.
Result<std::string> ReadFile(const std::string& path, bool* opened = nullptr) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Fail(Sprintf("open %s: %s", path, SystemText(errno)));
  }
  // Set before the first read, so a read that fails later still counts as opened; EndsTheCommand
  // relies on that difference.
  if (opened != nullptr) *opened = true;
  std::string data;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may overwrite errno.
  const int read_errno = errno;
  std::fclose(file);
  if (failed) return Fail(Sprintf("read %s: %s", path, SystemText(read_errno)));
  return data;
}

// The line on which the first record starts: empty lines before it are skipped by the reader.
int FirstRecordLine(const std::string& data) {
  // For "\n\r\na,b,c" the first two lines count as empty (a lone '\r' is dropped), so the result
  // is 3. Empty data gives 1.
  int line = 1;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string text = data.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!text.empty()) return line;
    ++line;
    start = end + 1;
  }
  return line;
}

// Returns null once the failure line is printed, so the caller must stop without printing a second
// one.
std::shared_ptr<target::API> MakePelmarClient(const conf::Remote& target, const ClientMakers& makers) {
  auto client = makers.Pelmar(target.AccessKey, target.SecretKey, target.APIEndpoint);
  if (!client) {
    console::FailedPrintln(Sprintf("初始化 pelmar cli 失败，错误原因 : %s", client.error().text()));
    return nullptr;
  }
  return *client;
}

}  // namespace

Settings MakeSettings(const conf::ImportSettings& config, RunOptions flags, base::StopToken stop) {
  Settings settings{config, std::move(flags), stop};
  // Joined with "or": the configuration can switch these on, but a flag left unset cannot switch
  // them off.
  settings.options.KeepMirrors = settings.options.KeepMirrors || config.KeepMirrors;
  settings.options.InheritedMembers = settings.options.InheritedMembers || config.InheritedMembers;
  return settings;
}

void FatalSlot::Set(base::Fatal fatal) {
  std::lock_guard guard(lock_);
  // Later conditions are dropped, so tasks failing at the same time cannot replace the first
  // cause.
  if (!fatal_) fatal_ = std::move(fatal);
}

std::optional<base::Fatal> FatalSlot::Get() const {
  std::lock_guard guard(lock_);
  // Returns a copy made under the lock, so the caller holds no reference into the guarded slot.
  return fatal_;
}

Result<int> ParseJobs(const std::string& text) {
  int jobs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  // from_chars stops quietly at the first character that is no digit, so the end check is what
  // rejects "8x". Empty or overflowing text sets ec, and the range check turns down 0 and 65.
  if (ec != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > kMaxJobs) {
    return Fail(Sprintf("invalid argument \"%s\" for \"--jobs\" flag: want a whole number from 1 to %d", text,
                        kMaxJobs));
  }
  return jobs;
}

ClientMakers DefaultMakers(const Settings& settings) {
  ClientMakers makers;
  // The makers capture their values by copy, so they stay usable after `settings` is gone. UserMap
  // is left empty, which makes LoadPlan choose the reader itself.
  makers.Source = [stop = settings.stop](source::Platform platform, const std::string& baseURL,
                                         const std::string& token) { return source::Open(platform, baseURL, token, stop); };
  makers.Pelmar = [connect = settings.config.Target.ConnectTimeout, stall = settings.config.Target.StallTimeout,
                   stop = settings.stop](
                      const std::string& accessKey, const std::string& secretKey, const std::string& endpoint) {
    return target::NewPelmarWithLimits(accessKey, secretKey, endpoint,
                                       {.connect_timeout = std::chrono::seconds(connect),
                                        .stall_timeout = std::chrono::seconds(stall),
                                        .remember = true},
                                       stop);
  };
  makers.Git = migration::repository::DefaultGitClientFactory();
  return makers;
}

UserMapCheck checkUserMap(const std::string& path) {
  UserMapCheck check;
  auto data = ReadFile(path, &check.opened);
  if (!data) {
    check.verdict = UserMapCheck::Verdict::Unreadable;
    check.error = data.error();
    return check;
  }
  auto rows = csv::Parse(*data);
  if (!rows) {
    check.verdict = UserMapCheck::Verdict::Malformed;
    check.error = rows.error();
    return check;
  }
  check.parsed = true;
  check.rows = std::move(*rows);
  // The reader gives every row the width of the first: a wrong width is the first row's.
  if (!check.rows.empty() && check.rows.front().size() != 2) {
    check.verdict = UserMapCheck::Verdict::Malformed;
    check.error = Error(Sprintf("应为 2 列（用户名,目标用户ID），实际为 %d 列", check.rows.front().size()));
    check.error.line = FirstRecordLine(*data);
  }
  return check;
}

// False for a missing file (never opened) and for a three-column map (parsed); true when reading
// breaks off or the text is no CSV.
bool EndsTheCommand(const UserMapCheck& check) { return check.opened && !check.parsed; }

std::string MalformedUserMapText(const std::string& path, const UserMapCheck& check) {
  return Sprintf("成员映射文件 [%s] 第 %d 行格式错误，导入未开始，请修正后重试，错误原因：%s", path, check.error.line,
                 check.error.text());
}

bool checkConfigIsValid(const conf::Remote& remote, const std::vector<std::string>& fields) {
  for (const auto& field : fields) {
    if (!check::StringFieldIsNotEmpty(field, remote)) {
      console::FailedPrintln(Sprintf("配置文件中缺少 %s 字段", field));
      return false;
    }
  }
  return true;
}

bool checkImportFromGitlabConfigIsValid(const conf::Remote& source, const conf::Remote& target) {
  // The source is checked first and && stops there, so at most one missing field is reported.
  return checkConfigIsValid(source, {"Platform", "APIEndpoint", "AccessToken", "Host"}) &&
         checkConfigIsValid(target, {"Platform", "APIEndpoint", "Host", "AccessKey", "SecretKey", "OrgID"});
}

bool checkImportFromLocalConfigIsValid(const conf::Remote& source, const conf::Remote& target) {
  // The local flow makes no source client, so the source needs no endpoint, token or host.
  return checkConfigIsValid(source, {"Platform"}) &&
         checkConfigIsValid(target, {"Platform", "APIEndpoint", "Host", "AccessKey", "SecretKey", "OrgID"});
}

std::shared_ptr<AuthBox> selectAuthBox(const std::string& username, const std::string& password,
                                       const std::string& sshKeyPath) {
  // A user name without a password, or the reverse, does not count as basic and falls through to
  // the SSH key.
  if (!username.empty() && !password.empty()) {
    auto box = std::make_shared<AuthBox>();
    box->Type = "basic";
    box->Username = username;
    box->Password = password;
    return box;
  }
  if (!sshKeyPath.empty()) {
    auto box = std::make_shared<AuthBox>();
    box->Type = "ssh";
    box->SSHKeyPath = sshKeyPath;
    return box;
  }
  return nullptr;
}

std::optional<std::vector<ImportProjectInstance>> getImportProjectsInstanceFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    console::FailedPrintln(Sprintf("打开仓库列表文件 [%s] 失败，错误原因 : %s\n", path, data.error().text()));
    return std::nullopt;
  }
  auto records = csv::Parse(*data);
  if (!records) {
    console::FailedPrintln(Sprintf("解析仓库列表文件 [%s] 失败，错误原因 : %s\n", path, records.error().text()));
    return std::nullopt;
  }
  std::vector<ImportProjectInstance> rows;
  for (size_t at = 0; at < records->size(); ++at) {
    const auto& record = (*records)[at];
    if (record.size() < 2) {
      console::FailedPrintln(Sprintf("读取到不合法的行内容 %s", base::GoList(record)));
      continue;
    }
    // Row comes from the position in the file, not in `rows`: if record 2 is skipped as too short,
    // records 1 and 3 keep the numbers 1 and 3.
    ImportProjectInstance row{record[0], record[1], "", at + 1};
    if (record.size() == 3) row.VisibilityLevel = record[2];
    rows.push_back(std::move(row));
  }
  // An empty list prints nothing here; LoadPlan's own line reports it.
  if (rows.empty()) return std::nullopt;
  return rows;
}

std::vector<ImportProjectInstance> ShardRows(std::vector<ImportProjectInstance> rows,
                                             const std::optional<migration::Shard>& shard) {
  if (!shard) return rows;
  std::vector<ImportProjectInstance> mine;
  for (auto& row : rows) {
    // Selects gets the zero-based file position, so skipped records do not shift the later rows
    // between shards. Row must be at least 1, or the subtraction wraps around.
    if (shard->Selects(row.Row - 1)) mine.push_back(std::move(row));
  }
  return mine;
}

std::expected<Plan, NotStarted> LoadPlan(const Settings& settings, ClientMakers makers) {
  const conf::ImportSettings& config = settings.config;
  const RunOptions& options = settings.options;
  Plan plan{.settings = settings};
  // An unknown platform does nothing; the words are compared exactly ("GitLab" is none).
  auto platform = source::ParsePlatform(config.Source.Platform);
  if (!platform) return std::unexpected(NotStarted{});
  plan.platform = *platform;
  const bool hosted = source::HasAPI(plan.platform);
  if (hosted) {
    if (!checkImportFromGitlabConfigIsValid(config.Source, config.Target)) return std::unexpected(NotStarted{});
    auto client = makers.Source(plan.platform, config.Source.APIEndpoint, config.Source.AccessToken);
    if (!client) return std::unexpected(NotStarted{base::Fatal{client.error().text()}});
    plan.source = std::move(*client);
  } else if (!checkImportFromLocalConfigIsValid(config.Source, config.Target)) {
    return std::unexpected(NotStarted{});
  }
  auto excluded = base::RefPatterns::Parse(config.RefsExclude);
  if (!excluded) {
    console::FailedPrintln(Sprintf("配置文件中 import.refs.exclude 无效：%s", excluded.error().text()));
    return std::unexpected(NotStarted{});
  }
  plan.excluded = std::move(*excluded);
  plan.pelmar = MakePelmarClient(config.Target, makers);
  if (!plan.pelmar) return std::unexpected(NotStarted{});
  auto rows = getImportProjectsInstanceFromFile(config.ProjectListPath);
  if (!rows) {
    console::FailedPrintln("初始化导入项目失败");
    return std::unexpected(NotStarted{});
  }
  // A shard that selects no row leaves an empty list, which is still a valid plan.
  plan.rows = ShardRows(std::move(*rows), options.Shard);
  plan.targetAuth = selectAuthBox(config.Target.Username, config.Target.Password, config.Target.LocalSSHKeyPath);
  // Tests for local rather than `hosted`: a platform without an API that is not local still needs
  // credentials to fetch.
  if (plan.platform != source::Platform::kLocal) {
    plan.sourceAuth = selectAuthBox(config.Source.Username, config.Source.Password, config.Source.LocalSSHKeyPath);
  }
  // A faulty map does not stop the loading; callers judge the stored verdict. Without an API the
  // check keeps its default, Ok with no rows.
  if (hosted) plan.userMap = checkUserMap(config.UserMapPath);
  // A supplied reader wins over the checked map. It is copied, not moved, because plan.makers must
  // still hold it afterwards.
  if (makers.UserMap) {
    plan.readUserMap = makers.UserMap;
  } else if (plan.userMap.verdict == UserMapCheck::Verdict::Ok) {
    // The map that was checked, so a file edited during the run cannot end it halfway.
    plan.readUserMap = [rows = plan.userMap.rows](const std::string&) -> Result<csv::Rows> { return rows; };
  } else {
    // Read again for each member job; a file that opens and then cannot be read or parsed ends
    // the command after the task that met it.
    plan.readUserMap = [fatal = plan.fatal](const std::string& path) -> Result<csv::Rows> {
      UserMapCheck check = checkUserMap(path);
      // Decided by `parsed`, not by the verdict, so a map that is wrong only in its width still
      // returns its rows here.
      if (check.parsed) return check.rows;
      // The slot is captured as a shared pointer, so this reader and the plan reach the same one
      // even after the plan is moved.
      if (EndsTheCommand(check)) fatal->Set(base::Fatal{check.error.text()});
      return std::unexpected(check.error);
    };
  }
  plan.journal = options.Journal.empty() ? migration::DefaultJournalPath(config.WorkDir)
                                         : std::filesystem::path(options.Journal);
  plan.inheritedMembers = options.InheritedMembers;
  // Moved last, since the steps above still use `makers`.
  plan.makers = std::move(makers);
  return plan;
}

}  // namespace pelmar::run
