#include "transfer/lfs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "http/http.h"
#include "base/base64.h"
#include "transfer/git_client.h"
#include "transfer/process.h"

namespace pelmar::lfs {

namespace fs = std::filesystem;
using base::Sprintf;
using nlohmann::json;

namespace {

constexpr const char* kMedia = "application/vnd.git-lfs+json";
constexpr size_t kBatchSize = 100;  // objects per batch request, as git-lfs itself sends them
constexpr size_t kShownMissing = 5;
constexpr size_t kTreesPerGrep = 200;

// Answers git-lfs's credential requests for the one host it is meant for; a request for any other
// host (a storage server an answer points at) gets nothing, so the secret never travels there.
constexpr const char* kCredentialHelper =
    "!f() { test \"$1\" = get || exit 0; h=; "
    "while IFS= read -r l; do case \"$l\" in host=*) h=\"${l#host=}\";; esac; done; "
    "test \"$h\" = \"$PELMAR_LFS_HOST\" || exit 0; "
    "printf 'username=%s\\npassword=%s\\n' \"$PELMAR_GIT_USERNAME\" \"$PELMAR_GIT_PASSWORD\"; }; f";

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The git directory of a repository in dir: dir/.git, or dir itself when bare.
std::optional<std::string> GitDirOf(const std::string& dir) {
  std::error_code ec;
  fs::path path = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  auto looks_like_one = [&ec](const fs::path& dir) {
    return fs::is_regular_file(dir / "HEAD", ec) && fs::is_directory(dir / "objects", ec);
  };
  if (looks_like_one(path / ".git")) return (path / ".git").string();
  if (looks_like_one(path)) return path.string();
  return std::nullopt;
}

using remote::Scrub;

// git-lfs's last words without its progress lines; only the final state of "\r" updates.
std::string ErrorText(const transfer::ProcessResult& result, const char* program) {
  constexpr size_t kMaxLines = 6;
  std::vector<std::string> lines;
  for (const auto& raw : base::Split(result.err, '\n')) {
    std::string line = raw;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("Downloading LFS objects:") || line.starts_with("Uploading LFS objects:") ||
        line.starts_with("fetch:")) {
      continue;
    }
    lines.push_back(line);
  }
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  if (text.empty()) text = std::string(program) + " " + result.Describe();
  return text;
}

// The configuration entries git reads from GIT_CONFIG_COUNT / _KEY_n / _VALUE_n.
using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> Lookup(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

ConfigPairs ReadConfig(const std::vector<std::string>& env) {
  ConfigPairs pairs;
  size_t count = std::stoul(Lookup(env, "GIT_CONFIG_COUNT").value_or("0"));
  for (size_t i = 0; i < count; ++i) {
    pairs.emplace_back(Lookup(env, "GIT_CONFIG_KEY_" + std::to_string(i)).value_or(""),
                       Lookup(env, "GIT_CONFIG_VALUE_" + std::to_string(i)).value_or(""));
  }
  return pairs;
}

void WriteConfig(std::vector<std::string>& env, const ConfigPairs& pairs) {
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("GIT_CONFIG_KEY_") ||
                                                            entry.starts_with("GIT_CONFIG_VALUE_"); });
  transfer::SetEnv(env, "GIT_CONFIG_COUNT", std::to_string(pairs.size()));
  for (size_t i = 0; i < pairs.size(); ++i) {
    transfer::SetEnv(env, "GIT_CONFIG_KEY_" + std::to_string(i), pairs[i].first);
    transfer::SetEnv(env, "GIT_CONFIG_VALUE_" + std::to_string(i), pairs[i].second);
  }
}

// "scheme://host[:port]" of an HTTP(S) URL.
std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t slash = url.find('/', scheme + 3);
  return url.substr(0, slash);
}

// Runs git and git-lfs for one repository and one side's credentials.
class Runner {
 public:
  // auth: nullptr for local work without the network.
  Err Prepare(const remote::GitAuth* auth, const std::string& gitDir) {
    auth_ = auth;
    git_dir_ = gitDir;
    auto env = remote::MakeGitEnv(auth);
    if (!env) return env.error();
    env_ = std::move(*env);
    if (!gitDir.empty()) transfer::SetEnv(env_.vars, "GIT_DIR", gitDir);
    if (auth == nullptr) return std::nullopt;

    ConfigPairs config = ReadConfig(env_.vars);
    // git's own choices are scoped to the one host here: git-lfs may be sent on to other
    // servers for the object data, and neither the header nor the password may follow it there.
    std::erase_if(config, [](const auto& pair) {
      std::string key = Lower(pair.first);
      return key == "http.extraheader" || key == "credential.helper";
    });
    config.emplace_back("credential.helper", "");
    const bool http = auth->kind != remote::GitAuth::Kind::SSHKey;
    if (http) {
      const std::string endpoint = EndpointOf(auth->url);
      // Given here, the endpoint outranks a .lfsconfig in the repository's content, which could
      // otherwise point our credentials at a server of its choosing.
      config.emplace_back("lfs.url", endpoint);
      config.emplace_back("lfs." + endpoint + ".locksverify", "false");
      if (auth->kind == remote::GitAuth::Kind::Token) {
        config.emplace_back("http." + OriginOf(auth->url) + "/.extraHeader", "Authorization: Bearer " + auth->secret);
      } else {
        // Known up front, so git-lfs has no reason to note it in the repository's configuration.
        config.emplace_back("lfs." + endpoint + ".access", "basic");
        config.emplace_back("credential.helper", kCredentialHelper);
        std::string origin = OriginOf(auth->url);
        transfer::SetEnv(env_.vars, "PELMAR_LFS_HOST", origin.substr(origin.find("://") + 3));
      }
    } else if (auto path = Lookup(env_.vars, "PELMAR_GIT_SSH_CONFIG")) {
      // git-lfs starts ssh without a shell, so the configuration's path is spelled out.
      if (path->find('\'') != std::string::npos) return Error("the path " + *path + " cannot be handed to ssh");
      transfer::SetEnv(env_.vars, "GIT_SSH_COMMAND", "ssh -F '" + *path + "'");
    }
    WriteConfig(env_.vars, config);
    return std::nullopt;
  }

  enum class Show { Quiet, Progress };

  Result<transfer::ProcessResult> Run(std::vector<std::string> argv, Show show = Show::Quiet) {
    transfer::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.env = env_.vars;
    if (!git_dir_.empty()) spec.cwd = git_dir_;
    spec.out = transfer::Output::Capture;
    spec.err = (show == Show::Progress && StderrIsTerminal()) ? transfer::Output::Tee : transfer::Output::Capture;
    auto result = transfer::Run(spec);
    if (result && auth_ != nullptr) {
      result->out = Scrub(std::move(result->out), auth_->secret);
      result->err = Scrub(std::move(result->err), auth_->secret);
    }
    return result;
  }

 private:
  const remote::GitAuth* auth_ = nullptr;
  std::string git_dir_;
  remote::GitEnv env_;
};

// A private temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  Err Create() {
    std::string base = base::GetEnv("TMPDIR").value_or("/tmp");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/pelmar-lfs-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return Error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = buffer.data();
    return std::nullopt;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<bool> UsesLFSIn(Runner& git) {
  // The root tree of every branch and tag tip: tags are peeled to their commits; a tag of a tree
  // is that tree; tags of blobs have none.
  auto refs = git.Run({"git", "for-each-ref",
                       "--format=%(objecttype) %(objectname) %(tree) %(*objecttype) %(*objectname) %(*tree)",
                       "refs/heads/", "refs/tags/"});
  if (!refs) return std::unexpected(refs.error());
  if (!refs->ok()) return Fail(ErrorText(*refs, "git"));
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& line : base::Split(refs->out, '\n')) {
    auto f = base::Split(line, ' ');
    if (f.size() != 6) continue;
    std::string tree;
    if (f[0] == "commit") tree = f[2];
    if (f[0] == "tree") tree = f[1];
    if (f[0] == "tag" && f[3] == "commit") tree = f[5];
    if (f[0] == "tag" && f[3] == "tree") tree = f[4];
    if (!tree.empty() && seen.insert(tree).second) unique.push_back(tree);
  }
  for (size_t at = 0; at < unique.size(); at += kTreesPerGrep) {
    std::vector<std::string> argv = {"git", "grep", "-q", "-F", "-e", "filter=lfs"};
    size_t end = std::min(unique.size(), at + kTreesPerGrep);
    argv.insert(argv.end(), unique.begin() + static_cast<std::ptrdiff_t>(at),
                unique.begin() + static_cast<std::ptrdiff_t>(end));
    argv.insert(argv.end(), {"--", ".gitattributes", ":(glob)**/.gitattributes"});
    auto found = git.Run(argv);
    if (!found) return std::unexpected(found.error());
    if (found->exit_code == 0) return true;
    if (found->exit_code != 1) return Fail(ErrorText(*found, "git"));
  }
  return false;
}

// Where git-lfs keeps an object inside a repository.
fs::path ObjectPath(const std::string& gitDir, const std::string& oid) {
  return fs::path(gitDir) / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

bool Stored(const std::string& gitDir, const Object& object) {
  std::error_code ec;
  auto size = fs::file_size(ObjectPath(gitDir, object.oid), ec);
  return !ec && static_cast<int64_t>(size) == object.size;
}

// Which of `objects` an HTTP(S) remote's batch API says it holds.
Result<std::vector<Object>> HeldAtRemote(const remote::GitAuth& auth, const std::vector<Object>& objects) {
  std::string authorization = auth.kind == remote::GitAuth::Kind::Token
                                  ? "Bearer " + auth.secret
                                  : "Basic " + base::Base64(auth.username + ":" + auth.secret);
  const std::string url = EndpointOf(auth.url) + "/objects/batch";
  std::vector<Object> held;
  for (size_t at = 0; at < objects.size(); at += kBatchSize) {
    std::vector<Object> asked(objects.begin() + static_cast<std::ptrdiff_t>(at),
                              objects.begin() + static_cast<std::ptrdiff_t>(std::min(objects.size(), at + kBatchSize)));
    json list = json::array();
    for (const auto& object : asked) list.push_back({{"oid", object.oid}, {"size", object.size}});
    json body = {{"operation", "download"}, {"transfers", {"basic"}}, {"objects", list}};
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Accept", kMedia}, {"Content-Type", kMedia}, {"Authorization", authorization}};
    request.body = body.dump();
    request.connect_timeout = std::chrono::seconds(30);
    request.stall_timeout = std::chrono::seconds(120);
    auto response = http::Do(request);
    if (!response) return Fail("LFS batch " + base::RedactURL(url) + ": " + response.error().text());
    if (response->status != 200) {
      return Fail(Sprintf("LFS batch %s: HTTP %d", base::RedactURL(url), response->status));
    }
    auto answer = ParseBatchAnswer(response->body, asked);
    if (!answer) return std::unexpected(answer.error());
    held.insert(held.end(), answer->begin(), answer->end());
  }
  return held;
}

// The number and size of `objects` at the remote. SSH remotes are not asked: git-lfs reaches them
// through a program on the server, and their successful push stands for them.
Result<Tally> CountAtRemote(const remote::GitAuth& auth, const std::vector<Object>& objects) {
  if (auth.kind == remote::GitAuth::Kind::SSHKey) return Count(objects);
  auto held = HeldAtRemote(auth, objects);
  if (!held) return std::unexpected(held.error());
  return Count(*held);
}

// Of the objects that did not arrive, those the source itself lacks. A download that failed for
// another reason (refused credentials, a dropped connection) is not reported as lost data: when
// the source's batch API cannot be asked, or holds them all, the answer is empty.
std::vector<Object> AbsentAtSource(const remote::GitAuth* auth, const std::vector<Object>& notArrived) {
  if (auth == nullptr || auth->kind == remote::GitAuth::Kind::SSHKey) return notArrived;
  auto held = HeldAtRemote(*auth, notArrived);
  if (!held) return {};
  std::set<std::string> there;
  for (const auto& object : *held) there.insert(object.oid);
  std::vector<Object> absent;
  for (const auto& object : notArrived) {
    if (!there.contains(object.oid)) absent.push_back(object);
  }
  return absent;
}

std::string ShortList(const std::vector<Object>& objects) {
  std::string text;
  for (size_t i = 0; i < objects.size() && i < kShownMissing; ++i) text += (i ? ", " : "") + objects[i].oid;
  return text;
}

// git-lfs notes its format version in the configuration of any repository it works in. A local
// source is the user's own repository: a note that was not there before goes again afterwards.
class ConfigNoteUndo {
 public:
  explicit ConfigNoteUndo(Runner& git) : git_(git) {
    auto had = git_.Run({"git", "config", "--local", "--get", kKey});
    armed_ = had && had->exit_code == 1;
  }
  ConfigNoteUndo(const ConfigNoteUndo&) = delete;
  ConfigNoteUndo& operator=(const ConfigNoteUndo&) = delete;
  ~ConfigNoteUndo() {
    if (!armed_) return;
    (void)git_.Run({"git", "config", "--local", "--unset", kKey});
    auto rest = git_.Run({"git", "config", "--local", "--get-regexp", "^lfs\\."});
    if (rest && rest->exit_code == 1) (void)git_.Run({"git", "config", "--local", "--remove-section", "lfs"});
  }

 private:
  static constexpr const char* kKey = "lfs.repositoryformatversion";
  Runner& git_;
  bool armed_ = false;
};

}  // namespace

Tally Count(const std::vector<Object>& objects) {
  Tally tally;
  std::unordered_set<std::string> seen;
  for (const auto& object : objects) {
    if (!seen.insert(object.oid).second) continue;
    ++tally.objects;
    tally.bytes += object.size;
  }
  return tally;
}

bool Available() { return transfer::LookPath(kProgram).has_value(); }

std::string MissingProgramText() {
  return "源仓库使用了 Git LFS，但 PATH 中没有 git-lfs 程序，为避免丢失大文件，任务终止，请安装 git-lfs 后重试";
}

std::string EndpointOf(const std::string& repositoryURL) {
  std::string url = repositoryURL;
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url + (url.ends_with(".git") ? "" : ".git") + "/info/lfs";
}

Result<std::vector<Object>> ParseListing(const std::string& text) {
  try {
    json listing = json::parse(text);
    std::vector<Object> objects;
    std::unordered_set<std::string> seen;
    const json& files = listing.at("files");
    if (files.is_null()) return objects;
    for (const auto& file : files) {
      Object object{file.at("oid").get<std::string>(), file.at("size").get<int64_t>()};
      if (seen.insert(object.oid).second) objects.push_back(std::move(object));
    }
    return objects;
  } catch (const json::exception& e) {
    return Fail(std::string("git-lfs ls-files: ") + e.what());
  }
}

Result<std::vector<Object>> ParseBatchAnswer(const std::string& text, const std::vector<Object>& asked) {
  try {
    json answer = json::parse(text);
    std::set<std::pair<std::string, int64_t>> wanted;
    for (const auto& object : asked) wanted.emplace(object.oid, object.size);
    std::vector<Object> held;
    for (const auto& item : answer.at("objects")) {
      if (item.contains("error")) continue;
      Object object{item.at("oid").get<std::string>(), item.at("size").get<int64_t>()};
      if (wanted.erase({object.oid, object.size}) == 1) held.push_back(std::move(object));
    }
    return held;
  } catch (const json::exception& e) {
    return Fail(std::string("LFS batch answer: ") + e.what());
  }
}

Result<bool> UsesLFS(const std::string& repoDir) {
  auto gitDir = GitDirOf(repoDir);
  if (!gitDir) return Fail("repository does not exist");
  Runner git;
  if (auto err = git.Prepare(nullptr, *gitDir)) return std::unexpected(*err);
  return UsesLFSIn(git);
}

Result<bool> RemoteUsesLFS(const std::string& remoteURL, const Credentials& creds) {
  auto auth = remote::genAuthByRemoteURL(remoteURL, creds.username, creds.password, creds.sshKeyPath);
  if (!auth) return std::unexpected(auth.error());
  TempDir dir;
  if (auto err = dir.Create()) return std::unexpected(*err);
  Runner git;
  if (auto err = git.Prepare(&*auth, dir.path())) return std::unexpected(*err);
  auto made = git.Run({"git", "init", "--bare", "--quiet", dir.path()});
  if (!made) return std::unexpected(made.error());
  if (!made->ok()) return Fail(ErrorText(*made, "git"));
  auto fetched = git.Run({"git", "fetch", "--quiet", "--no-tags", "--depth=1", "--", auth->url,
                          "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"});
  if (!fetched) return std::unexpected(fetched.error());
  if (!fetched->ok()) return Fail(ErrorText(*fetched, "git"));
  return UsesLFSIn(git);
}

Result<Tally> CarryOver(const CarryOverSpec& spec) {
  // Failures without a line of their own (a program that cannot start, an unreadable listing).
  auto unprinted = [](const Error& err) -> Result<Tally> {
    message::FailedPrintln(Sprintf("迁移 LFS 对象失败，错误原因：%s", err.text()));
    return std::unexpected(err);
  };
  auto gitDir = GitDirOf(spec.repoDir);
  // Nothing arrived on disk (a transfer that keeps no repository there): nothing to carry.
  if (!gitDir) return Tally{};
  auto uses = UsesLFS(spec.repoDir);
  if (!uses) {
    message::FailedPrintln(Sprintf("检查仓库是否使用 Git LFS 失败，错误原因：%s", uses.error().text()));
    return std::unexpected(uses.error());
  }
  if (!*uses && !spec.sourceReportsLFS) return Tally{};
  if (!Available()) {
    message::FailedPrintln(MissingProgramText());
    return Fail(MissingProgramText());
  }

  Runner local;
  if (auto err = local.Prepare(nullptr, *gitDir)) return unprinted(*err);
  std::optional<ConfigNoteUndo> undo;
  if (spec.sourceURL.empty()) undo.emplace(local);
  auto listed = local.Run({kProgram, "ls-files", "--all", "--json"});
  if (!listed) return unprinted(listed.error());
  if (!listed->ok()) {
    Error err(ErrorText(*listed, kProgram));
    message::FailedPrintln(Sprintf("列出 LFS 对象失败，错误原因：%s", err.text()));
    return std::unexpected(err);
  }
  auto objects = ParseListing(listed->out);
  if (!objects) return unprinted(objects.error());
  // The host's count alone, with no pointer in any branch or tag: nothing reachable to carry.
  if (objects->empty() && !*uses) return Tally{};
  const Tally source = Count(*objects);
  message::InfoPrintln(Sprintf("检测到仓库使用 Git LFS，共 %d 个 LFS 对象（%d 字节），开始迁移", source.objects,
                               source.bytes));
  if (objects->empty()) return Tally{};

  // Objects the source lacks are counted from what arrived, not from git-lfs's words, so the
  // report stays exact whichever way the download failed.
  std::optional<Error> fetchError;
  std::optional<remote::GitAuth> sourceAuth;
  if (!spec.sourceURL.empty()) {
    auto auth = remote::genAuthByRemoteURL(spec.sourceURL, spec.source.username, spec.source.password,
                                           spec.source.sshKeyPath);
    if (!auth) return unprinted(auth.error());
    sourceAuth = *auth;
    Runner git;
    if (auto err = git.Prepare(&*sourceAuth, *gitDir)) return unprinted(*err);
    auto fetched = git.Run({kProgram, "fetch", "--all", remote::kFetchRemote}, Runner::Show::Progress);
    if (!fetched) return unprinted(fetched.error());
    if (!fetched->ok()) fetchError = Error(ErrorText(*fetched, kProgram));
  }
  std::vector<Object> missing;
  for (const auto& object : *objects) {
    if (!Stored(*gitDir, object)) missing.push_back(object);
  }
  const size_t notArrived = missing.size();
  if (!missing.empty() && sourceAuth) missing = AbsentAtSource(&*sourceAuth, missing);
  if (notArrived > 0 && missing.empty() && !fetchError) {
    fetchError = Error(Sprintf("%d objects did not arrive", notArrived));
  }
  if (!missing.empty()) {
    Error err(Sprintf("来源缺少 %d 个 LFS 对象，前 %d 个：%s", missing.size(), std::min(missing.size(), kShownMissing),
                      ShortList(missing)));
    message::FailedPrintln(err.text());
    return std::unexpected(err);
  }
  if (fetchError) {
    message::FailedPrintln(Sprintf("从来源拉取 LFS 对象失败，错误原因：%s", fetchError->text()));
    return std::unexpected(*fetchError);
  }

  auto targetAuth = remote::genAuthByRemoteURL(spec.targetURL, spec.target.username, spec.target.password,
                                               spec.target.sshKeyPath);
  if (!targetAuth) return unprinted(targetAuth.error());
  Runner git;
  if (auto err = git.Prepare(&*targetAuth, *gitDir)) return unprinted(*err);
  auto pushed = git.Run({kProgram, "push", "--all", targetAuth->url}, Runner::Show::Progress);
  if (!pushed) return unprinted(pushed.error());
  if (!pushed->ok()) {
    Error err(ErrorText(*pushed, kProgram));
    message::FailedPrintln(Sprintf("推送 LFS 对象到目标 %s 失败，错误原因：%s", targetAuth->display, err.text()));
    return std::unexpected(err);
  }

  auto target = CountAtRemote(*targetAuth, *objects);
  if (!target) {
    message::FailedPrintln(Sprintf("校验目标仓库的 LFS 对象失败，错误原因：%s", target.error().text()));
    return std::unexpected(target.error());
  }
  if (*target != source) {
    Error err(Sprintf("目标仓库的 LFS 对象与来源不一致：来源 %d 个（%d 字节），目标 %d 个（%d 字节）", source.objects,
                      source.bytes, target->objects, target->bytes));
    message::FailedPrintln(err.text());
    return std::unexpected(err);
  }
  message::SuccessPrintln(Sprintf("LFS 对象迁移完成并校验一致：%d 个（%d 字节）", target->objects, target->bytes));
  return *target;
}

}  // namespace pelmar::lfs
