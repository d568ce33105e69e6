#include "migration/run.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "base/interrupt.h"
#include "base/path.h"
#include "gitlab/client.h"
#include "base/text.h"
#include "conf/check.h"
#include "console/message.h"
#include "console/progress.h"
#include "migration/journal.h"
#include "migration/jobs/jobs.h"
#include "migration/jobs/member/member.h"
#include "migration/jobs/project/project.h"
#include "migration/jobs/protect_branch/protect_branch.h"
#include "migration/jobs/webhook/webhook.h"
#include "migration/shard.h"
#include "taskfile/csv.h"
#include "transfer/lfs.h"

namespace pelmar::run {

namespace {

using base::Sprintf;
using migration::repository::AuthBox;

// The system's reason for errno in lower case, as in "open x: no such file or directory".
std::string SystemText(int err) {
  std::string text = std::generic_category().message(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Reads a whole file, or the system's reason why it cannot be read.
Result<std::string> ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Fail(Sprintf("open %s: %s", path, SystemText(errno)));
  }
  std::string data;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (failed) return Fail(Sprintf("read %s: %s", path, SystemText(read_errno)));
  return data;
}

// Where a row's fetch may write and later clean up: strictly inside the configured working
// directory, so a target path like "../x", "/etc" or "." can never reach anything outside it.
Result<std::string> TaskWorkDir(const std::string& workDir, const std::string& target) {
  auto joined = base::JoinInside(workDir, target);
  if (!joined) {
    return Fail(Sprintf("目标仓库路径 [%s] 不在工作目录 [%s] 之内，拒绝在该路径下创建或清理工作目录", target,
                        workDir.empty() ? std::string(".") : workDir));
  }
  return joined->string();
}

// The repository job's refusal of its working directory, handed to the creation job so that a
// refused row fails before its target repository is made (and so leaves nothing behind).
Err WorkDirRefusal(const migration::Job& repositoryJob) {
  if (auto* job = dynamic_cast<const migration::repository::Gitlab2pelmar*>(&repositoryJob)) return job->WorkDirError;
  if (auto* job = dynamic_cast<const migration::repository::Common2Pelmar*>(&repositoryJob)) return job->WorkDirError;
  return std::nullopt;
}

// git's live progress, for every git client the repository job makes, goes to `progress`. (A
// bridge: the task context is to hand the session down instead.)
void ShowGitProgress(migration::Job& repositoryJob, const std::function<void(std::string_view)>& progress) {
  auto wrap = [&progress](migration::repository::GitClientFactory& factory) {
    factory = [make = factory, progress](const std::string& workDir, const std::string& sshKeyPath,
                                         const std::string& username, const std::string& password) {
      auto client = make(workDir, sshKeyPath, username, password);
      if (client) client->IO.progress = progress;
      return client;
    };
  };
  if (auto* job = dynamic_cast<migration::repository::Gitlab2pelmar*>(&repositoryJob)) wrap(job->NewGitClient);
  if (auto* job = dynamic_cast<migration::repository::Common2Pelmar*>(&repositoryJob)) wrap(job->NewGitClient);
  if (auto* job = dynamic_cast<migration::repository::Local2pelmar*>(&repositoryJob)) wrap(job->NewGitClient);
}

void PrintSummary(size_t total, const std::vector<std::string>& failed) {
  std::vector<std::string> shown;
  shown.reserve(failed.size());
  // A failed task is named by its source, which for a generic git host is a URL.
  for (const auto& name : failed) shown.push_back(migration::jobs::RedactURL(name));
  std::string line = Sprintf("迁移结束，总任务数：%d, 失败数：%d，失败任务：%s", total, failed.size(),
                             base::GoList(shown));
  if (failed.empty()) {
    message::SuccessPrintln(line);
  } else {
    message::WarningPrintln(line);
  }
}

std::shared_ptr<target::API> MakePelmarClient() {
  const auto& config = conf::Config;
  auto client =
      Makers().Pelmar(config.GetTargetAccessKey(), config.GetTargetSecretKey(), config.GetTargetApiEndpoint());
  if (!client) {
    message::FailedPrintln(Sprintf("初始化 pelmar cli 失败，错误原因 : %s", client.error().text()));
    return nullptr;
  }
  return *client;
}

std::optional<std::vector<ImportProjectInstance>> LoadRows() {
  auto rows = getImportProjectsInstanceFromFile(conf::Config.GetProjectListPath());
  if (!rows) {
    message::FailedPrintln("初始化导入项目失败");
    return rows;
  }
  return ShardRows(std::move(*rows));
}

// Without git-lfs, a source that keeps large files in LFS would arrive as pointer files only: such
// a task stops before its target repository exists. With git-lfs installed nothing is looked at
// here (the repository job carries the objects), and a look that fails leaves the verdict to it.
Err LFSGuard(const std::string& platform, const std::string& source, const gitlab::ProjectItem* project) {
  if (lfs::Available()) return std::nullopt;
  // GitLab's own count settles it without a look at the data (and catches objects whose
  // attributes are gone); without the count, the branches and tags are looked at.
  if (project != nullptr && project->LFSObjectsSize.value_or(0) > 0) return Error(lfs::MissingProgramText());
  const auto& config = conf::Config;
  Result<bool> uses = false;
  if (platform == "local") {
    uses = lfs::UsesLFS(source);
  } else {
    auto box = selectAuthBox(config.GetSourceUsername(), config.GetSourcePassword(), config.GetSourceLocalSSHKeyPath());
    if (!box) return std::nullopt;
    std::string url = source;
    if (project != nullptr) url = box->Type == "ssh" ? project->SSHURLToRepo : project->HTTPURLToRepo;
    uses = lfs::RemoteUsesLFS(url, {box->SSHKeyPath, box->Username, box->Password});
  }
  if (uses && *uses) return Error(lfs::MissingProgramText());
  return std::nullopt;
}

// The record of every row the current run handled, in project-list order.
std::vector<migration::TaskRecord>& RunRecords() {
  static std::vector<migration::TaskRecord> records;
  return records;
}

// One row's task, and its repository job (whose rollback covers the target once it found it).
struct BuiltTask {
  migration::Task task;
  std::shared_ptr<migration::Job> repositoryJob;
};
// Builds a row's task; none (after the failure lines) ends the whole run without a summary.
using TaskBuilder = std::function<std::optional<BuiltTask>(const ImportProjectInstance&)>;

// What --resume may skip; none when the journal cannot be read.
std::optional<migration::JournalContents> ReadJournalForResume(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    message::WarningPrintln(Sprintf("未找到运行日志 %s，将执行全部任务", path.string()));
    return std::nullopt;
  }
  auto contents = migration::ReadJournal(path);
  if (!contents) {
    message::WarningPrintln(Sprintf("读取运行日志 %s 失败，将执行全部任务，错误原因：%s", path.string(),
                                    contents.error().text()));
    return std::nullopt;
  }
  for (size_t line : contents->bad_lines) {
    message::WarningPrintln(Sprintf("运行日志 %s 第 %d 行不完整或无法解析，已忽略", path.string(), line));
  }
  return std::move(*contents);
}

// A repository that an earlier run of this task created and did not finish (killed, interrupted
// twice, or its rollback refused) stands at the target path. The journal knows its id, so exactly
// that repository goes, and the task starts over on a free path; anything else at the path is
// left alone and the creation fails as it would have.
void RemoveLeftBehind(target::API& client, const std::string& path, int64_t id) {
  const std::string& org = conf::Config.GetTargetOrgID();
  target::QuietScope quiet;
  auto found = client.FindProject(path, org);
  if (!found || found->ID != id) return;
  message::InfoPrintln(Sprintf("运行日志记录目标仓库 [%s] 由上次未完成的任务创建，先删除再重新迁移", path));
  if (Err err = client.RemoveProject(std::to_string(id), org)) {
    message::FailedPrintln(Sprintf("删除上次未完成的任务创建的Pelmar仓库 %s/%d 失败，错误原因：%s", org, id,
                                   err->text()));
  }
}

// What one row came to.
struct RowOutcome {
  migration::TaskRecord record;
  std::optional<std::string> failure;  // the failed task's text for the summary
  bool built = true;                   // false: the task could not even be built; the run ends
};

// Runs the rows of a run, one task after the other or --jobs tasks at once: --resume skips, the
// journal, the record of every row handled, the stop request, and the summary.
class RowRunner {
 public:
  RowRunner(const std::vector<ImportProjectInstance>& rows, target::API& pelmarCli, const TaskBuilder& build)
      : rows_(rows), pelmar_(pelmarCli), build_(build), journalPath_(JournalPath()) {}

  void Run() {
    if (Options().Resume) done_ = ReadJournalForResume(journalPath_);
    if (auto opened = migration::Journal::Open(journalPath_)) {
      journal_.emplace(std::move(*opened));
    } else {
      message::WarningPrintln(Sprintf("无法打开运行日志 %s，本次运行不记录日志，错误原因：%s", journalPath_.string(),
                                      opened.error().text()));
    }
    const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(1, Options().Jobs)), rows_.size());
    std::vector<std::optional<RowOutcome>> outcomes(rows_.size());
    bool built = true;
    if (workers <= 1) {
      for (size_t i = 0; i < rows_.size() && !base::Interrupted() && built; ++i) {
        outcomes[i] = RunRow(i);
        built = outcomes[i]->built;
      }
    } else {
      built = RunParallel(workers, outcomes);
    }

    std::vector<migration::TaskRecord>& records = RunRecords();
    std::vector<std::string> failed;
    size_t handled = 0;
    // In project-list order, whatever order the tasks ended in.
    for (auto& outcome : outcomes) {
      if (!outcome || !outcome->built) continue;
      ++handled;
      if (outcome->failure) failed.push_back(*outcome->failure);
      records.push_back(std::move(outcome->record));
    }
    // A task that could not be built ends the run without a summary (its lines said why).
    if (built) PrintSummary(handled, failed);
  }

 private:
  // Tasks on `workers` threads. Each task's lines are held and printed whole when it ends; a
  // status block on standard error shows the running ones when that is a terminal. False when a
  // task could not be built (the run ends without a summary, as with one task at a time).
  bool RunParallel(size_t workers, std::vector<std::optional<RowOutcome>>& outcomes) {
    const bool draw = !Options().NoProgress && ::isatty(STDERR_FILENO) == 1;
    progress::Board board(rows_.size(), draw);
    std::atomic<size_t> next{0};
    std::atomic<bool> unbuilt{false};
    auto work = [&] {
      while (!base::Interrupted() && !unbuilt) {
        const size_t i = next++;
        if (i >= rows_.size()) return;
        const auto& row = rows_[i];
        const size_t slot = board.Start(Sprintf("[%s]", row.Target));
        std::string held;
        RowOutcome outcome;
        {
          message::CaptureScope capture(&held);
          progress::SlotScope here(&board, slot);
          // git's progress goes to the block, or nowhere: several at once would garble the screen.
          auto progress = draw ? std::function<void(std::string_view)>(
                                     [&board, slot](std::string_view bytes) { board.Git(slot, bytes); })
                               : std::function<void(std::string_view)>([](std::string_view) {});
          outcome = RunRow(i, progress);
        }
        board.Finish(slot, outcome.failure.has_value());
        board.Print(held);
        if (!outcome.built) unbuilt = true;
        outcomes[i] = std::move(outcome);
      }
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < workers; ++t) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    return !unbuilt;
  }

  void WriteJournal(const migration::TaskRecord& record) {
    std::lock_guard guard(journalLock_);
    if (!journal_) return;
    if (Err err = journal_->Append(record)) {
      message::WarningPrintln(Sprintf("写入运行日志 %s 失败，本次运行不再记录日志，错误原因：%s",
                                      journalPath_.string(), err->text()));
      journal_.reset();
    }
  }

  // `progress`: where git's live progress goes; empty: standard error.
  RowOutcome RunRow(size_t i, const std::function<void(std::string_view)>& progress = {}) {
    const auto& row = rows_[i];
    RowOutcome outcome;
    migration::TaskRecord& record = outcome.record;
    record.row = row.Row != 0 ? row.Row : i + 1;
    record.source = row.Source;
    record.target = row.Target;
    if (done_ && migration::RecordedAsSucceeded(*done_, row.Source, row.Target)) {
      message::InfoPrintln(Sprintf("运行日志记录该任务已成功，跳过 [ %s -> %s ]", base::RedactURL(row.Source),
                                   row.Target));
      record.result = "skipped";
      return outcome;
    }
    if (done_) {
      if (auto id = migration::LeftBehind(*done_, row.Source, row.Target)) RemoveLeftBehind(pelmar_, row.Target, *id);
    }
    // The repositories this task looks up are remembered for its own later jobs only.
    target::TaskScope lookups;
    auto built = build_(row);
    if (!built) {
      outcome.built = false;
      return outcome;
    }
    if (progress && built->repositoryJob) ShowGitProgress(*built->repositoryJob, progress);
    Err failure;
    {
      // Written down the moment the target repository exists, so that a run killed before the
      // task ends still leaves word of it for --resume.
      auto created = [&](const migration::TaskRecord& now) {
        migration::TaskRecord line = now;
        line.result = "running";
        WriteJournal(line);
      };
      migration::RecordScope scope(&record, created);
      failure = built->task.Run();
      // Interrupted where the repository job's rollback does not reach (before it found the new
      // repository, or after it succeeded): the repository this task created goes all the same,
      // so that the row can simply run again.
      if (base::Interrupted() && record.created && !record.rolled_back && built->repositoryJob &&
          !migration::repository::RollbackRan(*built->repositoryJob)) {
        migration::repository::tryRemoveRepositoryByPath(pelmar_, row.Target, conf::Config.GetTargetOrgID());
      }
    }
    if (failure) outcome.failure = failure->text();
    WriteJournal(record);
    return outcome;
  }

  const std::vector<ImportProjectInstance>& rows_;
  target::API& pelmar_;
  const TaskBuilder& build_;
  const std::filesystem::path journalPath_;
  std::optional<migration::JournalContents> done_;
  std::mutex journalLock_;
  std::optional<migration::Journal> journal_;
};

void RunRows(const std::vector<ImportProjectInstance>& rows, target::API& pelmarCli, const TaskBuilder& build) {
  RowRunner(rows, pelmarCli, build).Run();
}

// The line number that a parse error of the task-file reader names (the last "line N").
int LineOfParseError(const std::string& text) {
  static const std::regex kLine("line ([0-9]+)");
  int line = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
    line = std::stoi((*it)[1].str());
  }
  return line;
}

// The line on which the first record starts: empty lines before it are skipped by the reader.
int FirstRecordLine(const std::string& data) {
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

}  // namespace

namespace {
RunEndHook& EndHook() {
  static RunEndHook hook;
  return hook;
}
}  // namespace

void SetRunEndHook(RunEndHook hook) { EndHook() = std::move(hook); }

RunOptions& Options() {
  static RunOptions options;
  return options;
}

// This machine's share of the rows: all of them unless --shard K/N splits the list.
std::vector<ImportProjectInstance> ShardRows(std::vector<ImportProjectInstance> rows) {
  const std::string& text = conf::Command.GetImportShard();
  if (text.empty()) return rows;
  auto shard = migration::ParseShard(text);
  if (!shard) return rows;  // refused on the command line already
  std::vector<ImportProjectInstance> mine;
  for (auto& row : rows) {
    if (shard->Selects(row.Row - 1)) mine.push_back(std::move(row));
  }
  return mine;
}

Result<int> ParseJobs(const std::string& text) {
  int jobs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  if (ec != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > kMaxJobs) {
    return Fail(Sprintf("invalid argument \"%s\" for \"--jobs\" flag: want a whole number from 1 to %d", text,
                        kMaxJobs));
  }
  return jobs;
}

std::filesystem::path JournalPath() {
  if (!Options().Journal.empty()) return Options().Journal;
  return migration::DefaultJournalPath(conf::Config.GetWorkDir());
}

UserMapCheck checkUserMap(const std::string& path) {
  UserMapCheck check;
  auto data = ReadFile(path);
  if (!data) {
    check.verdict = UserMapCheck::Verdict::Unreadable;
    return check;
  }
  auto malformed = [&](int line, const std::string& why) {
    message::FailedPrintln(Sprintf("成员映射文件 [%s] 第 %d 行格式错误，导入未开始，请修正后重试，错误原因：%s", path,
                                   line, why));
    check.verdict = UserMapCheck::Verdict::Malformed;
    return check;
  };
  auto rows = csv::Parse(*data);
  if (!rows) return malformed(LineOfParseError(rows.error().text()), rows.error().text());
  // The reader gives every row the width of the first: a wrong width is the first row's.
  if (!rows->empty() && rows->front().size() != 2) {
    return malformed(FirstRecordLine(*data),
                     Sprintf("应为 2 列（用户名,目标用户ID），实际为 %d 列", rows->front().size()));
  }
  check.rows = std::move(*rows);
  return check;
}

void NotifyRunEnd(const std::vector<migration::TaskRecord>& records) {
  if (EndHook()) EndHook()(records);
}

ClientMakers DefaultMakers() {
  ClientMakers makers;
  makers.Gitlab = [](const std::string& baseURL, const std::string& token) -> std::shared_ptr<gitlab::API> {
    return gitlab::NewGitlabClient(baseURL, token);
  };
  makers.Pelmar = [](const std::string& accessKey, const std::string& secretKey, const std::string& endpoint) {
    const auto& config = conf::Config;
    return target::NewPelmarWithLimits(accessKey, secretKey, endpoint,
                                       {.connect_timeout = std::chrono::seconds(config.GetTargetConnectTimeout()),
                                        .stall_timeout = std::chrono::seconds(config.GetTargetStallTimeout()),
                                        .remember = true});
  };
  makers.Git = migration::repository::DefaultGitClientFactory();
  return makers;
}

ClientMakers& Makers() {
  static ClientMakers makers = DefaultMakers();
  return makers;
}

bool checkConfigIsValid(const conf::Remote& remote, const std::vector<std::string>& fields) {
  for (const auto& field : fields) {
    if (!check::StringFieldIsNotEmpty(field, remote)) {
      message::FailedPrintln(Sprintf("配置文件中缺少 %s 字段", field));
      return false;
    }
  }
  return true;
}

bool checkImportFromGitlabConfigIsValid(const conf::Remote& source, const conf::Remote& target) {
  return checkConfigIsValid(source, {"Platform", "APIEndpoint", "AccessToken", "Host"}) &&
         checkConfigIsValid(target, {"Platform", "APIEndpoint", "Host", "AccessKey", "SecretKey", "OrgID"});
}

bool checkImportFromLocalConfigIsValid(const conf::Remote& source, const conf::Remote& target) {
  return checkConfigIsValid(source, {"Platform"}) &&
         checkConfigIsValid(target, {"Platform", "APIEndpoint", "Host", "AccessKey", "SecretKey", "OrgID"});
}

std::shared_ptr<AuthBox> selectAuthBox(const std::string& username, const std::string& password,
                                       const std::string& sshKeyPath) {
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

std::shared_ptr<migration::Job> selectRepositoryJobByPlatform(const std::string& platform,
                                                              std::shared_ptr<gitlab::API> gitlabCli,
                                                              std::shared_ptr<target::API> pelmarCli,
                                                              const std::string& workDir, const std::string& source,
                                                              const std::string& target) {
  namespace repository = migration::repository;
  const auto& config = conf::Config;
  auto targetAuth = selectAuthBox(config.GetTargetUsername(), config.GetTargetPassword(),
                                  config.GetTargetLocalSSHKeyPath());
  if (!targetAuth) {
    message::FailedPrintln("请检查配置文件，目标仓库的认证方式必须设置");
    return nullptr;
  }
  if (platform == "local") {
    auto job = repository::NewLocal2PelmarJob(pelmarCli, config.GetTargetOrgID(), source, targetAuth);
    job->NewGitClient = Makers().Git;
    return job;
  }
  if (platform != "common" && platform != "gitlab") return nullptr;

  auto sourceAuth = selectAuthBox(config.GetSourceUsername(), config.GetSourcePassword(),
                                  config.GetSourceLocalSSHKeyPath());
  if (!sourceAuth) {
    message::FailedPrintln("请检查配置文件，源仓库的认证方式必须设置");
    return nullptr;
  }
  auto taskDir = TaskWorkDir(workDir, target);
  const std::string dir = taskDir ? *taskDir : std::string();
  if (platform == "common") {
    auto job = repository::NewCommon2PelmarJob(pelmarCli, config.GetTargetOrgID(), dir, sourceAuth, targetAuth);
    job->NewGitClient = Makers().Git;
    job->WorkRoot = workDir.empty() ? "." : workDir;
    if (!taskDir) job->WorkDirError = taskDir.error();
    return job;
  }
  auto job = repository::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(), dir, sourceAuth,
                                             targetAuth);
  job->NewGitClient = Makers().Git;
  job->WorkRoot = workDir.empty() ? "." : workDir;
  if (!taskDir) job->WorkDirError = taskDir.error();
  return job;
}

std::optional<std::vector<ImportProjectInstance>> getImportProjectsInstanceFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    message::FailedPrintln(Sprintf("打开仓库列表文件 [%s] 失败，错误原因 : %s\n", path, data.error().text()));
    return std::nullopt;
  }
  auto records = csv::Parse(*data);
  if (!records) {
    message::FailedPrintln(Sprintf("解析仓库列表文件 [%s] 失败，错误原因 : %s\n", path, records.error().text()));
    return std::nullopt;
  }
  std::vector<ImportProjectInstance> rows;
  for (size_t at = 0; at < records->size(); ++at) {
    const auto& record = (*records)[at];
    if (record.size() < 2) {
      message::FailedPrintln(Sprintf("读取到不合法的行内容 %s", base::GoList(record)));
      continue;
    }
    ImportProjectInstance row{record[0], record[1], "", at + 1};
    if (record.size() == 3) row.VisibilityLevel = record[2];
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

void ImportFromGitlab() {
  const auto& config = conf::Config;
  if (!checkImportFromGitlabConfigIsValid(config.Import.Source, config.Import.Target)) return;
  auto gitlabCli = Makers().Gitlab(config.GetSourceApiEndpoint(), config.GetSourceAccessToken());
  auto pelmarCli = MakePelmarClient();
  if (!pelmarCli) return;
  auto rows = LoadRows();
  if (!rows) return;
  // Checked before anything is created at the target: a broken row stops the run here, not in
  // the middle of it.
  UserMapCheck userMap = checkUserMap(config.GetUserMapPath());
  if (userMap.verdict == UserMapCheck::Verdict::Malformed) return;

  RunRows(*rows, *pelmarCli, [&](const ImportProjectInstance& row) -> std::optional<BuiltTask> {
    auto task = migration::NewTask(row.Source, row.Target);

    auto projectJob = migration::project::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(),
                                                              row.VisibilityLevel);
    projectJob->TargetHoldsRefs = migration::project::NewTargetRefsProbe(Makers().Git, selectAuthBox(
        config.GetTargetUsername(), config.GetTargetPassword(), config.GetTargetLocalSSHKeyPath()));
    projectJob->SetLevel(1);
    task.RegisterJob(projectJob, "project");

    auto repositoryJob = selectRepositoryJobByPlatform("gitlab", gitlabCli, pelmarCli, config.GetWorkDir(),
                                                       row.Source, row.Target);
    if (!repositoryJob) {
      message::FailedPrintln(Sprintf("初始化仓库任务失败 %s", config.GetSourcePlatform()));
      return std::nullopt;
    }
    repositoryJob->SetLevel(1);
    task.RegisterJob(repositoryJob, "repository");
    projectJob->Refusal = WorkDirRefusal(*repositoryJob);
    projectJob->BeforeCreate = [source = row.Source](const gitlab::ProjectItem& project) {
      return LFSGuard("gitlab", source, &project);
    };

    auto webhookJob = migration::webhook::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID());
    webhookJob->SetLevel(0);
    task.RegisterJob(webhookJob, "webhook");

    auto branchJob = migration::protect_branch::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID());
    branchJob->SetLevel(0);
    task.RegisterJob(branchJob, "protect_branch");

    auto memberJob = migration::member::NewGitlab2PelmarJob(gitlabCli, pelmarCli, config.GetTargetOrgID(),
                                                            config.GetUserMapPath());
    if (Makers().UserMap) {
      memberJob->ReadUserMap = Makers().UserMap;
    } else if (userMap.verdict == UserMapCheck::Verdict::Ok) {
      // The map that was checked, so a file edited during the run cannot end it halfway.
      memberJob->ReadUserMap = [rows = userMap.rows](const std::string&) -> Result<csv::Rows> { return rows; };
    }
    memberJob->SetLevel(0);
    task.RegisterJob(memberJob, "member");
    return BuiltTask{std::move(task), repositoryJob};
  });
}

void ImportFromCommon() {
  const auto& config = conf::Config;
  if (!checkImportFromLocalConfigIsValid(config.Import.Source, config.Import.Target)) return;
  auto pelmarCli = MakePelmarClient();
  if (!pelmarCli) return;
  auto rows = LoadRows();
  if (!rows) return;

  RunRows(*rows, *pelmarCli, [&](const ImportProjectInstance& row) -> std::optional<BuiltTask> {
    auto task = migration::NewTask(row.Source, row.Target);

    auto projectJob =
        migration::project::NewLocal2PelmarJob(pelmarCli, config.GetTargetOrgID(), row.VisibilityLevel);
    projectJob->TargetHoldsRefs = migration::project::NewTargetRefsProbe(Makers().Git, selectAuthBox(
        config.GetTargetUsername(), config.GetTargetPassword(), config.GetTargetLocalSSHKeyPath()));
    projectJob->SetLevel(1);
    task.RegisterJob(projectJob, "project");

    auto repositoryJob = selectRepositoryJobByPlatform(config.GetSourcePlatform(), nullptr, pelmarCli,
                                                       config.GetWorkDir(), row.Source, row.Target);
    if (!repositoryJob) {
      message::FailedPrintln(Sprintf("初始化仓库任务失败 %s", config.GetSourcePlatform()));
      return std::nullopt;
    }
    repositoryJob->SetLevel(1);
    task.RegisterJob(repositoryJob, "repository");
    projectJob->Refusal = WorkDirRefusal(*repositoryJob);
    projectJob->BeforeCreate = [platform = config.GetSourcePlatform(), source = row.Source] {
      return LFSGuard(platform, source, nullptr);
    };
    return BuiltTask{std::move(task), repositoryJob};
  });
}

void Run() {
  RunRecords().clear();
  const std::string& platform = conf::Config.GetSourcePlatform();
  if (platform == "gitlab") {
    ImportFromGitlab();
  } else if (platform == "common" || platform == "local") {
    ImportFromCommon();
  }
  // Once per run, whichever way it ended (a run stopped before its first task has no records).
  NotifyRunEnd(RunRecords());
  RunRecords().clear();
}

}  // namespace pelmar::run
