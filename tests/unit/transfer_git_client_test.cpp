// The git transfer client against real servers: git http-backend behind lighttpd (HTTP, HTTPS,
// basic and bearer) and sshd, all on 127.0.0.1 (tests/fakes/git_servers.py).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/stop.h"
#include "console/message.h"
#include "server.h"
#include "transfer/git_client.h"
#include "transfer/process.h"
#include "stop.h"

namespace {

namespace fs = std::filesystem;
using pelmar::transfer::Endpoint;
using pelmar::transfer::GitAuth;
using pelmar::transfer::GitClient;
using pelmar::transfer::NewGitClient;
using pelmar::testing::StandIn;
using pelmar::testing::ScopedEnv;
using pelmar::testing::TempDir;
namespace proc = pelmar::transfer;

const char kUnsupported[] = "使用了 %s 不支持的协议（仅支持通过SSH协议或HTTP协议）\n";

std::string Unsupported(const std::string& url) {
  std::string text = kUnsupported;
  return text.replace(text.find("%s"), 2, url);
}

std::string Tag(const char* code, const char* label) { return std::string("\x1b[") + code + "m" + label + "\x1b[0m "; }
std::string FailedLine(const std::string& text) { return Tag("31", "【失败】") + text + "\n"; }
std::string InfoLine(const std::string& text) { return Tag("36", "【提示】") + text + "\n"; }

// The test's own git: isolated from any configuration, with a fixed identity.
std::string Git(const std::vector<std::string>& args, const std::string& cwd = "/") {
  proc::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent",
                                      "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                      "GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@example.com",
                                      "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@example.com",
                                      "GIT_AUTHOR_DATE=2020-01-01T00:00:00Z", "GIT_COMMITTER_DATE=2020-01-01T00:00:00Z"};
  spec.out = proc::Output::Capture;
  spec.err = proc::Output::Capture;
  auto result = proc::Run(spec);
  EXPECT_TRUE(result && result->ok()) << "git " << args[0] << ": " << (result ? result->err : result.error().text());
  return result ? result->out : "";
}

// The branches and tags of a repository as "id ref" lines (tags peeled too).
std::string Refs(const std::string& repo) { return Git({"ls-remote", "--heads", "--tags", repo}); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

class GitClientServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    root_ = dir_->path() + "/repos";
    servers_ = new StandIn({"python3", pelmar::testing::SourceDir() + "/tests/fakes/git_servers.py", "--root", root_});
    ASSERT_TRUE(servers_->ok()) << servers_->error();
    MakeSource("src/full.git");
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(servers_ && servers_->ok());
    work_ = std::make_unique<TempDir>();
  }

  static std::string S(const char* key) {
    const auto& value = servers_->ready()[key];
    return value.is_string() ? value.get<std::string>() : "";
  }

  // A bare repository below the served root with two branches, a lightweight and an annotated tag.
  static void MakeSource(const std::string& rel) {
    std::string work = dir_->path() + "/make-" + std::to_string(counter_++);
    Git({"init", "--quiet", "-b", "main", work});
    WriteFile(work + "/a.txt", "one\n");
    Git({"add", "a.txt"}, work);
    Git({"commit", "--quiet", "-m", "first"}, work);
    Git({"tag", "v0.1"}, work);
    Git({"checkout", "--quiet", "-b", "feature/x"}, work);
    WriteFile(work + "/b.txt", "two\n");
    Git({"add", "b.txt"}, work);
    Git({"commit", "--quiet", "-m", "second"}, work);
    Git({"tag", "-a", "v1.0", "-m", "release one"}, work);
    Git({"init", "--quiet", "--bare", root_ + "/" + rel});
    Git({"push", "--quiet", root_ + "/" + rel, "refs/heads/*:refs/heads/*", "refs/tags/*:refs/tags/*"}, work);
  }

  // An empty bare target below the served root.
  static std::string MakeTarget() {
    std::string rel = "dst/t" + std::to_string(counter_++) + ".git";
    Git({"init", "--quiet", "--bare", root_ + "/" + rel});
    return rel;
  }

  std::string WorkDir() const { return work_->path() + "/bare"; }

  static TempDir* dir_;
  static std::string root_;
  static StandIn* servers_;
  static int counter_;
  std::unique_ptr<TempDir> work_;
};

TempDir* GitClientServers::dir_ = nullptr;
std::string GitClientServers::root_;
StandIn* GitClientServers::servers_ = nullptr;
int GitClientServers::counter_ = 0;

// ---------------------------------------------------------------------------------------------

TEST(GitEndpoint, ProtocolOfEachAddressForm) {
  struct Case {
    std::string url, protocol, user, host, port, path;
  } cases[] = {
      {"https://gitlab.example.com/grp/repo.git", "https", "", "gitlab.example.com", "", "/grp/repo.git"},
      {"HTTP://u:p@127.0.0.1:8080/r.git", "http", "u", "127.0.0.1", "8080", "/r.git"},
      {"ssh://alice@host:2222/grp/r.git", "ssh", "alice", "host", "2222", "/grp/r.git"},
      {"ssh://[::1]:22/r.git", "ssh", "", "[::1]", "22", "/r.git"},
      {"git@gitlab.example.com:grp/repo.git", "ssh", "git", "gitlab.example.com", "", "grp/repo.git"},
      {"alice@host:repo.git", "ssh", "alice", "host", "", "repo.git"},
      {"git://host/repo.git", "git", "", "host", "", "/repo.git"},
      {"file:///srv/repo.git", "file", "", "", "", "/srv/repo.git"},
      {"/srv/git/repo.git", "file", "", "", "", "/srv/git/repo.git"},
      {"relative/dir:with/colon", "file", "", "", "", "relative/dir:with/colon"},
      {"./a:b", "file", "", "", "", "./a:b"},
  };
  for (const auto& c : cases) {
    auto ep = pelmar::transfer::ParseEndpoint(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().text();
    EXPECT_EQ(ep->protocol, c.protocol) << c.url;
    EXPECT_EQ(ep->user, c.user) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->path, c.path) << c.url;
  }
  for (std::string bad : {"http://host:port/x", "https:///nohost", "http://h/a\nb", "ssh://[::1/x"}) {
    EXPECT_FALSE(pelmar::transfer::ParseEndpoint(bad)) << bad;
  }
}

TEST(GitEndpoint, RedactsOnlyThePassword) {
  EXPECT_EQ(pelmar::transfer::RedactURL("https://u:secret@h/r.git"), "https://u:xxxxx@h/r.git");
  EXPECT_EQ(pelmar::transfer::RedactURL("https://u@h/r.git"), "https://u@h/r.git");
  EXPECT_EQ(pelmar::transfer::RedactURL("git@h:r.git"), "git@h:r.git");
}

TEST(GitAuthChoice, ByProtocolAndCredentials) {
  struct Case {
    std::string url, user, password;
    std::optional<GitAuth::Kind> kind;
    std::string url_for_git, error;
  } cases[] = {
      {"https://h/r.git", "bob", "pw", GitAuth::Kind::Basic, "https://h/r.git", ""},
      {"http://olduser:oldpw@h:81/r.git", "bob", "pw", GitAuth::Kind::Basic, "http://h:81/r.git", ""},
      {"https://h/r.git", "", "tok", GitAuth::Kind::Token, "https://h/r.git", ""},
      {"https://h/r.git", "bob", "", std::nullopt, "",
       "http/https protocol given, but username/password or accessToken not found"},
      {"https://h/r.git", "", "", std::nullopt, "",
       "http/https protocol given, but username/password or accessToken not found"},
      {"ssh://git@h/r.git", "bob", "pw", std::nullopt, "", "ssh://git@h/r.git 指定了SSH协议，但未找到SSH密钥对  文件"},
      {"git@h:r.git", "", "", std::nullopt, "", "git@h:r.git 指定了SSH协议，但未找到SSH密钥对  文件"},
      {"git://h/r.git", "bob", "pw", std::nullopt, "", Unsupported("git://h/r.git")},
      {"/srv/r.git", "bob", "pw", std::nullopt, "", Unsupported("/srv/r.git")},
      {"file:///srv/r.git", "", "tok", std::nullopt, "", Unsupported("file:///srv/r.git")},
      {"https://u:secret@h/r.git", "", "", std::nullopt, "",
       "http/https protocol given, but username/password or accessToken not found"},
      // Whatever the password in the address holds, git is given the host and path after it.
      {"https://u:p/a#s?s@h:81/r.git", "bob", "pw", GitAuth::Kind::Basic, "https://h:81/r.git", ""},
      {"https://u:a@b/c@h/g/r.git", "", "tok", GitAuth::Kind::Token, "https://h/g/r.git", ""},
      {"http://u:p%2Fa%40b@h/r.git", "bob", "pw", GitAuth::Kind::Basic, "http://h/r.git", ""},
  };
  for (const auto& c : cases) {
    auto auth = pelmar::transfer::genAuthByRemoteURL(c.url, c.user, c.password, "", pelmar::testing::ProcessSession());
    if (c.kind) {
      ASSERT_TRUE(auth) << c.url << ": " << auth.error().text();
      EXPECT_EQ(auth->kind, *c.kind) << c.url;
      EXPECT_EQ(auth->url, c.url_for_git) << c.url;
    } else {
      ASSERT_FALSE(auth) << c.url;
      EXPECT_EQ(auth.error().text(), c.error) << c.url;
    }
  }
}

TEST(GitAuthChoice, UnparsableAddressPrintsTheInternalLine) {
  ::testing::internal::CaptureStdout();
  auto auth = pelmar::transfer::genAuthByRemoteURL("http://u:pw@host:x/r.git", "u", "pw", "", pelmar::testing::ProcessSession());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(auth);
  EXPECT_EQ(out, FailedLine("[内部异常] Parse endpoint http://u:xxxxx@host:x/r.git failed " + auth.error().text()));
  EXPECT_EQ(out.find("pw@"), std::string::npos);
}

TEST(GitAuthChoice, SSHUserIsAlwaysGitAndKeysAreChecked) {
  TempDir dir;
  std::string good = dir.path() + "/good";
  std::string locked = dir.path() + "/locked";
  Git({"version"});
  for (auto [path, pass] : {std::pair{good, std::string("")}, std::pair{locked, std::string("sesame")}}) {
    proc::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", pass, "-C", "", "-f", path};
    ASSERT_TRUE(proc::RunChecked(spec));
  }
  WriteFile(dir.path() + "/garbage", "not a key\n", 0600);

  auto ssh = pelmar::transfer::genAuthByRemoteURL("ssh://alice@h:2222/g/r.git", "", "", good, pelmar::testing::ProcessSession());
  ASSERT_TRUE(ssh) << ssh.error().text();
  EXPECT_EQ(ssh->kind, GitAuth::Kind::SSHKey);
  EXPECT_EQ(ssh->url, "ssh://git@h:2222/g/r.git");
  auto scp = pelmar::transfer::genAuthByRemoteURL("alice@h:g/r.git", "", "", good, pelmar::testing::ProcessSession());
  ASSERT_TRUE(scp) << scp.error().text();
  EXPECT_EQ(scp->url, "git@h:g/r.git");

  for (const std::string& key : {locked, dir.path() + "/missing", dir.path() + "/garbage", good + ".pub"}) {
    ::testing::internal::CaptureStdout();
    auto auth = pelmar::transfer::genAuthByRemoteURL("git@h:g/r.git", "", "", key, pelmar::testing::ProcessSession());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(auth) << key;
    EXPECT_FALSE(auth.error().text().empty());
    EXPECT_EQ(out, FailedLine("[内部异常] 从 " + key + " 解析SSH密钥对失败 " + auth.error().text())) << key;
  }
}

// ---------------------------------------------------------------------------------------------

struct Transport {
  const char* name;
  const char* url_key;  // the base address in the ready line
  bool token;           // bearer token instead of user and password
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class GitClientTransports : public GitClientServers, public ::testing::WithParamInterface<Transport> {};

TEST_P(GitClientTransports, FetchThenPushCopiesEveryBranchAndTag) {
  const Transport& t = GetParam();
  std::string base = S(t.url_key);
  ScopedEnv ca("SSL_CERT_FILE", S("ca_file"));
  std::optional<ScopedEnv> known;
  std::string key, user, password;
  if (std::string(t.url_key) == "ssh_url") {
    if (base.empty()) GTEST_SKIP() << "no SSH server: " << S("ssh_error");
    // The user named in the address is not the one that logs in.
    base.replace(base.find("git@"), 3, "alice");
    known.emplace("SSH_KNOWN_HOSTS", "/nonexistent/known_hosts:" + S("ssh_known_hosts"));
    key = S("ssh_key");
  } else {
    user = t.token ? "" : S("user");
    password = t.token ? S("token") : S("password");
  }
  std::string target = MakeTarget();

  GitClient source = NewGitClient(WorkDir(), key, user, password, pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  auto fetched = source.Fetch(base + "/src/full.git");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(fetched) << fetched->text();
  EXPECT_EQ(out, InfoLine(" -- Git数据传输 -- 克隆 " + base + "/src/full.git 到 " + WorkDir() + " \n"));
  EXPECT_EQ(Refs(WorkDir()), Refs(root_ + "/src/full.git"));
  EXPECT_TRUE(fs::exists(WorkDir() + "/HEAD")) << "bare repository directly in the working directory";
  EXPECT_EQ(Git({"config", "--get-all", "remote.sync-source.fetch"}, WorkDir()),
            "refs/tags/*:refs/tags/*\nrefs/heads/*:refs/heads/*\n");
  EXPECT_EQ(Git({"cat-file", "-t", "v1.0"}, WorkDir()), "tag\n") << "annotated tag kept";

  GitClient pusher = NewGitClient(WorkDir(), key, user, password, pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  auto pushed = pusher.Push(base + "/" + target);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(pushed) << pushed->text();
  EXPECT_EQ(Refs(root_ + "/" + target), Refs(root_ + "/src/full.git"));
  EXPECT_EQ(Git({"remote"}, WorkDir()), "sync-source\n") << "push remote removed again";

  auto again = pusher.Push(base + "/" + target);
  EXPECT_FALSE(again) << "nothing to update counts as success: " << again->text();
}

INSTANTIATE_TEST_SUITE_P(Servers, GitClientTransports,
                         ::testing::Values(Transport{"HttpBasic", "http_url", false},
                                           Transport{"HttpBearer", "bearer_url", true},
                                           Transport{"HttpsBasic", "https_url", false},
                                           Transport{"HttpsBearer", "https_bearer_url", true},
                                           Transport{"Ssh", "ssh_url", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GitClientServers, FetchRefusesOccupiedWorkDirs) {
  std::string url = S("http_url") + "/src/full.git";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string error;
  } cases[] = {
      {"bare repository", [](const std::string& d) { Git({"init", "--quiet", "--bare", d}); },
       "repository already exists"},
      {"work tree", [](const std::string& d) { Git({"init", "--quiet", d}); }, "repository already exists"},
      {"someone's files", [](const std::string& d) { WriteFile(d + "/notes.txt", "mine\n"); },
       "working directory %s is not empty"},
  };
  for (const auto& c : cases) {
    std::string dir = work_->path() + "/" + c.name;
    c.prepare(dir);
    GitClient client = NewGitClient(dir, "", S("user"), S("password"), pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(url);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_TRUE(err) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, dir);
    EXPECT_EQ(err->text(), expected) << c.name;
    if (std::string(c.name) == "someone's files") {
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "left untouched";
    }
  }
}

TEST_F(GitClientServers, FetchErrors) {
  Git({"init", "--quiet", "--bare", root_ + "/src/empty.git"});
  struct Case {
    const char* name;
    std::string url, user, password, expected;  // expected: exact text, or a part after "~"
  } cases[] = {
      {"empty source", S("http_url") + "/src/empty.git", S("user"), S("password"), "remote repository is empty"},
      {"missing source", S("http_url") + "/src/none.git", S("user"), S("password"), "~fatal: "},
      {"wrong password", S("http_url") + "/src/full.git", S("user"), "wrong-password",
       "~fatal: Authentication failed for"},
      {"wrong token", S("bearer_url") + "/src/full.git", "", "wrong-token",
       S("bearer_url") + "/src/full.git 认证失败：服务器拒绝了所给的用户名/密码或访问令牌"},
      {"user without password", S("http_url") + "/src/full.git", S("user"), "",
       "http/https protocol given, but username/password or accessToken not found"},
      {"git protocol", "git://127.0.0.1:1/src/full.git", S("user"), S("password"),
       Unsupported("git://127.0.0.1:1/src/full.git")},
      {"plain path", root_ + "/src/full.git", S("user"), S("password"), Unsupported(root_ + "/src/full.git")},
  };
  for (const auto& c : cases) {
    std::string dir = work_->path() + "/" + c.name;
    GitClient client = NewGitClient(dir, "", c.user, c.password, pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(c.url);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err) << c.name;
    if (c.expected.starts_with("~")) {
      EXPECT_NE(err->text().find(c.expected.substr(1)), std::string::npos) << c.name << ": " << err->text();
    } else {
      EXPECT_EQ(err->text(), c.expected) << c.name;
    }
    if (!c.password.empty()) {
      EXPECT_EQ(err->text().find(c.password), std::string::npos) << c.name;
    }
    bool rejected_before_disk = c.expected.find("http/https") != std::string::npos ||
                                c.expected.find("不支持的协议") != std::string::npos;
    if (rejected_before_disk) {
      EXPECT_FALSE(fs::exists(dir)) << c.name << ": nothing written before the address is accepted";
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

TEST_F(GitClientServers, SSHRefusesUnknownHostKeysAndLockedKeys) {
  if (S("ssh_url").empty()) GTEST_SKIP() << "no SSH server: " << S("ssh_error");
  std::string url = S("ssh_url") + "/src/full.git";
  {
    WriteFile(work_->path() + "/empty_known_hosts", "");
    ScopedEnv known("SSH_KNOWN_HOSTS", work_->path() + "/empty_known_hosts");
    GitClient client = NewGitClient(WorkDir(), S("ssh_key"), "", "", pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(url);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("Host key verification failed"), std::string::npos) << err->text();
  }
  {
    // A key the server does not know: refused without any prompt.
    std::string other = work_->path() + "/other";
    proc::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", other};
    ASSERT_TRUE(proc::RunChecked(spec));
    ScopedEnv known("SSH_KNOWN_HOSTS", S("ssh_known_hosts"));
    GitClient client = NewGitClient(work_->path() + "/second", other, "", "", pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(url);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("Permission denied"), std::string::npos) << err->text();
  }
}

// The scp-like form means SSH on port 22; an `ssh` first on PATH adds the test server's port and
// records what git asked for, so the address form travels the whole way to a real server.
TEST_F(GitClientServers, ScpLikeAddressLogsInAsGit) {
  if (S("ssh_url").empty()) GTEST_SKIP() << "no SSH server: " << S("ssh_error");
  std::string shim_dir = work_->path() + "/shim";
  std::string log = work_->path() + "/ssh.log";
  std::string real = *proc::LookPath("ssh");
  WriteFile(shim_dir + "/ssh",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s] ' \"$a\"; done >> '" + log + "'\necho >> '" + log +
                "'\nexec " + real + " -p " + std::to_string(servers_->ready()["ssh_port"].get<int>()) + " \"$@\"\n",
            0755);
  ScopedEnv path("PATH", shim_dir + ":" + std::getenv("PATH"));
  ScopedEnv known("SSH_KNOWN_HOSTS", S("ssh_known_hosts"));
  std::string target = MakeTarget();

  GitClient client = NewGitClient(WorkDir(), S("ssh_key"), "", "", pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  auto fetched = client.Fetch("alice@127.0.0.1:src/full.git");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(fetched) << fetched->text();
  auto pushed = client.Push("alice@127.0.0.1:" + target);
  ASSERT_FALSE(pushed) << pushed->text();
  EXPECT_EQ(Refs(root_ + "/" + target), Refs(root_ + "/src/full.git"));

  std::string recorded = ReadFile(log);
  EXPECT_NE(recorded.find("[git@127.0.0.1] [git-upload-pack 'src/full.git']"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("[git@127.0.0.1] [git-receive-pack '" + target + "']"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("alice"), std::string::npos) << recorded;
}

TEST_F(GitClientServers, PushErrors) {
  std::string base = S("http_url");
  GitClient fetcher = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(fetcher.Fetch(base + "/src/full.git"));
  ::testing::internal::GetCapturedStdout();
  GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());

  // A remote of that name left by an interrupted run is an error and stays as it was.
  {
    Git({"remote", "add", "pelmar-sync-origin", "https://elsewhere.invalid/r.git"}, WorkDir());
    auto err = client.Push(base + "/" + MakeTarget());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "remote already exists");
    EXPECT_EQ(Git({"remote", "get-url", "pelmar-sync-origin"}, WorkDir()), "https://elsewhere.invalid/r.git\n");
    Git({"remote", "remove", "pelmar-sync-origin"}, WorkDir());
  }
  // A target branch that moved on is not overwritten; the server's words come after the marker.
  {
    std::string target = MakeTarget();
    ASSERT_FALSE(client.Push(base + "/" + target));
    std::string other = work_->path() + "/other";
    Git({"clone", "--quiet", root_ + "/" + target, other});
    Git({"checkout", "--quiet", "main"}, other);
    Git({"commit", "--quiet", "--allow-empty", "-m", "moved on"}, other);
    Git({"push", "--quiet", "origin", "main"}, other);
    std::string moved = Refs(root_ + "/" + target);
    // Our side moves differently.
    Git({"update-ref", "refs/heads/main", Git({"commit-tree", "main^{tree}", "-m", "diverged"}, WorkDir()).substr(0, 40)},
        WorkDir());
    auto err = client.Push(base + "/" + target);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("refs/heads/main"), std::string::npos) << err->text();
    EXPECT_NE(err->text().find("\n详细原因如下:\n"), std::string::npos) << err->text();
    EXPECT_EQ(Refs(root_ + "/" + target), moved) << "nothing forced";
    EXPECT_EQ(Git({"remote"}, WorkDir()), "sync-source\n");
  }
  // A server-side refusal: its progress text is carried in the error.
  {
    std::string target = MakeTarget();
    WriteFile(root_ + "/" + target + "/hooks/pre-receive", "#!/bin/sh\necho 'policy: pushes are closed'\nexit 1\n",
              0755);
    auto err = client.Push(base + "/" + target);
    ASSERT_TRUE(err);
    std::string text = err->text();
    auto marker = text.find("\n详细原因如下:\n");
    ASSERT_NE(marker, std::string::npos) << text;
    EXPECT_NE(text.substr(0, marker).find("failed to push some refs"), std::string::npos) << text;
    EXPECT_NE(text.substr(marker).find("remote: policy: pushes are closed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(S("password")), std::string::npos);
  }
  // Not a repository; never found by looking in parent directories.
  {
    std::string inner = WorkDir() + "/objects/not-a-repo";
    fs::create_directories(inner);
    GitClient nested = NewGitClient(inner, "", S("user"), S("password"), pelmar::testing::ProcessSession());
    auto err = nested.Push(base + "/" + MakeTarget());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "repository does not exist");
  }
  // Wrong credentials: an error, no prompt, no hang.
  {
    GitClient wrong = NewGitClient(WorkDir(), "", S("user"), "nope-not-it", pelmar::testing::ProcessSession());
    auto err = wrong.Push(base + "/" + MakeTarget());
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("Authentication failed"), std::string::npos) << err->text();
  }
}

TEST_F(GitClientServers, PushFromAWorkTreeSendsOnlyLocalBranchesAndTags) {
  std::string clone = work_->path() + "/clone";
  Git({"clone", "--quiet", "--no-checkout", root_ + "/src/full.git", clone});
  // One local branch; the others exist only as remote-tracking branches.
  Git({"branch", "local-only", "origin/main"}, clone);
  std::string target = MakeTarget();
  GitClient client = NewGitClient(clone, "", "", S("token"), pelmar::testing::ProcessSession());
  auto err = client.Push(S("bearer_url") + "/" + target);
  ASSERT_FALSE(err) << err->text();
  std::string refs = Refs(root_ + "/" + target);
  EXPECT_NE(refs.find("refs/heads/local-only"), std::string::npos) << refs;
  EXPECT_EQ(refs.find("refs/heads/main"), std::string::npos) << refs;
  EXPECT_EQ(refs.find("refs/heads/feature/x"), std::string::npos) << refs;
  EXPECT_NE(refs.find("refs/tags/v1.0"), std::string::npos) << refs;
  EXPECT_EQ(Git({"remote"}, clone), "origin\n");
}

// The client's lines go to its session's console, whatever they are.
TEST_F(GitClientServers, LinesGoToTheSessionsConsole) {
  const std::string url = S("http_url") + "/src/full.git";
  std::string held;
  GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  client.IO.out = pelmar::console::Console(&held);
  ::testing::internal::CaptureStdout();
  auto fetched = client.Fetch(url);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(fetched) << fetched->text();
  EXPECT_EQ(held, InfoLine(" -- Git数据传输 -- 克隆 " + url + " 到 " + WorkDir() + " \n"));

  // The failure line of a key that cannot be used, too.
  held.clear();
  const std::string key = work_->path() + "/missing-key";
  GitClient ssh = NewGitClient(work_->path() + "/ssh", key, "", "", pelmar::testing::ProcessSession());
  ssh.IO.out = pelmar::console::Console(&held);
  ::testing::internal::CaptureStdout();
  auto err = ssh.Fetch("git@127.0.0.1:src/full.git");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(held, FailedLine("[内部异常] 从 " + key + " 解析SSH密钥对失败 " + err->text()));
}

// With standard error on a terminal, git's live progress goes to the session's progress function
// and nothing reaches the terminal; without a function it goes to the terminal.
TEST_F(GitClientServers, ProgressGoesToTheSessionInsteadOfTheTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string screen;
  std::thread reader([master, &screen] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<size_t>(n));
  });
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(terminal, STDERR_FILENO);

  std::string progress;
  GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  client.IO.out = pelmar::console::Console(&progress);  // the lines are not looked at here
  client.IO.progress = [&progress](std::string_view bytes) { progress.append(bytes); };
  auto fetched = client.Fetch(S("http_url") + "/src/full.git");
  auto pushed = client.Push(S("http_url") + "/" + MakeTarget());
  // The same without a function: the terminal shows it.
  GitClient plain = NewGitClient(work_->path() + "/plain", "", S("user"), S("password"), pelmar::testing::ProcessSession());
  plain.IO.out = pelmar::console::Console(&progress);
  auto shown = plain.Fetch(S("http_url") + "/src/full.git");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(terminal);
  reader.join();
  ::close(master);
  ASSERT_FALSE(fetched) << fetched->text();
  ASSERT_FALSE(pushed) << pushed->text();
  ASSERT_FALSE(shown) << shown->text();
  EXPECT_NE(progress.find("Cloning into bare repository"), std::string::npos) << progress;
  EXPECT_NE(progress.find("Writing objects"), std::string::npos) << progress;
  EXPECT_NE(screen.find("Cloning into bare repository '" + work_->path() + "/plain'"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Cloning into bare repository '" + WorkDir() + "'"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Writing objects"), std::string::npos) << screen;
}

// No secret on a command line, and nothing of the user's own git settings.
TEST_F(GitClientServers, SecretsStayOutOfArgvAndUserSettingsAreIgnored) {
  std::string shim_dir = work_->path() + "/shim";
  std::string log = work_->path() + "/argv.log";
  std::string real = *proc::LookPath("git");
  WriteFile(shim_dir + "/git",
            "#!/bin/sh\n{ printf 'ARGV'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo;"
            " env | cut -d= -f1 | sed 's/^/ENV /'; } >> '" + log + "'\nexec " + real + " \"$@\"\n",
            0755);
  std::string home = work_->path() + "/home";
  // A user configuration that would store credentials and rewrite addresses.
  WriteFile(home + "/.gitconfig",
            "[credential]\n\thelper = store\n[url \"http://127.0.0.1:1/\"]\n\tinsteadOf = http://127.0.0.1\n");
  ScopedEnv path("PATH", shim_dir + ":" + std::getenv("PATH"));
  ScopedEnv home_env("HOME", home);
  ScopedEnv cfg("GIT_CONFIG_GLOBAL", std::nullopt);

  struct Case {
    std::string name, url_key, user, password;
  } cases[] = {{"basic", "http_url", S("user"), S("password")}, {"token", "bearer_url", "", S("token")}};
  for (const auto& c : cases) {
    std::string dir = work_->path() + "/" + c.name;
    GitClient client = NewGitClient(dir, "", c.user, c.password, pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    auto fetched = client.Fetch(S(c.url_key.c_str()) + "/src/full.git");
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(fetched) << c.name << ": " << fetched->text();
    auto pushed = client.Push(S(c.url_key.c_str()) + "/" + MakeTarget());
    ASSERT_FALSE(pushed) << c.name << ": " << pushed->text();
  }
  if (!S("ssh_url").empty()) {
    ScopedEnv known("SSH_KNOWN_HOSTS", S("ssh_known_hosts"));
    GitClient client = NewGitClient(work_->path() + "/ssh", S("ssh_key"), "", "", pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    auto fetched = client.Fetch(S("ssh_url") + "/src/full.git");
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(fetched) << fetched->text();
  }

  std::string recorded = ReadFile(log);
  ASSERT_NE(recorded.find(" [clone]"), std::string::npos) << "the shim saw the runs";
  std::istringstream lines(recorded);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("ARGV")) continue;
    EXPECT_EQ(line.find(S("password")), std::string::npos) << line;
    EXPECT_EQ(line.find(S("token")), std::string::npos) << line;
    EXPECT_EQ(line.find("BEGIN OPENSSH"), std::string::npos) << line;
    for (std::string piece : {std::string("Authorization"), std::string("Bearer")}) {
      EXPECT_EQ(line.find(piece), std::string::npos) << line;
    }
  }
  EXPECT_NE(recorded.find("ENV GIT_CONFIG_NOSYSTEM"), std::string::npos);
  EXPECT_FALSE(fs::exists(home + "/.git-credentials")) << "the user's credential store was not used";
}

// ---------------------------------------------------------------------------------------------
// Retries of transient failures. The flaky door of the git servers fails the first requests of a
// key on purpose; pauses are zero so the tests do not wait.

pelmar::transfer::RetryPolicy NoPauses() { return {{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                                  std::chrono::milliseconds(0)}}; }

std::string RetryLine(int number, std::string_view action, const std::string& display, const std::string& reason) {
  return InfoLine("Git数据传输遇到暂时性故障，0 秒后进行第 " + std::to_string(number) + " 次重试（最多 3 次）：" +
                  std::string(action) + " " + display + "，原因：" + reason);
}

// Lines of standard output that announce a retry.
int RetryLines(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("Git数据传输遇到暂时性故障"); at != std::string::npos;
       at = out.find("Git数据传输遇到暂时性故障", at + 1)) {
    ++count;
  }
  return count;
}

class GitRetries : public GitClientServers {
 protected:
  // An address through the flaky door: the first `n` requests (POSTs for "cut") fail in `mode`.
  std::string Flaky(const std::string& mode, int n, const std::string& rel) {
    key_ = "k" + std::to_string(counter_++);
    mode_ = mode;
    n_ = n;
    return S("flaky_url") + "/" + mode + "/" + std::to_string(n) + "/" + key_ + "/" + rel;
  }
  // How many requests the last flaky address has seen.
  int Seen() const {
    proc::ProcessSpec spec{.stop = pelmar::testing::ProcessToken()};
    spec.argv = {"curl", "-s", S("flaky_url") + "/_seen/" + mode_ + "/" + std::to_string(n_) + "/" + key_};
    spec.out = proc::Output::Capture;
    auto result = proc::Run(spec);
    return result && result->ok() ? std::stoi(result->out) : -1;
  }

  std::string key_, mode_;
  int n_ = 0;
};

TEST_F(GitRetries, TransientFetchFailuresAreRetriedUntilTheCopyWorks) {
  struct Case {
    const char* mode;
    int failures;
    const char* reason;  // part of the announced cause
  } cases[] = {
      {"503", 2, "The requested URL returned error: 503"},
      {"reset", 3, "Connection reset by peer"},
      {"cut", 1, "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    std::string dir = work_->path() + "/" + c.mode;
    std::string url = Flaky(c.mode, c.failures, "src/full.git");
    GitClient client = NewGitClient(dir, "", S("user"), S("password"), pelmar::testing::ProcessSession());
    client.Retry = NoPauses();
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(url);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << c.mode << ": " << err->text();
    EXPECT_EQ(Refs(dir), Refs(root_ + "/src/full.git")) << c.mode;
    EXPECT_EQ(RetryLines(out), c.failures) << c.mode << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.mode << ": " << out;
    EXPECT_EQ(out.find(S("password")), std::string::npos) << c.mode;
  }
  // The exact line: what failed, where, and git's own words for why.
  std::string url = Flaky("503", 1, "src/full.git");
  GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  client.Retry = NoPauses();
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(client.Fetch(url));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            InfoLine(" -- Git数据传输 -- 克隆 " + url + " 到 " + WorkDir() + " \n") +
                RetryLine(1, "克隆", url,
                          "fatal: unable to access '" + url + "/': The requested URL returned error: 503"));
}

TEST_F(GitRetries, GivesUpAfterThreeRetries) {
  std::string url = Flaky("503", 10, "src/full.git");
  GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  client.Retry = NoPauses();
  ::testing::internal::CaptureStdout();
  auto err = client.Fetch(url);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("returned error: 503"), std::string::npos) << err->text();
  EXPECT_EQ(RetryLines(out), 3) << out;
  EXPECT_EQ(Seen(), 4) << "one first try and three retries";
}

TEST_F(GitRetries, RefusalsAreNotRetried) {
  Git({"init", "--quiet", "--bare", root_ + "/src/refusing.git"});
  WriteFile(root_ + "/src/refusing.git/hooks/pre-receive", "#!/bin/sh\necho 'closed for pushes'\nexit 1\n", 0755);
  GitClient fetcher = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(fetcher.Fetch(S("http_url") + "/src/full.git"));
  ::testing::internal::GetCapturedStdout();

  struct Case {
    const char* name;
    std::string rel, password;
    bool push;
    std::string error;  // a part of the returned error
  } cases[] = {
      {"wrong password", "src/full.git", "wrong-password", false, "Authentication failed"},
      {"missing repository", "src/none.git", S("password"), false, "not found"},
      {"rejected refs", "src/refusing.git", S("password"), true, "pre-receive hook declined"},
  };
  for (const auto& c : cases) {
    // Zero failures planned: the door only counts the requests.
    std::string url = Flaky("503", 0, c.rel);
    GitClient client = NewGitClient(c.push ? WorkDir() : work_->path() + "/" + c.name, "", S("user"), c.password, pelmar::testing::ProcessSession());
    client.Retry = NoPauses();
    ::testing::internal::CaptureStdout();
    auto err = c.push ? client.Push(url) : client.Fetch(url);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err->text().find(c.error), std::string::npos) << c.name << ": " << err->text();
    EXPECT_EQ(RetryLines(out), 0) << c.name << ": " << out;
    int first = Seen();
    // The same call once more shows how many requests one attempt makes.
    std::string dir = work_->path() + "/" + c.name + "-again";
    GitClient again = NewGitClient(c.push ? WorkDir() : dir, "", S("user"), c.password, pelmar::testing::ProcessSession());
    ::testing::internal::CaptureStdout();
    (void)(c.push ? again.Push(url) : again.Fetch(url));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Seen(), 2 * first) << c.name << ": a single attempt each time";
  }
}

TEST_F(GitRetries, PushAndListingAreRetried) {
  GitClient fetcher = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(fetcher.Fetch(S("http_url") + "/src/full.git"));
  ::testing::internal::GetCapturedStdout();

  // "cut" drops the answer after the server took the push: the retry finds nothing left to send.
  for (auto [mode, failures] : {std::pair{"503", 2}, std::pair{"reset", 1}, std::pair{"cut", 1}}) {
    std::string target = MakeTarget();
    GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
    client.Retry = NoPauses();
    ::testing::internal::CaptureStdout();
    auto err = client.Push(Flaky(mode, failures, target));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << mode << ": " << err->text();
    EXPECT_EQ(RetryLines(out), failures) << mode << ": " << out;
    EXPECT_NE(out.find("：推送到 " + S("flaky_url")), std::string::npos) << out;
    EXPECT_EQ(Refs(root_ + "/" + target), Refs(root_ + "/src/full.git")) << mode;
    EXPECT_EQ(Git({"remote"}, WorkDir()), "sync-source\n") << mode;
  }

  GitClient lister = NewGitClient("", "", S("user"), S("password"), pelmar::testing::ProcessSession());
  lister.Retry = NoPauses();
  ::testing::internal::CaptureStdout();
  auto refs = lister.ListRefs(Flaky("reset", 2, "src/full.git"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(refs) << refs.error().text();
  EXPECT_EQ(refs->size(), 4u);
  EXPECT_EQ(RetryLines(out), 2) << out;
}

// git's words, as a stand-in git prints them, decide whether a failure is worth another try.
TEST_F(GitRetries, WhichFailuresAreTransient) {
  std::string shim_dir = work_->path() + "/shim";
  std::string count = work_->path() + "/count";
  std::string message = work_->path() + "/message";
  WriteFile(shim_dir + "/git",
            "#!/bin/sh\necho run >> '" + count + "'\ncat '" + message + "' >&2\nexit 128\n", 0755);
  ScopedEnv path("PATH", shim_dir + ":" + std::getenv("PATH"));
  const std::pair<std::string, int> cases[] = {
      {"fatal: unable to access 'http://h/r.git/': The requested URL returned error: 503", 4},
      {"fatal: unable to access 'http://h/r.git/': The requested URL returned error: 500", 4},
      {"error: RPC failed; HTTP 504 curl 22 The requested URL returned error: 504\nfatal: expected flush", 4},
      {"fatal: unable to access 'http://h/r.git/': Recv failure: Connection reset by peer", 4},
      {"fatal: unable to access 'http://h/r.git/': Failed to connect to h port 80 after 0 ms: Couldn't connect to server", 4},
      {"ssh: connect to host h port 22: Connection refused\nfatal: Could not read from remote repository.", 4},
      {"fatal: unable to access 'http://h/r.git/': Operation timed out after 300000 milliseconds", 4},
      {"fatal: early EOF\nfatal: fetch-pack: invalid index-pack output", 4},
      {"fatal: the remote end hung up unexpectedly", 4},
      {"fatal: Authentication failed for 'http://h/r.git/'", 1},
      {"fatal: could not read Username for 'http://h': terminal prompts disabled", 1},
      {"git@h: Permission denied (publickey).\nfatal: Could not read from remote repository.", 1},
      {"fatal: repository 'http://h/r.git/' not found", 1},
      {"fatal: unable to access 'http://h/r.git/': The requested URL returned error: 403", 1},
      {"fatal: unable to access 'http://h/r.git/': The requested URL returned error: 404", 1},
      {"fatal: unable to access 'http://h/r.git/': The requested URL returned error: 429", 4},
      {"error: RPC failed; HTTP 413 curl 22 The requested URL returned error: 413\n"
       "fatal: the remote end hung up unexpectedly", 1},
      {"To h\n ! [rejected] main -> main (fetch first)\nfatal: the remote end hung up unexpectedly", 1},
      {" ! [remote rejected] main -> main (pre-receive hook declined)\nerror: failed to push some refs", 1},
      {"fatal: unable to access 'http://h/r.git/': Could not resolve host: h", 1},
      {"fatal: something nobody has seen before", 1},
  };
  for (const auto& [text, runs] : cases) {
    WriteFile(message, text + "\n");
    fs::remove(count);
    GitClient client = NewGitClient("", "", "u", "pw", pelmar::testing::ProcessSession());
    client.Retry = NoPauses();
    ::testing::internal::CaptureStdout();
    auto refs = client.ListRefs("http://h/r.git");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refs) << text;
    EXPECT_EQ(ReadFile(count), [&] {
      std::string lines;
      for (int i = 0; i < runs; ++i) lines += "run\n";
      return lines;
    }()) << text;
    EXPECT_EQ(RetryLines(out), runs - 1) << text;
  }
}

// A failed clone attempt may leave files in the working directory; the next attempt starts clean,
// and a directory that existed before the call is kept.
TEST_F(GitRetries, AFetchRetryStartsFromACleanDirectory) {
  std::string shim_dir = work_->path() + "/shim";
  std::string count = work_->path() + "/count";
  std::string real = *proc::LookPath("git");
  // The first clone leaves debris in its destination (the last argument) and hangs up.
  WriteFile(shim_dir + "/git",
            "#!/bin/sh\nif [ \"$1\" = clone ] && [ ! -e '" + count + "' ]; then\n  echo run > '" + count +
                "'\n  for last; do :; done\n  mkdir -p \"$last/objects/pack\" && echo junk > \"$last/objects/pack/tmp_pack_1\"\n"
                "  echo 'fatal: the remote end hung up unexpectedly' >&2\n  exit 128\nfi\nexec " + real + " \"$@\"\n",
            0755);
  ScopedEnv path("PATH", shim_dir + ":" + std::getenv("PATH"));
  for (bool existed : {false, true}) {
    fs::remove(count);
    std::string dir = work_->path() + (existed ? "/existing" : "/fresh");
    if (existed) fs::create_directories(dir);
    GitClient client = NewGitClient(dir, "", S("user"), S("password"), pelmar::testing::ProcessSession());
    client.Retry = NoPauses();
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(S("http_url") + "/src/full.git");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << existed << ": " << err->text();
    EXPECT_EQ(RetryLines(out), 1) << out;
    EXPECT_EQ(Refs(dir), Refs(root_ + "/src/full.git"));
    EXPECT_FALSE(fs::exists(dir + "/objects/pack/tmp_pack_1")) << "debris of the failed attempt removed";
  }
}

// The client obeys its session's stop token: no child starts and no retry follows once it says
// stop, and a pause ends early when it does.
TEST_F(GitRetries, NoRetryOnceAStopIsRequested) {
  // Requested before the failure: nothing is tried at all.
  {
    std::string url = Flaky("503", 1, "src/full.git");
    pelmar::base::StopSource source;
    source.Request(SIGINT);
    GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
    client.Retry = NoPauses();
    client.IO.stop = source.Token();
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(url);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "收到中断信号 SIGINT，操作已中止");
    EXPECT_EQ(RetryLines(out), 0) << out;
    EXPECT_EQ(Seen(), 0) << "no child started";
  }
  // Requested during a (very long) pause: the pause ends and the failure is returned.
  {
    std::string url = Flaky("503", 1, "src/full.git");
    pelmar::base::StopSource source;
    GitClient client = NewGitClient(work_->path() + "/second", "", S("user"), S("password"), pelmar::testing::ProcessSession());
    client.Retry.pauses = {std::chrono::hours(1)};
    client.IO.stop = source.Token();
    std::thread stopper([&source] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      source.Request(SIGTERM);
    });
    ::testing::internal::CaptureStdout();
    auto err = client.Fetch(url);
    std::string out = ::testing::internal::GetCapturedStdout();
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find("returned error: 503"), std::string::npos) << err->text();
    EXPECT_EQ(RetryLines(out), 1) << out;
    EXPECT_EQ(Seen(), 1);
  }
}

// The password in an address never reaches git or the console; the credentials of the client do,
// unchanged.
TEST_F(GitRetries, OddPasswordsInAddressesAndInCredentials) {
  std::string base = S("http_url");
  std::string url = base.substr(0, 7) + "someone:a/b#c?d@e%f g@" + base.substr(7) + "/src/full.git";
  GitClient client = NewGitClient(WorkDir(), "", S("user"), S("password"), pelmar::testing::ProcessSession());
  ::testing::internal::CaptureStdout();
  auto err = client.Fetch(url);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(out, InfoLine(" -- Git数据传输 -- 克隆 " + base.substr(0, 7) + "someone:xxxxx@" + base.substr(7) +
                          "/src/full.git 到 " + WorkDir() + " \n"));
  EXPECT_EQ(Refs(WorkDir()), Refs(root_ + "/src/full.git"));
  EXPECT_EQ(Git({"config", "remote.sync-source.url"}, WorkDir()), base + "/src/full.git\n");

  // Configured credentials reach the server unchanged, whatever the password holds.
  std::string target = MakeTarget();
  GitClient odd = NewGitClient(WorkDir(), "", S("odd_user"), S("odd_password"), pelmar::testing::ProcessSession());
  ASSERT_FALSE(S("odd_password").empty());
  auto pushed = odd.Push(base + "/" + target);
  ASSERT_FALSE(pushed) << pushed->text();
  EXPECT_EQ(Refs(root_ + "/" + target), Refs(root_ + "/src/full.git"));
}

}  // namespace
