#include "transfer/git_env.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"

namespace pelmar::transfer {

namespace fs = std::filesystem;

namespace {

// Answers a credential request of git or git-lfs for the one host it is meant for, from the
// environment, so the secret never lands in argv, in a URL, on disk or in a credential store. A
// request for any other host (a storage server an LFS answer points at) gets nothing, so the
// secret never travels there.
constexpr const char* kCredentialHelper =
    "!f() { test \"$1\" = get || exit 0; h=; "
    "while IFS= read -r l; do case \"$l\" in host=*) h=\"${l#host=}\";; esac; done; "
    "test \"$h\" = \"$PELMAR_GIT_HOST\" || exit 0; "
    "printf 'username=%s\\npassword=%s\\n' \"$PELMAR_GIT_USERNAME\" \"$PELMAR_GIT_PASSWORD\"; }; f";

constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

std::string ErrnoText(int code) { return std::strerror(code); }

Err WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error("open " + path + ": " + ErrnoText(errno));
  out << text;
  out.close();
  if (!out) return Error("write " + path + ": failed");
  return std::nullopt;
}

// A value of the ssh configuration file: quoted, with ssh's "%" tokens escaped.
Result<std::string> SSHConfigValue(const std::string& text) {
  if (text.find('"') != std::string::npos || HasControl(text)) {
    return Fail("the path " + text + " cannot be handed to ssh");
  }
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return "\"" + escaped + "\"";
}

// The known-hosts files: SSH_KNOWN_HOSTS (colon-separated) when set, else the user's and the system's.
std::vector<std::string> KnownHostsFiles() {
  std::vector<std::string> files;
  if (auto list = base::GetEnv("SSH_KNOWN_HOSTS"); list && !list->empty()) {
    for (const auto& item : base::Split(*list, ':')) {
      if (!item.empty()) files.push_back(item);
    }
    if (!files.empty()) return files;
  }
  if (auto home = base::HomeDir()) files.push_back((*home / ".ssh" / "known_hosts").string());
  files.push_back("/etc/ssh/ssh_known_hosts");
  return files;
}

Result<std::string> SSHConfig(const std::string& key_path) {
  auto key = SSHConfigValue(key_path);
  if (!key) return std::unexpected(key.error());
  std::string known;
  for (const auto& file : KnownHostsFiles()) {
    auto value = SSHConfigValue(file);
    if (!value) return std::unexpected(value.error());
    known += " " + *value;
  }
  std::string config = "Host *\n";
  config += "  User git\n";
  config += "  IdentityFile " + *key + "\n";
  config += "  IdentitiesOnly yes\n";
  config += "  IdentityAgent none\n";
  config += "  PubkeyAuthentication yes\n";
  config += "  PreferredAuthentications publickey\n";
  config += "  PasswordAuthentication no\n";
  config += "  KbdInteractiveAuthentication no\n";
  config += "  BatchMode yes\n";
  config += "  StrictHostKeyChecking yes\n";
  config += "  UserKnownHostsFile" + known + "\n";
  config += "  GlobalKnownHostsFile none\n";
  config += "  UpdateHostKeys no\n";
  config += "  ForwardAgent no\n";
  config += "  ForwardX11 no\n";
  config += "  ClearAllForwardings yes\n";
  config += "  ControlMaster no\n";
  config += "  ControlPath none\n";
  config += "  ConnectTimeout 30\n";
  config += "  ServerAliveInterval 30\n";
  config += "  ServerAliveCountMax 4\n";
  config += "  LogLevel ERROR\n";
  return config;
}

// The environment and the private directory of the files it names.
struct Built {
  SecretDir scratch;
  std::vector<std::string> env;
};

// Git configuration in command-line scope, in the order given (GIT_CONFIG_COUNT / _KEY_n / _VALUE_n).
using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

// The part of the configuration that belongs to the remote of `auth`: its credentials, offered to
// its host only, and its LFS endpoint. Variables the configuration refers to go into `env`.
Err AddRemote(const GitAuth& auth, const SecretDir& scratch, ConfigPairs& config, std::vector<std::string>& env) {
  if (auth.kind == GitAuth::Kind::SSHKey) {
    auto text = SSHConfig(auth.key_path);
    if (!text) return text.error();
    std::string path = scratch.path() + "/ssh_config";
    if (auto err = WriteFile(path, *text)) return err;
    // git hands the command to `sh -c`, git-lfs splits it into words itself: a single-quoted path
    // reads the same to both.
    if (path.find('\'') != std::string::npos) return Error("the path " + path + " cannot be handed to ssh");
    transfer::SetEnv(env, "GIT_SSH_COMMAND", "ssh -F '" + path + "'");
    transfer::SetEnv(env, "GIT_SSH_VARIANT", "ssh");
    return std::nullopt;
  }
  // HTTP(S): git-lfs reaches the server git reaches, whatever a .lfsconfig in the repository's
  // content says (given here, the endpoint outranks it), and the credentials go to that origin only.
  auto split = base::SplitURL(auth.url);
  if (!split) return Error("not an HTTP address: " + auth.display);
  const std::string origin = std::string(split->scheme) + "://" + std::string(split->hostport);
  const std::string endpoint = LFSEndpointOf(auth.url);
  config.emplace_back("lfs.url", endpoint);
  config.emplace_back("lfs." + endpoint + ".locksverify", "false");
  if (auth.kind == GitAuth::Kind::Token) {
    // The value is in the environment only; it is sent on every request to the remote's origin.
    config.emplace_back("http." + origin + "/.extraHeader", "Authorization: Bearer " + auth.secret);
    return std::nullopt;
  }
  // Known up front, so git-lfs has no reason to note it in the repository's configuration.
  config.emplace_back("lfs." + endpoint + ".access", "basic");
  config.emplace_back("credential.helper", kCredentialHelper);
  config.emplace_back("credential.useHttpPath", "true");
  transfer::SetEnv(env, "PELMAR_GIT_HOST", std::string(split->hostport));
  transfer::SetEnv(env, "PELMAR_GIT_USERNAME", auth.username);
  transfer::SetEnv(env, "PELMAR_GIT_PASSWORD", auth.secret);
  return std::nullopt;
}

// git's TLS library does not read SSL_CERT_FILE; hand it over while keeping the system's CAs.
Err AddCertificates(const SecretDir& scratch, std::vector<std::string>& env) {
  if (auto extra = base::GetEnv("SSL_CERT_FILE"); extra && !extra->empty()) {
    std::string bundle;
    for (const std::string& file : {std::string(kSystemCABundle), *extra}) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      bundle += text.str();
      if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    }
    std::string path = scratch.path() + "/ca-bundle.pem";
    if (auto err = WriteFile(path, bundle)) return err;
    transfer::SetEnv(env, "GIT_SSL_CAINFO", path);
  }
  if (auto dir = base::GetEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    transfer::SetEnv(env, "GIT_SSL_CAPATH", *dir);
  }
  return std::nullopt;
}

Err Build(const GitAuth* auth, Built& out) {
  std::vector<std::string> env = transfer::CurrentEnvironment();
  // Nothing of git's own variables, nor of ours, comes from this process's environment. The proxy
  // variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, ALL_PROXY and the lower-case forms) stay as they
  // are: git and git-lfs read them from the same list.
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("GIT_") || entry.starts_with("PELMAR_GIT_");
  });
  for (const char* name : {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "SSH_AUTH_SOCK"}) transfer::UnsetEnv(env, name);
  transfer::SetEnv(env, "GIT_CONFIG_NOSYSTEM", "1");
  transfer::SetEnv(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  transfer::SetEnv(env, "GIT_TERMINAL_PROMPT", "0");
  transfer::SetEnv(env, "GIT_PROTOCOL_FROM_USER", "0");
  transfer::SetEnv(env, "LC_ALL", "C");
  transfer::SetEnv(env, "LANGUAGE", "C");

  // Command-line scope wins over a repository's own file: an opened local repository cannot turn
  // certificate checks off, store our credentials or run its hooks.
  ConfigPairs config = {
      {"credential.helper", ""},  // drops every helper configured before
      {"core.askPass", ""},
      {"http.sslVerify", "true"},
      {"core.hooksPath", "/dev/null"},
      {"protocol.file.allow", "never"},
      {"protocol.ext.allow", "never"},
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
  };
  if (auth != nullptr) {
    if (auto err = out.scratch.Create("pelmar-git")) return err;
    if (auto err = AddRemote(*auth, out.scratch, config, env)) return err;
    if (auto err = AddCertificates(out.scratch, env)) return err;
  }
  transfer::SetEnv(env, "GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    transfer::SetEnv(env, "GIT_CONFIG_KEY_" + std::to_string(i), config[i].first);
    transfer::SetEnv(env, "GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second);
  }
  out.env = std::move(env);
  return std::nullopt;
}

}  // namespace

bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::optional<std::string> GitDirOf(const fs::path& dir) {
  std::error_code ec;
  fs::path path = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  // What git itself asks of a git directory: HEAD, objects and refs.
  auto is_git_dir = [&ec](const fs::path& candidate) {
    return fs::is_regular_file(candidate / "HEAD", ec) && fs::is_directory(candidate / "objects", ec) &&
           fs::is_directory(candidate / "refs", ec);
  };
  if (is_git_dir(path / ".git")) return (path / ".git").string();
  if (is_git_dir(path)) return path.string();
  return std::nullopt;
}

SecretDir::~SecretDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  base::UnregisterSecretPath(path_);
}

Err SecretDir::Create(const std::string& prefix) {
  std::string base = base::GetEnv("TMPDIR").value_or("/tmp");
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return Error("mkdtemp " + pattern + ": " + ErrnoText(errno));
  path_ = buffer.data();
  base::RegisterSecretPath(path_);
  return std::nullopt;
}

Result<GitEnv> MakeGitEnv(const GitAuth* auth) {
  auto built = std::make_shared<Built>();
  if (auto err = Build(auth, *built)) return std::unexpected(*err);
  return GitEnv{built->env, built};
}

std::string Scrub(std::string text, const std::string& secret) {
  if (secret.size() < 3) return text;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), "xxxxx");
    at += 5;
  }
  return text;
}

std::vector<std::string> FinalLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& raw : base::Split(text, '\n')) {
    std::string line = raw;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    lines.push_back(line);
  }
  return lines;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

GitRunner::GitRunner(const GitAuth* auth, std::string gitDir, transfer::Session io)
    : auth_(auth), git_dir_(std::move(gitDir)), io_(std::move(io)) {}

Err GitRunner::Prepare() {
  auto env = MakeGitEnv(auth_);
  if (!env) return env.error();
  env_ = std::move(*env);
  return std::nullopt;
}

transfer::ProcessSpec GitRunner::Spec(std::vector<std::string> argv, Show show, Where where) const {
  transfer::ProcessSpec spec{.stop = io_.stop};
  spec.argv = std::move(argv);
  spec.env = env_.vars;
  if (where == Where::Inside && !git_dir_.empty()) {
    transfer::SetEnv(*spec.env, "GIT_DIR", git_dir_);
    spec.cwd = git_dir_;
  }
  spec.out = transfer::Output::Capture;
  spec.err = (show == Show::Progress && StderrIsTerminal()) ? transfer::Output::Tee : transfer::Output::Capture;
  spec.tee = io_.progress;
  return spec;
}

Result<transfer::ProcessResult> GitRunner::RunSpec(const transfer::ProcessSpec& spec) const {
  auto result = transfer::Run(spec);
  if (result && auth_ != nullptr) {
    result->out = Scrub(std::move(result->out), auth_->secret);
    result->err = Scrub(std::move(result->err), auth_->secret);
  }
  return result;
}

std::string LFSEndpointOf(const std::string& repositoryURL) {
  std::string url = repositoryURL;
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url + (url.ends_with(".git") ? "" : ".git") + "/info/lfs";
}

}  // namespace pelmar::transfer
