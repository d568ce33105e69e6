// One git environment for git and git-lfs: the children of the git client and of the LFS
// carry-over get the same configuration for the same side (credentials scoped to the remote's
// host, lfs.url, proxy), and one rule finds a repository's git directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "server.h"
#include "transfer/git_client.h"
#include "transfer/git_env.h"
#include "lfs/lfs.h"
#include "transfer/process.h"
#include "stop.h"

namespace {

namespace fs = std::filesystem;
namespace proc = pelmar::transfer;
using pelmar::testing::ScopedEnv;
using pelmar::testing::TempDir;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// The test's own git, isolated from any configuration.
void Git(const std::vector<std::string>& args) {
  proc::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent",
                                      "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  spec.err = proc::Output::Capture;
  auto result = proc::Run(spec);
  ASSERT_TRUE(result && result->ok()) << "git " << args[0] << ": " << (result ? result->err : result.error().text());
}

// ---------------------------------------------------------------------------------------------

TEST(GitDir, OneRuleForEveryKindOfRepository) {
  TempDir tmp;
  const std::string& root = tmp.path();
  Git({"init", "--quiet", "--bare", root + "/linked.git"});
  struct Case {
    const char* name;
    // Prepares the directory `d` and returns the directory to look at (`d`, or another).
    std::function<std::string(const std::string&)> make;
    const char* found;  // "." the directory itself, ".git" its .git, "" none
  } cases[] = {
      {"bare repository", [](const std::string& d) { Git({"init", "--quiet", "--bare", d}); return d; }, "."},
      {"work tree with a .git directory", [](const std::string& d) { Git({"init", "--quiet", d}); return d; },
       ".git"},
      {".git directory holding a bare repository",
       [](const std::string& d) { Git({"init", "--quiet", "--bare", d + "/.git"}); return d; }, ".git"},
      {"empty .git directory", [](const std::string& d) { fs::create_directories(d + "/.git"); return d; }, ""},
      {".git directory without refs",
       [](const std::string& d) {
         Git({"init", "--quiet", d});
         fs::remove_all(d + "/.git/refs");
         return d;
       },
       ""},
      // Linked work trees and submodules: the rule does not follow the "gitdir:" link.
      {"work tree with a .git file",
       [&root](const std::string& d) { WriteFile(d + "/.git", "gitdir: " + root + "/linked.git\n"); return d; }, ""},
      {"HEAD and objects but no refs",
       [](const std::string& d) {
         WriteFile(d + "/HEAD", "ref: refs/heads/main\n");
         fs::create_directories(d + "/objects");
         return d;
       },
       ""},
      {"empty directory", [](const std::string& d) { fs::create_directories(d); return d; }, ""},
      {"no directory at all", [](const std::string& d) { return d; }, ""},
      {"a plain file", [](const std::string& d) { WriteFile(d, "x"); return d; }, ""},
      // Parent directories are never searched.
      {"inside a bare repository", [&root](const std::string&) { return root + "/linked.git/objects/info"; }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.make(root + "/case" + std::to_string(n++));
    auto found = pelmar::transfer::GitDirOf(dir);
    if (std::string(c.found).empty()) {
      EXPECT_FALSE(found) << *found;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::string(c.found) == "." ? dir : dir + "/" + c.found);
  }
  // A relative path gives an absolute one, naming the same directory.
  auto relative = pelmar::transfer::GitDirOf(fs::relative(root + "/linked.git"));
  ASSERT_TRUE(relative);
  EXPECT_TRUE(fs::path(*relative).is_absolute()) << *relative;
  EXPECT_TRUE(fs::equivalent(*relative, root + "/linked.git")) << *relative;
}

// ---------------------------------------------------------------------------------------------

using Env = std::map<std::string, std::string>;

// An `env -0` dump as NAME -> value.
Env ReadEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Env env;
  std::string all = text.str();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

// The configuration git reads from GIT_CONFIG_COUNT / _KEY_n / _VALUE_n, in order.
std::vector<std::pair<std::string, std::string>> ConfigOf(const Env& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto count = env.find("GIT_CONFIG_COUNT");
  if (count == env.end()) return pairs;
  for (int i = 0; i < std::stoi(count->second); ++i) {
    auto key = env.find("GIT_CONFIG_KEY_" + std::to_string(i));
    auto value = env.find("GIT_CONFIG_VALUE_" + std::to_string(i));
    pairs.emplace_back(key == env.end() ? "" : key->second, value == env.end() ? "" : value->second);
  }
  return pairs;
}

// The values of one configuration key (its name compared without regard to case, as git does for
// the section and the variable).
std::vector<std::string> Values(const Env& env, const std::string& key) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> values;
  for (const auto& [k, v] : ConfigOf(env)) {
    if (lower(k) == lower(key)) values.push_back(v);
  }
  return values;
}

// The environment of a run in the repository compared with one outside it: the same but for
// where it runs.
Env WithoutPlace(Env env) {
  for (const char* name : {"GIT_DIR", "PWD", "OLDPWD"}) env.erase(name);
  return env;
}

// git and git-lfs, run by the git client and by the LFS carry-over for the same side, get the same
// environment: the same credentials scoped to the same host, the same LFS endpoint, the same proxy.
// Stand-ins first on PATH write down what they were given and go no further.
TEST(GitEnv, GitAndGitLfsChildrenGetTheSameConfigurationForTheSameSide) {
  TempDir tmp;
  const std::string repo = tmp.path() + "/repo.git";
  const std::string log = tmp.path() + "/log";
  fs::create_directories(log);
  Git({"init", "--quiet", "--bare", repo});
  const std::string oid(64, 'a');
  const std::string real = *proc::LookPath("git");
  const std::string bin = tmp.path() + "/bin";
  WriteFile(bin + "/git",
            "#!/bin/sh\ncase \"$1\" in push|ls-remote) env -0 > '" + log + "'/git-\"$1\".env; exit 0;; esac\nexec '" +
                real + "' \"$@\"\n",
            0755);
  WriteFile(bin + "/git-lfs",
            "#!/bin/sh\ncase \"$1\" in\n"
            "  ls-files) printf '{\"files\": [{\"name\": \"a.bin\", \"size\": 1, \"oid\": \"" + oid + "\"}]}' ;;\n"
            "  fetch) env -0 > '" + log + "/git-lfs-fetch.env'; mkdir -p \"$GIT_DIR/lfs/objects/aa/aa\" &&"
            " printf x > \"$GIT_DIR/lfs/objects/aa/aa/" + oid + "\" ;;\n"
            "  push) env -0 > '" + log + "/git-lfs-push.env'; echo 'refused by the test' >&2; exit 2 ;;\n"
            "esac\n",
            0755);
  ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  // No files named in the environment, so that two runs' environments can be compared whole.
  ScopedEnv ca_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv ca_dir("SSL_CERT_DIR", std::nullopt);
  ScopedEnv https_proxy("HTTPS_PROXY", "http://proxy.test:3128");
  ScopedEnv http_proxy("http_proxy", "http://proxy.test:3129");
  ScopedEnv no_proxy("NO_PROXY", "internal.test");

  const std::string sourceURL = "https://src.test:8443/grp/app.git";
  const std::string targetURL = "https://dst.test/org/app";
  const pelmar::lfs::Credentials source{"", "alice", "s3cret-pw"};
  const pelmar::lfs::Credentials target{"", "", "tok-123456"};

  std::string held;
  pelmar::lfs::CarryOverSpec spec{repo, sourceURL, source, targetURL, target, true, pelmar::testing::ProcessSession()};
  spec.io.out = pelmar::console::Console(&held);
  ::testing::internal::CaptureStdout();
  auto carried = pelmar::lfs::CarryOver(spec);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the lines go to the session's console";
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().text(), "refused by the test");
  EXPECT_NE(held.find("检测到仓库使用 Git LFS，共 1 个 LFS 对象（1 字节），开始迁移"), std::string::npos) << held;
  EXPECT_NE(held.find("推送 LFS 对象到目标 " + targetURL + " 失败，错误原因：refused by the test"), std::string::npos)
      << held;
  const Env lfsFetch = ReadEnv(log + "/git-lfs-fetch.env");
  const Env lfsPush = ReadEnv(log + "/git-lfs-push.env");
  ASSERT_FALSE(lfsFetch.empty());
  ASSERT_FALSE(lfsPush.empty());

  // The source side (user and password), once by git's push and listing, once by git-lfs's fetch.
  pelmar::transfer::GitClient basic = pelmar::transfer::NewGitClient(repo, "", source.username, source.password, pelmar::testing::ProcessSession());
  auto pushed = basic.Push(sourceURL);
  ASSERT_FALSE(pushed) << pushed->text();
  EXPECT_EQ(ReadEnv(log + "/git-push.env"), lfsFetch);
  auto listed = basic.ListRefs(sourceURL);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(WithoutPlace(ReadEnv(log + "/git-ls-remote.env")), WithoutPlace(lfsFetch));

  EXPECT_EQ(lfsFetch.at("GIT_DIR"), repo);
  EXPECT_EQ(Values(lfsFetch, "lfs.url"), std::vector<std::string>{sourceURL + "/info/lfs"});
  EXPECT_EQ(Values(lfsFetch, "http.extraHeader"), std::vector<std::string>{}) << "no header for every host";
  auto helpers = Values(lfsFetch, "credential.helper");
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_EQ(helpers[0], "") << "every helper configured before is dropped";
  EXPECT_NE(helpers[1].find("\"$PELMAR_GIT_HOST\""), std::string::npos) << "answers for one host only";
  EXPECT_EQ(lfsFetch.at("PELMAR_GIT_HOST"), "src.test:8443");
  EXPECT_EQ(lfsFetch.at("PELMAR_GIT_USERNAME"), "alice");
  EXPECT_EQ(lfsFetch.at("PELMAR_GIT_PASSWORD"), "s3cret-pw");

  // The target side (a token), once by git's push, once by git-lfs's push.
  pelmar::transfer::GitClient token = pelmar::transfer::NewGitClient(repo, "", target.username, target.password, pelmar::testing::ProcessSession());
  pushed = token.Push(targetURL);
  ASSERT_FALSE(pushed) << pushed->text();
  EXPECT_EQ(ReadEnv(log + "/git-push.env"), lfsPush);

  EXPECT_EQ(Values(lfsPush, "lfs.url"), std::vector<std::string>{"https://dst.test/org/app.git/info/lfs"});
  EXPECT_EQ(Values(lfsPush, "http.https://dst.test/.extraHeader"),
            std::vector<std::string>{"Authorization: Bearer tok-123456"});
  EXPECT_EQ(Values(lfsPush, "http.extraHeader"), std::vector<std::string>{}) << "no header for every host";
  EXPECT_EQ(Values(lfsPush, "credential.helper"), std::vector<std::string>{""});
  EXPECT_EQ(lfsPush.count("PELMAR_GIT_PASSWORD"), 0u);

  // The proxy variables reach both programs as they are, whichever side.
  for (const Env* env : {&lfsFetch, &lfsPush}) {
    EXPECT_EQ(env->at("HTTPS_PROXY"), "http://proxy.test:3128");
    EXPECT_EQ(env->at("http_proxy"), "http://proxy.test:3129");
    EXPECT_EQ(env->at("NO_PROXY"), "internal.test");
    EXPECT_EQ(Values(*env, "http.proxy"), std::vector<std::string>{});
  }
}

// The files an environment names live in a secret directory of their own for as long as the
// environment is held; it is registered, so an interrupted run's clean-up removes it.
TEST(GitEnv, FilesLiveInARegisteredSecretDirectoryWhileHeld) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  WriteFile(tmp.path() + "/extra-ca.pem", "-----BEGIN CERTIFICATE-----\n");
  ScopedEnv ca_file("SSL_CERT_FILE", tmp.path() + "/extra-ca.pem");
  pelmar::transfer::GitAuth auth;
  auth.kind = pelmar::transfer::GitAuth::Kind::Token;
  auth.url = "https://h.test/r.git";
  auth.display = auth.url;
  auth.secret = "tok-123456";
  auto bundleOf = [](const pelmar::transfer::GitEnv& env) {
    for (const auto& entry : env.vars) {
      if (entry.starts_with("GIT_SSL_CAINFO=")) return fs::path(entry.substr(15));
    }
    return fs::path();
  };
  fs::path dir;
  {
    auto env = pelmar::transfer::MakeGitEnv(&auth);
    ASSERT_TRUE(env) << env.error().text();
    fs::path bundle = bundleOf(*env);
    ASSERT_TRUE(fs::exists(bundle)) << bundle;
    dir = bundle.parent_path();
    EXPECT_EQ(dir.parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(dir.filename().string().starts_with("pelmar-git-")) << dir;
    EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(dir)) << "removed with the environment";

  auto env = pelmar::transfer::MakeGitEnv(&auth);
  ASSERT_TRUE(env) << env.error().text();
  dir = bundleOf(*env).parent_path();
  ASSERT_TRUE(fs::exists(dir));
  pelmar::base::RemoveSecretPaths();
  EXPECT_FALSE(fs::exists(dir)) << "registered while it exists";
}

// The private directory where the LFS look at a remote fetches is registered as a secret path
// while it exists, so that the clean-up of an interrupted run removes it; afterwards nothing of it
// is left.
TEST(GitEnv, LfsLookAtARemoteKeepsItsDirectoryRegisteredWhileItExists) {
  TempDir tmp;
  const std::string tmpdir = tmp.path() + "/tmp";
  const std::string started = tmp.path() + "/started";
  const std::string go = tmp.path() + "/go";
  fs::create_directories(tmpdir);
  // A git first on PATH whose fetch waits until the test lets it go, and then fails.
  const std::string bin = tmp.path() + "/bin";
  WriteFile(bin + "/git",
            "#!/bin/sh\nif [ \"$1\" = fetch ]; then\n  : > '" + started + "'\n  while [ ! -e '" + go +
                "' ]; do sleep 0.05; done\n  echo 'fatal: let go' >&2\n  exit 128\nfi\nexec '" +
                *proc::LookPath("git") + "' \"$@\"\n",
            0755);
  ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  ScopedEnv tmpdir_env("TMPDIR", tmpdir);
  auto entries = [&tmpdir](const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmpdir)) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  };

  std::optional<pelmar::Result<bool>> uses;
  std::thread look([&] { uses = pelmar::lfs::RemoteUsesLFS("http://127.0.0.1:9/r.git", {"", "u", "pw-secret"}, pelmar::testing::ProcessSession()); });
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool fetching = fs::exists(started);
  const std::vector<fs::path> during = entries("pelmar-lfs-");
  if (fetching) pelmar::base::RemoveSecretPaths();
  const std::vector<fs::path> cleared = entries("pelmar-");
  WriteFile(go, "");
  look.join();

  ASSERT_TRUE(fetching) << "the fetch never started";
  EXPECT_EQ(during.size(), 1u) << "one private directory while the look runs";
  EXPECT_TRUE(cleared.empty()) << "RemoveSecretPaths removed it (and the credentials' directory)";
  ASSERT_TRUE(uses);
  ASSERT_FALSE(*uses);
  EXPECT_EQ(uses->error().text(), "fatal: let go");
  EXPECT_TRUE(entries("pelmar-").empty()) << "nothing left afterwards";

  // A look that ends on its own leaves nothing either.
  EXPECT_FALSE(pelmar::lfs::RemoteUsesLFS("http://127.0.0.1:9/r.git", {"", "u", "pw-secret"}, pelmar::testing::ProcessSession()));
  EXPECT_TRUE(entries("pelmar-").empty());
}

}  // namespace
