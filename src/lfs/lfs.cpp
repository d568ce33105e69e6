/*
 * Carries the Git LFS objects of one repository from its source to its target and checks that they
 * arrived. CarryOver drives it in a fixed order: detect LFS in the tip trees, list the objects,
 * fetch them into the repository's own object store, compare the store with the listing, push,
 * then ask the target what it holds. The list read from git-lfs is the yardstick throughout, both
 * for what is missing on disk and for the final count. HeldAt asks a server's batch API and serves
 * two ends: telling lost objects from a failed download, and the check of the target.
 */
#include "lfs/lfs.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/base64.h"
#include "base/text.h"
#include "console/message.h"
#include "http/http.h"
#include "http/proxy.h"
#include "transfer/git_client.h"
#include "transfer/git_env.h"
#include "transfer/process.h"

namespace pelmar::lfs {

namespace fs = std::filesystem;
using base::Sprintf;
using nlohmann::json;
using transfer::GitRunner;
using Show = GitRunner::Show;

namespace {

constexpr const char* kMedia = "application/vnd.git-lfs+json";
constexpr size_t kBatchSize = 100;  // objects per batch request, as git-lfs itself sends them
constexpr size_t kShownMissing = 5;
// Bounds the argument list of one git grep: 450 distinct trees take three runs, of 200, 200 and
// 50.
constexpr size_t kTreesPerGrep = 200;

// git-lfs's last words without its progress lines; only the final state of "\r" updates.
std::string ErrorText(const transfer::ProcessResult& result, const char* program) {
  constexpr size_t kMaxLines = 6;
  std::vector<std::string> lines;
  for (const auto& raw : transfer::FinalLines(result.err)) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("Downloading LFS objects:") || line.starts_with("Uploading LFS objects:") ||
        line.starts_with("fetch:")) {
      continue;
    }
    lines.push_back(line);
  }
  // The tail is kept, since the cause tends to come last: of 9 lines the first 3 are erased and 6
  // stay.
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  // A program that failed without a usable line still gets a text, made of its name and the
  // result's description.
  if (text.empty()) text = std::string(program) + " " + result.Describe();
  return text;
}

// Gathers the distinct root trees of all tips, then searches them in batches and stops at the
// first match. A repository without branches or tags has no trees, so the loop does not run and
// the answer is false.
Result<bool> UsesLFSIn(const GitRunner& git) {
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
    // The format has five spaces, so a full line splits into six fields even when the last three
    // are empty, as they are for a branch; this counts on Split keeping empty fields. A blank line
    // has fewer and is skipped.
    if (f.size() != 6) continue;
    std::string tree;
    // Fields 0 to 2 describe the ref's own object and 3 to 5 what a tag points at. A commit's tree
    // is therefore f[2], a tagged commit's f[5], while a tagged tree is named by its own id in
    // f[4]. Other combinations leave `tree` empty.
    if (f[0] == "commit") tree = f[2];
    if (f[0] == "tree") tree = f[1];
    if (f[0] == "tag" && f[3] == "commit") tree = f[5];
    if (f[0] == "tag" && f[3] == "tree") tree = f[4];
    // Tips that share a root tree need one search between them; the set finds repeats and the
    // vector keeps the order of first sight.
    if (!tree.empty() && seen.insert(tree).second) unique.push_back(tree);
  }
  for (size_t at = 0; at < unique.size(); at += kTreesPerGrep) {
    // -q leaves the answer to the exit code alone, and -F takes the pattern as plain text.
    std::vector<std::string> argv = {"git", "grep", "-q", "-F", "-e", "filter=lfs"};
    size_t end = std::min(unique.size(), at + kTreesPerGrep);
    argv.insert(argv.end(), unique.begin() + static_cast<std::ptrdiff_t>(at),
                unique.begin() + static_cast<std::ptrdiff_t>(end));
    argv.insert(argv.end(), {"--", ".gitattributes", ":(glob)**/.gitattributes"});
    auto found = git.Run(argv);
    if (!found) return std::unexpected(found.error());
    if (found->exit_code == 0) return true;
    // git grep exits with 1 when nothing matches. Any other code but 0 is a failure and must not
    // pass for a repository without LFS.
    if (found->exit_code != 1) return Fail(ErrorText(*found, "git"));
  }
  return false;
}

// Where git-lfs keeps an object inside a repository.
fs::path ObjectPath(const std::string& gitDir, const std::string& oid) {
  // An id that begins with abcd lies under lfs/objects/ab/cd/, with the whole id as its file name.
  return fs::path(gitDir) / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

// Looks at the file's size and never at its content. An absent file sets `ec` instead of throwing,
// and a partly written one differs in size, so both count as not stored.
bool Stored(const std::string& gitDir, const Object& object) {
  std::error_code ec;
  auto size = fs::file_size(ObjectPath(gitDir, object.oid), ec);
  return !ec && static_cast<int64_t>(size) == object.size;
}

// Which of `objects` an HTTP(S) remote's batch API says it holds.
Result<std::vector<Object>> HeldAtRemote(const transfer::GitAuth& auth, const std::vector<Object>& objects,
                                         const transfer::Session& io) {
  // A token is sent as it is; a name and secret are joined by a colon and encoded, so "a:b"
  // becomes "YTpi". SSH keys do not get here, because both callers answer for them first.
  std::string authorization = auth.kind == transfer::GitAuth::Kind::Token
                                  ? "Bearer " + auth.secret
                                  : "Basic " + base::Base64(auth.username + ":" + auth.secret);
  return HeldAt(transfer::LFSEndpointOf(auth.url), authorization, objects, io);
}

// The number and size of `objects` at the remote. SSH remotes are not asked: git-lfs reaches them
// through a program on the server, and their successful push stands for them.
Result<Tally> CountAtRemote(const transfer::GitAuth& auth, const std::vector<Object>& objects,
                            const transfer::Session& io) {
  // The list itself is the answer here, so the comparison CarryOver makes afterwards holds by
  // construction.
  if (auth.kind == transfer::GitAuth::Kind::SSHKey) return Count(objects);
  auto held = HeldAtRemote(auth, objects, io);
  if (!held) return std::unexpected(held.error());
  return Count(*held);
}

// Of the objects that did not arrive, those the source itself lacks. A download that failed for
// another reason (refused credentials, a dropped connection) is not reported as lost data: when
// the source's batch API cannot be asked, or holds them all, the answer is empty.
std::vector<Object> AbsentAtSource(const transfer::GitAuth* auth, const std::vector<Object>& notArrived,
                                   const transfer::Session& io) {
  // Without an HTTP source there is no API to ask, so whatever did not arrive is taken as absent.
  if (auth == nullptr || auth->kind == transfer::GitAuth::Kind::SSHKey) return notArrived;
  auto held = HeldAtRemote(*auth, notArrived, io);
  if (!held) return {};
  std::set<std::string> there;
  // HeldAt matches id and size together, so an object the source holds in another size is not in
  // this set and counts as absent.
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
  // git config exits with 1 when the key is not set, and that alone arms the destructor. If the
  // question itself fails, nothing is removed later, since the note may have been there before.
  explicit ConfigNoteUndo(const GitRunner& git) : git_(git) {
    auto had = git_.Run({"git", "config", "--local", "--get", kKey});
    armed_ = had && had->exit_code == 1;
  }
  ConfigNoteUndo(const ConfigNoteUndo&) = delete;
  ConfigNoteUndo& operator=(const ConfigNoteUndo&) = delete;
  ~ConfigNoteUndo() {
    if (!armed_) return;
    (void)git_.Run({"git", "config", "--local", "--unset", kKey});
    // Removing the whole section would take the user's other lfs settings along, so it happens
    // only when the search finds none left, again told by exit code 1.
    auto rest = git_.Run({"git", "config", "--local", "--get-regexp", "^lfs\\."});
    if (rest && rest->exit_code == 1) (void)git_.Run({"git", "config", "--local", "--remove-section", "lfs"});
  }

 private:
  static constexpr const char* kKey = "lfs.repositoryformatversion";
  // Held by reference and used in the destructor, so the runner must outlive this object;
  // CarryOver declares its runner first for that reason.
  const GitRunner& git_;
  bool armed_ = false;
};

}  // namespace

Tally Count(const std::vector<Object>& objects) {
  Tally tally;
  std::unordered_set<std::string> seen;
  for (const auto& object : objects) {
    // A repeated id is skipped with its size: a of 10 bytes, b of 5 and a again give 2 objects and
    // 15 bytes.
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

Result<std::vector<Object>> ParseListing(const std::string& text) {
  try {
    json listing = json::parse(text);
    std::vector<Object> objects;
    std::unordered_set<std::string> seen;
    const json& files = listing.at("files");
    // A null "files" is an empty listing. A missing key is not: at() throws, and the catch below
    // turns that into a failure.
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
    // Id and size form one key, so an answer with the right id and another size does not count as
    // held.
    std::set<std::pair<std::string, int64_t>> wanted;
    for (const auto& object : asked) wanted.emplace(object.oid, object.size);
    std::vector<Object> held;
    for (const auto& item : answer.at("objects")) {
      // Skipped before the size is read, so an entry that reports an error need not carry one.
      if (item.contains("error")) continue;
      Object object{item.at("oid").get<std::string>(), item.at("size").get<int64_t>()};
      // Erasing the pair on its first match means an item repeated in the answer counts once and
      // an item nobody asked for is dropped.
      if (wanted.erase({object.oid, object.size}) == 1) held.push_back(std::move(object));
    }
    return held;
  } catch (const json::exception& e) {
    return Fail(std::string("LFS batch answer: ") + e.what());
  }
}

Result<bool> UsesLFS(const std::string& repoDir, const transfer::Session& io) {
  auto gitDir = transfer::GitDirOf(repoDir);
  if (!gitDir) return Fail("repository does not exist");
  GitRunner git(nullptr, *gitDir, io);
  // Prepare comes before the first Run, as with the other runners here, and its failure ends the
  // question.
  if (auto err = git.Prepare()) return std::unexpected(*err);
  return UsesLFSIn(git);
}

Result<bool> RemoteUsesLFS(const std::string& remoteURL, const Credentials& creds, const transfer::Session& io) {
  auto auth = transfer::genAuthByRemoteURL(remoteURL, creds.username, creds.password, creds.sshKeyPath, io);
  if (!auth) return std::unexpected(auth.error());
  transfer::SecretDir dir;
  if (auto err = dir.Create("pelmar-lfs")) return std::unexpected(*err);
  GitRunner git(&*auth, dir.path(), io);
  if (auto err = git.Prepare()) return std::unexpected(*err);
  // The runner is bound to the directory before a repository exists in it; this command makes one
  // for the fetch to fill.
  auto made = git.Run({"git", "init", "--bare", "--quiet", dir.path()});
  if (!made) return std::unexpected(made.error());
  if (!made->ok()) return Fail(ErrorText(*made, "git"));
  // The refspecs store the tips under the same names that UsesLFSIn lists. One commit of depth is
  // enough, because only the tips' trees are searched, and "--" keeps the URL from being read as
  // an option.
  auto fetched = git.Run({"git", "fetch", "--quiet", "--no-tags", "--depth=1", "--", auth->url,
                          "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"});
  if (!fetched) return std::unexpected(fetched.error());
  if (!fetched->ok()) return Fail(ErrorText(*fetched, "git"));
  return UsesLFSIn(git);
}

// Each failing return has printed its line first, so a caller that prints the error again would
// show it twice. An empty tally means there was nothing to carry and is not a failure.
Result<Tally> CarryOver(const CarryOverSpec& spec) {
  // Failures without a line of their own (a program that cannot start, an unreadable listing).
  const console::Console& out = spec.io.out;
  auto unprinted = [&out](const Error& err) -> Result<Tally> {
    out.FailedPrintln(Sprintf("迁移 LFS 对象失败，错误原因：%s", err.text()));
    return std::unexpected(err);
  };
  auto gitDir = transfer::GitDirOf(spec.repoDir);
  // Nothing arrived on disk (a transfer that keeps no repository there): nothing to carry.
  if (!gitDir) return Tally{};
  auto uses = UsesLFS(spec.repoDir, spec.io);
  if (!uses) {
    out.FailedPrintln(Sprintf("检查仓库是否使用 Git LFS 失败，错误原因：%s", uses.error().text()));
    return std::unexpected(uses.error());
  }
  // The host's report keeps the work going even though no attribute was found; the listing below
  // then decides.
  if (!*uses && !spec.sourceReportsLFS) return Tally{};
  if (!Available()) {
    out.FailedPrintln(MissingProgramText());
    return Fail(MissingProgramText());
  }

  GitRunner local(nullptr, *gitDir, spec.io);
  if (auto err = local.Prepare()) return unprinted(*err);
  std::optional<ConfigNoteUndo> undo;
  // Made before the first git-lfs command, so that it sees the configuration untouched. Being a
  // local of this function, it undoes the note on each return below, failed or not.
  if (spec.sourceURL.empty()) undo.emplace(local);
  auto listed = local.Run({kProgram, "ls-files", "--all", "--json"});
  if (!listed) return unprinted(listed.error());
  if (!listed->ok()) {
    Error err(ErrorText(*listed, kProgram));
    out.FailedPrintln(Sprintf("列出 LFS 对象失败，错误原因：%s", err.text()));
    return std::unexpected(err);
  }
  auto objects = ParseListing(listed->out);
  if (!objects) return unprinted(objects.error());
  // The host's count alone, with no pointer in any branch or tag: nothing reachable to carry.
  if (objects->empty() && !*uses) return Tally{};
  const Tally source = Count(*objects);
  out.InfoPrintln(
      Sprintf("检测到仓库使用 Git LFS，共 %d 个 LFS 对象（%d 字节），开始迁移", source.objects, source.bytes));
  // The filter is named but no object is listed: the line above reports 0 objects and no transfer
  // is started.
  if (objects->empty()) return Tally{};

  // Objects the source lacks are counted from what arrived, not from git-lfs's words, so the
  // report stays exact whichever way the download failed.
  std::optional<Error> fetchError;
  // Declared outside the block because the runner is given its address and AbsentAtSource needs it
  // after the fetch.
  std::optional<transfer::GitAuth> sourceAuth;
  if (!spec.sourceURL.empty()) {
    auto auth = transfer::genAuthByRemoteURL(spec.sourceURL, spec.source.username, spec.source.password,
                                           spec.source.sshKeyPath, spec.io);
    if (!auth) return unprinted(auth.error());
    sourceAuth = *auth;
    GitRunner git(&*sourceAuth, *gitDir, spec.io);
    if (auto err = git.Prepare()) return unprinted(*err);
    auto fetched = git.Run({kProgram, "fetch", "--all", transfer::kFetchRemote}, Show::Progress);
    if (!fetched) return unprinted(fetched.error());
    // Kept rather than returned, so that the check of the disk below can first tell whether the
    // source lacks objects.
    if (!fetched->ok()) fetchError = Error(ErrorText(*fetched, kProgram));
  }
  std::vector<Object> missing;
  for (const auto& object : *objects) {
    // Runs for a local source too, where nothing was fetched and the store has to be complete
    // already.
    if (!Stored(*gitDir, object)) missing.push_back(object);
  }
  const size_t notArrived = missing.size();
  // From here `missing` means absent at the source, no longer just not on disk. For a local source
  // the two are the same.
  if (!missing.empty() && sourceAuth) missing = AbsentAtSource(&*sourceAuth, missing, spec.io);
  // git-lfs reported success, yet say 3 files are not on disk and the source did not prove to lack
  // them. Without an error made here the push would start with an incomplete store.
  if (notArrived > 0 && missing.empty() && !fetchError) {
    fetchError = Error(Sprintf("%d objects did not arrive", notArrived));
  }
  if (!missing.empty()) {
    Error err(Sprintf("来源缺少 %d 个 LFS 对象，前 %d 个：%s", missing.size(), std::min(missing.size(), kShownMissing),
                      ShortList(missing)));
    out.FailedPrintln(err.text());
    return std::unexpected(err);
  }
  // Comes after the check for missing objects, so lost data is named in preference to a general
  // failure. A failed fetch ends the run even if every object is on disk.
  if (fetchError) {
    out.FailedPrintln(Sprintf("从来源拉取 LFS 对象失败，错误原因：%s", fetchError->text()));
    return std::unexpected(*fetchError);
  }

  auto targetAuth = transfer::genAuthByRemoteURL(spec.targetURL, spec.target.username, spec.target.password,
                                               spec.target.sshKeyPath, spec.io);
  if (!targetAuth) return unprinted(targetAuth.error());
  GitRunner git(&*targetAuth, *gitDir, spec.io);
  if (auto err = git.Prepare()) return unprinted(*err);
  auto pushed = git.Run({kProgram, "push", "--all", targetAuth->url}, Show::Progress);
  if (!pushed) return unprinted(pushed.error());
  if (!pushed->ok()) {
    Error err(ErrorText(*pushed, kProgram));
    out.FailedPrintln(Sprintf("推送 LFS 对象到目标 %s 失败，错误原因：%s", targetAuth->display, err.text()));
    return std::unexpected(err);
  }

  // Asks about the listed objects alone, so others that the target already had do not disturb the
  // comparison.
  auto target = CountAtRemote(*targetAuth, *objects, spec.io);
  if (!target) {
    out.FailedPrintln(Sprintf("校验目标仓库的 LFS 对象失败，错误原因：%s", target.error().text()));
    return std::unexpected(target.error());
  }
  if (*target != source) {
    Error err(Sprintf("目标仓库的 LFS 对象与来源不一致：来源 %d 个（%d 字节），目标 %d 个（%d 字节）", source.objects,
                      source.bytes, target->objects, target->bytes));
    out.FailedPrintln(err.text());
    return std::unexpected(err);
  }
  out.SuccessPrintln(Sprintf("LFS 对象迁移完成并校验一致：%d 个（%d 字节）", target->objects, target->bytes));
  return *target;
}

// Asks in slices of kBatchSize: 250 objects make requests of 100, 100 and 50, and an empty list
// sends none. One failed request fails the whole call, so a partial list is never mistaken for the
// full answer.
Result<std::vector<Object>> HeldAt(const std::string& endpoint, const std::string& authorization,
                                   const std::vector<Object>& objects, const transfer::Session& io) {
  const std::string url = endpoint + "/objects/batch";
  std::vector<Object> held;
  for (size_t at = 0; at < objects.size(); at += kBatchSize) {
    std::vector<Object> asked(objects.begin() + static_cast<std::ptrdiff_t>(at),
                              objects.begin() + static_cast<std::ptrdiff_t>(std::min(objects.size(), at + kBatchSize)));
    json list = json::array();
    for (const auto& object : asked) list.push_back({{"oid", object.oid}, {"size", object.size}});
    // The question is put as for a download, so the answer names what the server could hand out;
    // no object is transferred here.
    json body = {{"operation", "download"}, {"transfers", {"basic"}}, {"objects", list}};
    http::Request request{.stop = io.stop};
    request.method = "POST";
    request.url = url;
    request.headers = {{"Accept", kMedia}, {"Content-Type", kMedia}, {"Authorization", authorization}};
    request.body = body.dump();
    // The same way out as git-lfs, which reads the same proxy variables.
    request.proxy = http::ProxyFor(url);
    request.connect_timeout = std::chrono::seconds(30);
    request.stall_timeout = std::chrono::seconds(120);
    request.stop = io.stop;
    request.out = io.out;
    auto response = http::Do(request);
    if (!response) {
      Error err("LFS batch " + base::RedactURL(url) + ": " + response.error().text());
      // The error is rebuilt to put the endpoint in front of its text, so its cause has to be
      // copied over.
      err.cause = response.error().cause;
      return std::unexpected(err);
    }
    if (response->status != 200) {
      return Fail(Sprintf("LFS batch %s: HTTP %d", base::RedactURL(url), response->status));
    }
    // Checked against this slice alone, not against the whole list.
    auto answer = ParseBatchAnswer(response->body, asked);
    if (!answer) return std::unexpected(answer.error());
    held.insert(held.end(), answer->begin(), answer->end());
  }
  return held;
}

}  // namespace pelmar::lfs
