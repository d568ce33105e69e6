// The pieces of the LFS carry-over that decide what is carried and what counts as arrived.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/stop.h"
#include "http/http.h"
#include "server.h"
#include "lfs/lfs.h"
#include "transfer/git_env.h"
#include "transfer/process.h"
#include "stop.h"

namespace {

using pelmar::lfs::Object;
using pelmar::lfs::Tally;
using pelmar::testing::TempDir;
namespace proc = pelmar::transfer;

const std::string kOidA(64, 'a');
const std::string kOidB(64, 'b');
const std::string kOidC(64, 'c');

TEST(LfsEndpoint, FollowsTheRepositoryURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/grp/repo.git", "https://h/grp/repo.git/info/lfs"},
      {"https://h/grp/repo", "https://h/grp/repo.git/info/lfs"},
      {"https://h/grp/repo/", "https://h/grp/repo.git/info/lfs"},
      {"http://127.0.0.1:8080/git/a/b.git/", "http://127.0.0.1:8080/git/a/b.git/info/lfs"},
  };
  for (const auto& [url, endpoint] : cases) EXPECT_EQ(pelmar::transfer::LFSEndpointOf(url), endpoint) << url;
}

TEST(LfsListing, EachObjectOnceInListingOrder) {
  // The same content under two names and in two commits is one object.
  std::string listing = R"({"files": [
    {"name": "x.bin", "size": 5, "oid": ")" + kOidB + R"(", "downloaded": false},
    {"name": "y.bin", "size": 7, "oid": ")" + kOidA + R"(", "downloaded": true},
    {"name": "z.bin", "size": 5, "oid": ")" + kOidB + R"(", "downloaded": false}]})";
  auto objects = pelmar::lfs::ParseListing(listing);
  ASSERT_TRUE(objects) << objects.error().text();
  // Order is that of first appearance, not of id: B leads because x.bin comes first, and z.bin
  // adds nothing.
  EXPECT_EQ(*objects, (std::vector<Object>{{kOidB, 5}, {kOidA, 7}}));
  // The total counts B's 5 bytes once: 5 + 7 = 12 for two objects.
  EXPECT_EQ(pelmar::lfs::Count(*objects), (Tally{2, 12}));

  // A null list means no LFS files and is a success; an entry lacking its size and oid fails the
  // whole listing instead of being skipped.
  auto none = pelmar::lfs::ParseListing(R"({"files": null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(pelmar::lfs::ParseListing("{\"files\": [{\"name\": \"x\"}]}"));
  EXPECT_FALSE(pelmar::lfs::ParseListing("not json"));
}

TEST(LfsBatchAnswer, OnlyHeldObjectsOfTheAskedSizeCount) {
  std::vector<Object> asked = {{kOidA, 10}, {kOidB, 20}, {kOidC, 30}};
  std::string answer = R"({"transfer": "basic", "objects": [
    {"oid": ")" + kOidA + R"(", "size": 10, "actions": {"download": {"href": "x"}}},
    {"oid": ")" + kOidB + R"(", "size": 20, "error": {"code": 404, "message": "Object does not exist"}},
    {"oid": ")" + kOidC + R"(", "size": 31, "actions": {"download": {"href": "x"}}},
    {"oid": ")" + kOidA + R"(", "size": 10, "actions": {"download": {"href": "x"}}},
    {"oid": ")" + std::string(64, 'd') + R"(", "size": 1, "actions": {"download": {"href": "x"}}}]})";
  auto held = pelmar::lfs::ParseBatchAnswer(answer, asked);
  ASSERT_TRUE(held) << held.error().text();
  // B is missing, C has another size, A is named twice, D was never asked for.
  EXPECT_EQ(*held, (std::vector<Object>{{kOidA, 10}}));
  // Valid JSON without an object list is an error, not an answer saying that nothing is held.
  EXPECT_FALSE(pelmar::lfs::ParseBatchAnswer(R"({"message": "no"})", asked));
}

// The batch check goes the way git-lfs goes: through the proxy the variables name, here the only
// one that knows the LFS host's name; it obeys the task's stop token.
TEST(LfsBatchCheck, GoesThroughTheProxyAndObeysTheStopToken) {
  using pelmar::testing::ScopedEnv;
  using pelmar::testing::SourceDir;
  using pelmar::testing::StandIn;
  StandIn probe({"python3", SourceDir() + "/tests/fakes/http_probe.py"});
  StandIn proxy({"python3", SourceDir() + "/tests/fakes/http_probe.py", "--proxy", "--map", "lfs.proxied.test"});
  ASSERT_TRUE(probe.ok() && proxy.ok());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("HTTP_PROXY", proxy_url);
  // Both spellings are cleared so that an exemption in the caller's environment cannot send the
  // request around the proxy.
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  ScopedEnv lower_no_proxy("no_proxy", std::nullopt);
  const std::string endpoint = "http://lfs.proxied.test:" + std::to_string(probe.port()) + "/echo";
  // Reads the proxy's own log. If that read fails the result is an empty array, which then fails
  // the size checks below.
  auto forwarded = [&] {
    pelmar::http::Request ask{.stop = pelmar::testing::ProcessToken()};
    ask.url = proxy_url + "/_log";
    auto answer = pelmar::http::Do(ask);
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json::array();
  };

  pelmar::base::StopSource source;
  std::string held_lines;
  pelmar::transfer::Session io{.out = pelmar::console::Console(&held_lines), .stop = source.Token()};
  auto asked = pelmar::lfs::HeldAt(endpoint, "Basic dTpw", {{kOidA, 10}}, io);
  // The echo is no batch answer, but it came back through the proxy.
  ASSERT_FALSE(asked);
  // The unusable answer must not look like a stop, since the cause is what tells the two failures
  // apart.
  EXPECT_EQ(asked.error().cause, pelmar::Cause::kNone);
  auto log = forwarded();
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["method"], "POST");
  // The logged target is the full URL, the form HTTP uses towards a proxy; a direct request would
  // carry only the path.
  EXPECT_EQ(log[0]["target"], endpoint + "/objects/batch");

  // The session took its token before this request, so the second call shows that a token already
  // handed out sees the stop.
  source.Request(2);
  auto stopped = pelmar::lfs::HeldAt(endpoint, "Basic dTpw", {{kOidA, 10}}, io);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().cause, pelmar::Cause::kStopped);
  EXPECT_EQ(forwarded().size(), 1u);  // nothing more was sent
}

// A throw-away repository built with plain git.
class Repo {
 public:
  Repo() : dir_(tmp_.path() + "/repo.git") { Git({"init", "--bare", "-q", dir_}); }
  const std::string& dir() const { return dir_; }

  // Returns the output without trailing newlines, so that an id can go straight into the next
  // command. A failure is recorded with EXPECT and gives "", because ASSERT cannot be used in a
  // function that returns a value.
  std::string Git(const std::vector<std::string>& args) {
    proc::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"git"};
    // Every command but init names the repository explicitly; init gets the path as its argument,
    // as nothing exists there yet.
    if (args[0] != "init") spec.argv.push_back("--git-dir=" + dir_);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // The inherited environment is kept, but user and system configuration are shut out and a
    // fixed identity is set, which commit-tree and annotated tags need.
    std::vector<std::string> env = proc::CurrentEnvironment();
    proc::SetEnv(env, "GIT_CONFIG_NOSYSTEM", "1");
    proc::SetEnv(env, "GIT_CONFIG_GLOBAL", "/dev/null");
    proc::SetEnv(env, "GIT_INDEX_FILE", Index());
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) proc::SetEnv(env, name, "t");
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) proc::SetEnv(env, name, "t@t");
    spec.env = env;
    spec.out = proc::Output::Capture;
    spec.err = proc::Output::Capture;
    auto result = proc::RunChecked(spec);
    EXPECT_TRUE(result) << result.error().text();
    if (!result) return "";
    std::string out = result->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A commit whose tree holds exactly `files` (path -> content); returns its id.
  std::string Commit(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      // Entries go straight into the index, so no work tree is needed; write-tree turns a path
      // such as a/b/.gitattributes into nested trees.
      Git({"update-index", "--add", "--cacheinfo", "100644," + HashObject(content) + "," + path});
    }
    std::string tree = Git({"write-tree"});
    // The next commit must start from an empty index. Otherwise its tree would also hold this
    // one's files, and a README-only commit made after an LFS one would still carry
    // .gitattributes.
    std::filesystem::remove(Index());
    // The commit has no parent and no ref; the caller has to attach it with update-ref or tag.
    return Git({"commit-tree", tree, "-m", "c"});
  }

 private:
  std::string Index() const { return tmp_.path() + "/index"; }

  std::string HashObject(const std::string& content) {
    std::string path = tmp_.path() + "/content";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    // -w stores the blob as well as naming it, since write-tree refuses entries whose objects are
    // absent.
    return Git({"hash-object", "-w", path});
  }

  // Must stay declared before dir_, which is initialised from its path.
  TempDir tmp_;
  std::string dir_;
};

TEST(LfsUse, AnyBranchOrTagTipWithTheFilterInItsAttributes) {
  const std::string lfs = "*.bin filter=lfs diff=lfs merge=lfs -text\n";
  const std::string other = "*.txt text eol=lf\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> branch;  // tip of refs/heads/main
    std::map<std::string, std::string> tag;     // tip of refs/tags/t, empty: no tag
    bool uses;
  };
  const std::vector<Case> cases = {
      {"no attributes", {{"README", "x"}}, {}, false},
      {"attributes without lfs", {{".gitattributes", other}}, {}, false},
      {"root attributes", {{".gitattributes", lfs}}, {}, true},
      {"nested attributes", {{"a/b/.gitattributes", lfs}}, {}, true},
      {"a file merely named like it", {{"notes.gitattributes", lfs}}, {}, false},
      {"only a tag reaches it", {{"README", "x"}}, {{".gitattributes", lfs}}, true},
  };
  for (const auto& c : cases) {
    // A fresh repository for each case, so that refs of an earlier one cannot influence the
    // answer.
    Repo repo;
    repo.Git({"update-ref", "refs/heads/main", repo.Commit(c.branch)});
    if (!c.tag.empty()) repo.Git({"update-ref", "refs/tags/t", repo.Commit(c.tag)});
    auto uses = pelmar::lfs::UsesLFS(repo.dir(), pelmar::testing::ProcessSession());
    ASSERT_TRUE(uses) << c.name << ": " << uses.error().text();
    EXPECT_EQ(*uses, c.uses) << c.name;
  }
}

TEST(LfsUse, TagsOfTreesCountAndTagsOfBlobsAreNoObstacle) {
  Repo repo;
  repo.Git({"update-ref", "refs/heads/main", repo.Commit({{"README", "x"}})});
  // No ref ever points at this commit; only its blob, and later its tree, get tagged.
  std::string lfsCommit = repo.Commit({{".gitattributes", "*.bin filter=lfs\n"}});
  std::string blob = repo.Git({"rev-parse", lfsCommit + ":.gitattributes"});
  repo.Git({"update-ref", "refs/tags/blob", blob});
  // The blob's text contains the filter line, yet a tag on it carries no file name, so it neither
  // counts nor causes an error.
  repo.Git({"tag", "-a", "-m", "annotated blob", "blob-annotated", blob});
  auto uses = pelmar::lfs::UsesLFS(repo.dir(), pelmar::testing::ProcessSession());
  ASSERT_TRUE(uses) << uses.error().text();
  EXPECT_FALSE(*uses);

  // The annotated tag leads to a tree, without a commit, that has .gitattributes at its root,
  // which is enough to turn the answer to true.
  repo.Git({"tag", "-a", "-m", "a tree", "tree-annotated", lfsCommit + "^{tree}"});
  uses = pelmar::lfs::UsesLFS(repo.dir(), pelmar::testing::ProcessSession());
  ASSERT_TRUE(uses) << uses.error().text();
  EXPECT_TRUE(*uses);
}

TEST(LfsUse, OnlyTheTipsCount) {
  Repo repo;
  std::string old = repo.Commit({{".gitattributes", "*.bin filter=lfs\n"}});
  std::string tree = repo.Git({"rev-parse", repo.Commit({{"README", "x"}}) + "^{tree}"});
  // The tip's tree holds only README while its parent still has the filter, so a search through
  // history would wrongly answer true.
  repo.Git({"update-ref", "refs/heads/main", repo.Git({"commit-tree", tree, "-p", old, "-m", "drop lfs"})});
  auto uses = pelmar::lfs::UsesLFS(repo.dir(), pelmar::testing::ProcessSession());
  ASSERT_TRUE(uses) << uses.error().text();
  EXPECT_FALSE(*uses);
}

TEST(LfsUse, EmptyRepositoryAndNoRepository) {
  Repo repo;
  auto uses = pelmar::lfs::UsesLFS(repo.dir(), pelmar::testing::ProcessSession());
  ASSERT_TRUE(uses) << uses.error().text();
  EXPECT_FALSE(*uses);
  TempDir empty;
  // Tests the result itself, not its value: a directory that is no repository is an error, whereas
  // a repository without refs answers false.
  EXPECT_FALSE(pelmar::lfs::UsesLFS(empty.path(), pelmar::testing::ProcessSession()));
}

}  // namespace
