#include "transfer/git_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "transfer/process.h"

namespace pelmar::transfer {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int code) { return std::strerror(code); }

// git's last words: its own error lines and those of the programs it ran (ssh, the helpers), without
// the server's lines and git's hints. Progress updates only show their final state.
std::string GitErrorText(const transfer::ProcessResult& result) {
  constexpr size_t kMaxLines = 6;
  std::vector<std::string> lines;
  for (const auto& line : FinalLines(result.err)) {
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty() || line.starts_with("remote:") || line.starts_with("hint:")) continue;
    lines.push_back(trimmed);
  }
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  if (text.empty()) text = "git " + result.Describe();
  return text;
}

bool IsPromptRefusal(const std::string& text) {
  return text.find("terminal prompts disabled") != std::string::npos &&
         (text.find("could not read Username") != std::string::npos ||
          text.find("could not read Password") != std::string::npos);
}

using Show = GitRunner::Show;
using Where = GitRunner::Where;

// Runs `git args...` in the runner's repository (Inside) or outside it (Outside: clone, ls-remote).
Result<transfer::ProcessResult> RunGit(const GitRunner& git, const std::vector<std::string>& args,
                                       Show show = Show::Quiet, Where where = Where::Inside) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return git.Run(std::move(argv), show, where);
}

// An error for a failed network command, with prompt refusals spelled out.
Error TransferError(const GitRunner& git, const transfer::ProcessResult& result) {
  std::string text = GitErrorText(result);
  if (IsPromptRefusal(text) && git.auth() != nullptr) {
    return Error(base::Sprintf("%s 认证失败：服务器拒绝了所给的用户名/密码或访问令牌", git.auth()->display));
  }
  return Error(text);
}

// Texts of git, curl and ssh (always in the C locale) that say the other side refused: retrying
// cannot help, so these win over any transient-looking line beside them.
constexpr std::string_view kFinalMarks[] = {
    "authentication failed",     "could not read username",  "could not read password",
    "terminal prompts disabled", "permission denied",        "host key verification failed",
    "not found",                 "does not appear to be a git repository",
    "[rejected]",                "[remote rejected]",        "hook declined",
};

// Texts that say the connection or the server failed on the way.
constexpr std::string_view kTransientMarks[] = {
    "connection reset",        "connection refused",       "couldn't connect to server",
    "failed to connect to",    "timed out",                "early eof",
    "the remote end hung up unexpectedly",                 "empty reply from server",
    "recv failure",            "send failure",             "broken pipe",
    "transfer closed with outstanding read data remaining", "unexpected disconnect",
    "connection closed by",
};

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The HTTP status named in a line as curl ("returned error: 503") or git ("RPC failed; HTTP 503")
// words it, or 0.
int NamedStatus(const std::string& lower) {
  for (std::string_view lead : {"returned error: ", "http "}) {
    for (size_t at = lower.find(lead); at != std::string::npos; at = lower.find(lead, at + 1)) {
      size_t code = at + lead.size();
      auto digit = [&lower](size_t i) {
        return i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]));
      };
      if (digit(code) && digit(code + 1) && digit(code + 2) && !digit(code + 3)) {
        return std::stoi(lower.substr(code, 3));
      }
    }
  }
  return 0;
}

// A server that is unwell (5xx), slow (408) or busy (429) may answer the next time; every other
// 4xx (credentials, permissions, a missing repository, a pack too large) answers the same again.
bool TransientStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// The line of git's output that shows the failure to be transient, or nullopt when it is final
// (or not understood, which is treated as final).
std::optional<std::string> TransientReason(const transfer::ProcessResult& result) {
  if (result.signal != 0) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& text : {result.err, result.out}) {
    for (const auto& line : FinalLines(text)) {
      std::string trimmed = base::TrimSpace(line);
      if (!trimmed.empty()) lines.push_back(trimmed);
    }
  }
  for (const auto& line : lines) {
    std::string lower = LowerText(line);
    for (auto mark : kFinalMarks) {
      if (lower.find(mark) != std::string::npos) return std::nullopt;
    }
    if (int status = NamedStatus(lower); status >= 400 && !TransientStatus(status)) return std::nullopt;
  }
  for (const auto& line : lines) {
    if (line.starts_with("remote:")) continue;
    std::string lower = LowerText(line);
    if (TransientStatus(NamedStatus(lower))) return line;
    for (auto mark : kTransientMarks) {
      if (lower.find(mark) != std::string::npos) return line;
    }
  }
  return std::nullopt;
}

std::string SecondsText(std::chrono::milliseconds pause) {
  return base::Sprintf("%g", static_cast<double>(pause.count()) / 1000.0);
}

// Runs a network command of git and runs it again, after the policy's pauses, while it fails for a
// transient reason. Each retry is announced with one line; `reset` runs before each retry. Nothing
// is tried again once the session's token says stop, and a pause ends early when it does.
Result<transfer::ProcessResult> RunWithRetries(const GitRunner& git, const std::vector<std::string>& args,
                                               Show show, Where where, const RetryPolicy& policy,
                                               std::string_view action, const std::string& display,
                                               const std::function<Err()>& reset = {}) {
  const transfer::Session& io = git.io();
  const int most = static_cast<int>(policy.pauses.size());
  for (int attempt = 0;; ++attempt) {
    auto result = RunGit(git, args, show, where);
    if (!result || result->ok() || attempt >= most || io.stop.ShouldStop()) return result;
    auto reason = TransientReason(*result);
    if (!reason) return result;
    auto pause = policy.pauses[static_cast<size_t>(attempt)];
    io.out.InfoPrintln(base::Sprintf("Git数据传输遇到暂时性故障，%s 秒后进行第 %d 次重试（最多 %d 次）：%s %s，原因：%s",
                                     SecondsText(pause), attempt + 1, most, std::string(action), display, *reason));
    if (!io.stop.SleepFor(pause)) return result;
    if (reset) {
      if (auto err = reset()) return std::unexpected(*err);
    }
  }
}

Err CheckKey(const std::string& key_path, const base::StopToken& stop) {
  {
    std::ifstream in(key_path, std::ios::binary);
    if (!in) return Error("open " + key_path + ": " + ErrnoText(errno));
    char c;
    if (!in.get(c)) return Error("ssh: no key found in " + key_path);
  }
  if (fs::is_directory(key_path)) return Error("read " + key_path + ": is a directory");
  transfer::ProcessSpec spec{.stop = stop};
  // An empty passphrase: a protected key fails here instead of prompting.
  spec.argv = {"ssh-keygen", "-y", "-P", "", "-f", key_path};
  std::vector<std::string> env = transfer::CurrentEnvironment();
  transfer::UnsetEnv(env, "SSH_ASKPASS");
  transfer::UnsetEnv(env, "SSH_AUTH_SOCK");
  transfer::UnsetEnv(env, "DISPLAY");
  spec.env = env;
  spec.out = transfer::Output::Capture;
  spec.err = transfer::Output::Capture;
  auto result = transfer::Run(spec);
  if (!result) return result.error();
  if (!result->ok()) {
    std::string text = base::TrimSpace(result->err);
    if (text.empty()) text = "ssh-keygen " + result->Describe();
    return Error(text);
  }
  return std::nullopt;
}

}  // namespace

GitClient NewGitClient(const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
                       const std::string& password, const transfer::Session& io) {
  GitClient client(io);
  client.WorkDir = workDir;
  client.SSHPublicKeyPath = sshKeyPath;
  client.Username = username;
  client.Password = password;
  return client;
}

Result<GitAuth> genAuthByRemoteURL(const std::string& remoteURL, const std::string& username,
                                   const std::string& password, const std::string& sshKeyPath,
                                   const transfer::Session& io) {
  std::string display = RedactURL(remoteURL);
  auto ep = ParseEndpoint(remoteURL);
  if (!ep) {
    io.out.FailedPrintln(base::Sprintf("[内部异常] Parse endpoint %s failed %s", display, ep.error().text()));
    return std::unexpected(ep.error());
  }
  GitAuth auth;
  auth.display = display;
  if (ep->protocol == "http" || ep->protocol == "https") {
    if (username.empty() && !password.empty()) {
      auth.kind = GitAuth::Kind::Token;
    } else if (!password.empty()) {
      auth.kind = GitAuth::Kind::Basic;
    } else {
      return Fail("http/https protocol given, but username/password or accessToken not found");
    }
    if (HasControl(username) || HasControl(password)) {
      return Fail("the user name or password for " + display + " holds a control character");
    }
    auth.username = username;
    auth.secret = password;
    // The address is handed on without its user information: credentials travel in the environment.
    std::string hostport = ep->host + (ep->port.empty() ? "" : ":" + ep->port);
    auth.url = ep->protocol + "://" + hostport + ep->path;
    return auth;
  }
  if (ep->protocol == "ssh") {
    if (sshKeyPath.empty()) {
      return Fail(base::Sprintf("%s 指定了SSH协议，但未找到SSH密钥对 %s 文件", display, sshKeyPath));
    }
    std::error_code ec;
    fs::path key = fs::absolute(sshKeyPath, ec);
    if (ec) key = sshKeyPath;
    if (auto err = CheckKey(key.string(), io.stop)) {
      io.out.FailedPrintln(base::Sprintf("[内部异常] 从 %s 解析SSH密钥对失败 %s", sshKeyPath, err->text()));
      return std::unexpected(*err);
    }
    auth.kind = GitAuth::Kind::SSHKey;
    auth.key_path = key.string();
    if (ep->scp_like) {
      auth.url = std::string(kSSHUser) + "@" + ep->host + ":" + ep->path;
    } else {
      auth.url = std::string("ssh://") + kSSHUser + "@" + ep->host + (ep->port.empty() ? "" : ":" + ep->port) +
                 ep->path;
    }
    return auth;
  }
  return Fail(base::Sprintf("使用了 %s 不支持的协议（仅支持通过SSH协议或HTTP协议）\n", display));
}

Err GitClient::Fetch(const std::string& remoteURL) {
  auto auth = genAuthByRemoteURL(remoteURL, Username, Password, SSHPublicKeyPath, IO);
  if (!auth) return auth.error();

  std::error_code ec;
  fs::path dir = fs::absolute(WorkDir, ec);
  if (ec) return Error("abs " + WorkDir + ": " + ec.message());
  if (fs::exists(dir, ec)) {
    if (GitDirOf(dir)) return Error("repository already exists");
    if (!fs::is_directory(dir, ec)) return Error("mkdir " + WorkDir + ": not a directory");
    // Never adopt a directory full of someone's files: the caller removes the working directory later.
    if (!fs::is_empty(dir, ec)) return Error("working directory " + WorkDir + " is not empty");
  }
  // What was there before (nothing today): a retry removes only what a failed attempt added.
  std::set<fs::path> before;
  for (const auto& entry : fs::directory_iterator(dir, ec)) before.insert(entry.path());
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) return Error("mkdir " + WorkDir + ": " + ec.message());

  GitRunner git(&*auth, dir.string(), IO);
  if (auto err = git.Prepare()) return err;

  IO.out.InfoPrintln(base::Sprintf(" -- Git数据传输 -- 克隆 %s 到 %s \n", auth->display, WorkDir));

  // A bare clone brings exactly the branches and tags under their own names; unlike init + fetch
  // it checks connectivity while indexing the pack, which saves a full walk of a large history.
  std::vector<std::string> clone = {"clone", "--bare", "--origin", kFetchRemote};
  clone.push_back(StderrIsTerminal() ? "--progress" : "--quiet");
  clone.insert(clone.end(), {"--", auth->url, dir.string()});
  auto clear = [&dir, &before, this]() -> Err {
    std::error_code ec;
    std::vector<fs::path> added;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (!before.contains(entry.path())) added.push_back(entry.path());
    }
    if (ec) return Error("read " + WorkDir + ": " + ec.message());
    for (const auto& path : added) {
      fs::remove_all(path, ec);
      if (ec) return Error("remove " + path.string() + ": " + ec.message());
    }
    return std::nullopt;
  };
  auto cloned = RunWithRetries(git, clone, Show::Progress, Where::Outside, Retry, "克隆", auth->display, clear);
  if (!cloned) return cloned.error();
  if (!cloned->ok()) return TransferError(git, *cloned);

  const std::string fetch_key = std::string("remote.") + kFetchRemote + ".fetch";
  for (const auto& args : std::vector<std::vector<std::string>>{{"config", "--replace-all", fetch_key, kTagsRefSpec},
                                                                {"config", "--add", fetch_key, kHeadsRefSpec}}) {
    auto set = RunGit(git, args);
    if (!set) return set.error();
    if (!set->ok()) return Error(GitErrorText(*set));
  }

  auto refs = RunGit(git, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/heads/", "refs/tags/"});
  if (!refs) return refs.error();
  if (!refs->ok()) return Error(GitErrorText(*refs));
  if (base::TrimSpace(refs->out).empty()) return Error("remote repository is empty");
  return std::nullopt;
}

namespace {

// What a command inside the repository in workDir against remoteURL needs first: the credentials
// for that address and the repository's git directory.
struct RemoteInRepository {
  GitAuth auth;
  std::string gitDir;
};

// The git directory of the repository in workDir.
Result<std::string> RepositoryIn(const std::string& workDir) {
  std::error_code ec;
  fs::path dir = fs::absolute(workDir, ec);
  if (ec) return Fail("abs " + workDir + ": " + ec.message());
  auto git_dir = GitDirOf(dir);
  if (!git_dir) return Fail("repository does not exist");
  return std::move(*git_dir);
}

Result<RemoteInRepository> OpenRemoteInRepository(const GitClient& client, const std::string& remoteURL) {
  auto auth = genAuthByRemoteURL(remoteURL, client.Username, client.Password, client.SSHPublicKeyPath, client.IO);
  if (!auth) return std::unexpected(auth.error());
  auto git_dir = RepositoryIn(client.WorkDir);
  if (!git_dir) return std::unexpected(git_dir.error());
  return RemoteInRepository{std::move(*auth), std::move(*git_dir)};
}

}  // namespace

Err GitClient::Push(const std::string& remoteURL) {
  auto opened = OpenRemoteInRepository(*this, remoteURL);
  if (!opened) return opened.error();
  const GitAuth* auth = &opened->auth;
  GitRunner git(auth, opened->gitDir, IO);
  if (auto err = git.Prepare()) return err;

  auto remotes = RunGit(git, {"remote"});
  if (!remotes) return remotes.error();
  if (!remotes->ok()) return Error(GitErrorText(*remotes));
  for (const auto& name : base::Split(remotes->out, '\n')) {
    if (name == kPushRemote) return Error("remote already exists");
  }
  auto added = RunGit(git, {"config", std::string("remote.") + kPushRemote + ".url", auth->url});
  if (!added) return added.error();
  if (!added->ok()) return Error(GitErrorText(*added));

  // Leaves the repository as it was on every way out from here.
  struct RemoveRemote {
    const GitRunner& git;
    // The remote has no fetch refspec, so no remote-tracking refs exist: dropping its section is enough.
    // A clean-up: it runs also after a first stop request, so a user's own repository is left as it was.
    ~RemoveRemote() {
      auto spec = git.Spec({"git", "config", "--remove-section", std::string("remote.") + kPushRemote});
      spec.stop = git.io().stop.ForCleanup();
      (void)git.RunSpec(spec);
    }
  } cleanup{git};

  std::vector<std::string> push = {"push", "--porcelain"};
  if (StderrIsTerminal()) push.push_back("--progress");
  push.insert(push.end(), {kPushRemote, kTagsRefSpec, kHeadsRefSpec});
  for (const auto& ref : ExcludedRefs) push.push_back("^" + ref);
  auto pushed = RunWithRetries(git, push, Show::Progress, Where::Inside, Retry, "推送到", auth->display);
  if (!pushed) return pushed.error();
  if (pushed->ok()) return std::nullopt;

  Error failure = TransferError(git, *pushed);
  std::string text = failure.text();
  // The refs the server or git refused, as --porcelain lists them ("!<TAB>src:dst<TAB>reason").
  for (const auto& line : base::Split(pushed->out, '\n')) {
    if (!line.starts_with("!\t")) continue;
    auto fields = base::Split(line, '\t');
    std::string ref = fields.size() > 1 ? fields[1] : "";
    if (auto colon = ref.find(':'); colon != std::string::npos) ref = ref.substr(colon + 1);
    text += "\n ! " + ref + (fields.size() > 2 ? " " + fields[2] : "");
  }
  std::string progress;
  for (const auto& line : FinalLines(pushed->err)) {
    if (line.starts_with("remote:")) {
      // git pads the server's lines with blanks to overwrite progress output.
      std::string text = line;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      progress += text + "\n";
    }
  }
  return Error(text + "\n详细原因如下:\n" + progress);
}

Err GitClient::FetchUpdate(const std::string& remoteURL) {
  auto opened = OpenRemoteInRepository(*this, remoteURL);
  if (!opened) return opened.error();
  const GitAuth* auth = &opened->auth;
  GitRunner git(auth, opened->gitDir, IO);
  if (auto err = git.Prepare()) return err;
  IO.out.InfoPrintln(base::Sprintf(" -- Git数据传输 -- 增量拉取 %s 到 %s \n", auth->display, WorkDir));
  // The address is given each time rather than read from the mirror's configuration, so a mirror
  // never decides where its updates come from.
  std::vector<std::string> fetch = {"fetch", "--prune", "--force", "--no-tags"};
  fetch.push_back(StderrIsTerminal() ? "--progress" : "--quiet");
  fetch.insert(fetch.end(), {"--", auth->url, std::string("+") + kHeadsRefSpec, std::string("+") + kTagsRefSpec});
  auto fetched = RunWithRetries(git, fetch, Show::Progress, Where::Inside, Retry, "增量拉取", auth->display);
  if (!fetched) return fetched.error();
  if (!fetched->ok()) return TransferError(git, *fetched);
  return std::nullopt;
}

namespace {

// git's answer when the server does not take atomic pushes.
bool AtomicUnsupported(const transfer::ProcessResult& result) {
  return result.err.find("does not support --atomic") != std::string::npos;
}

}  // namespace

Result<UpdatesPushed> GitClient::PushUpdates(const std::string& remoteURL, const std::vector<RefUpdate>& updates) {
  auto opened = OpenRemoteInRepository(*this, remoteURL);
  if (!opened) return std::unexpected(opened.error());
  const GitAuth* auth = &opened->auth;
  GitRunner git(auth, opened->gitDir, IO);
  if (auto err = git.Prepare()) return std::unexpected(*err);

  UpdatesPushed outcome;
  if (updates.empty()) return outcome;
  auto argsFor = [&](bool atomic) {
    std::vector<std::string> push = {"push", "--porcelain"};
    if (atomic) push.push_back("--atomic");
    if (StderrIsTerminal()) push.push_back("--progress");
    for (const auto& update : updates) push.push_back("--force-with-lease=" + update.name + ":" + update.expected);
    push.push_back("--");
    push.push_back(auth->url);
    for (const auto& update : updates) push.push_back(update.oid + ":" + update.name);
    return push;
  };
  auto pushed = RunWithRetries(git, argsFor(true), Show::Progress, Where::Inside, Retry, "推送到", auth->display);
  if (!pushed) return std::unexpected(pushed.error());
  if (!pushed->ok() && AtomicUnsupported(*pushed)) {
    outcome.atomic = false;
    IO.out.InfoPrintln(base::Sprintf("目标 %s 不支持原子推送，逐个更新分支和标签", auth->display));
    pushed = RunWithRetries(git, argsFor(false), Show::Progress, Where::Inside, Retry, "推送到", auth->display);
    if (!pushed) return std::unexpected(pushed.error());
  }
  // --porcelain: "<flag>\t<from>:<to>\t<summary>" per ref; "!" is a refusal.
  std::set<std::string> reported;
  for (const auto& line : base::Split(pushed->out, '\n')) {
    auto fields = base::Split(line, '\t');
    if (fields.size() < 2 || fields[0].size() != 1) continue;
    std::string ref = fields[1];
    if (auto colon = ref.rfind(':'); colon != std::string::npos) ref = ref.substr(colon + 1);
    reported.insert(ref);
    if (fields[0] == "!") {
      outcome.refused.push_back(ref + (fields.size() > 2 ? " " + fields[2] : ""));
    } else {
      outcome.applied.push_back(ref);
    }
  }
  if (!pushed->ok() && reported.empty()) return std::unexpected(TransferError(git, *pushed));
  return outcome;
}

int64_t ObjectBytes(const std::string& gitDir) {
  std::error_code ec;
  int64_t total = 0;
  fs::recursive_directory_iterator it(fs::path(gitDir) / "objects", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

namespace {

// "<oid> <TAB or blank> <refname>" lines, as ls-remote and for-each-ref print them.
std::vector<RemoteRef> ParseRefLines(const std::string& text) {
  std::vector<RemoteRef> refs;
  for (const auto& line : base::Split(text, '\n')) {
    size_t gap = line.find_first_of("\t ");
    if (gap == std::string::npos) continue;
    std::string name = base::TrimSpace(line.substr(gap + 1));
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) continue;
    if (name.ends_with("^{}")) continue;
    refs.push_back({name, line.substr(0, gap)});
  }
  std::sort(refs.begin(), refs.end(), [](const RemoteRef& a, const RemoteRef& b) { return a.name < b.name; });
  return refs;
}

}  // namespace

Result<std::vector<RemoteRef>> GitClient::ListRefs(const std::string& remoteURL) {
  auto auth = genAuthByRemoteURL(remoteURL, Username, Password, SSHPublicKeyPath, IO);
  if (!auth) return std::unexpected(auth.error());
  GitRunner git(&*auth, "", IO);
  if (auto err = git.Prepare()) return std::unexpected(*err);
  auto listed = RunWithRetries(git, {"ls-remote", "--refs", "--", auth->url, "refs/heads/*", "refs/tags/*"},
                               Show::Quiet, Where::Outside, Retry, "读取分支和标签", auth->display);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->ok()) return std::unexpected(TransferError(git, *listed));
  return ParseRefLines(listed->out);
}

Result<int64_t> GitClient::DiskUsage(const std::vector<std::string>& tips, const std::vector<std::string>& known) {
  if (tips.empty()) return 0;
  auto git_dir = RepositoryIn(WorkDir);
  if (!git_dir) return std::unexpected(git_dir.error());
  GitRunner git(nullptr, *git_dir, IO);
  if (auto err = git.Prepare()) return std::unexpected(*err);
  std::vector<std::string> args = {"rev-list", "--objects", "--disk-usage", "--ignore-missing"};
  args.insert(args.end(), tips.begin(), tips.end());
  if (!known.empty()) {
    args.push_back("--not");
    args.insert(args.end(), known.begin(), known.end());
  }
  auto listed = RunGit(git, args);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->ok()) return Fail(GitErrorText(*listed));
  auto bytes = base::ParseDigits(base::TrimSpace(listed->out));
  if (!bytes) return Fail("rev-list --disk-usage: " + base::TrimSpace(listed->out));
  return static_cast<int64_t>(*bytes);
}

Result<std::vector<RemoteRef>> GitClient::LocalRefs() {
  auto git_dir = RepositoryIn(WorkDir);
  if (!git_dir) return std::unexpected(git_dir.error());
  GitRunner git(nullptr, *git_dir, IO);
  if (auto err = git.Prepare()) return std::unexpected(*err);
  auto listed = RunGit(git, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/tags/"});
  if (!listed) return std::unexpected(listed.error());
  if (!listed->ok()) return Fail(GitErrorText(*listed));
  return ParseRefLines(listed->out);
}

}  // namespace pelmar::transfer
