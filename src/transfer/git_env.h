#pragma once
// What git and git-lfs are given for one side of a transfer, and the one way both are run: the
// repository they work in, the environment that carries the side's credentials (built in one
// place, for both programs alike), the task's stop token and progress, and the secret scrubbed from
// whatever they print. Used by the git client and by the LFS carry-over.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "transfer/process.h"
#include "transfer/session.h"

namespace pelmar::transfer {

// How git is to authenticate for one address.
struct GitAuth {
  enum class Kind { Token, Basic, SSHKey };
  Kind kind = Kind::Basic;
  std::string url;       // what git is given: no user name or password, for SSH the user "git"
  std::string display;   // the address for messages (password removed)
  std::string username;  // Basic
  std::string secret;    // the password (Basic) or the token (Token)
  std::string key_path;  // SSHKey: absolute path of a checked, passphrase-free private key
};

// The git directory of the repository in `dir`, as an absolute path: dir/.git (a work tree), else
// dir itself (a bare repository), whichever first holds what git asks of a git directory (a HEAD
// file, an objects and a refs directory). Anything else gives nullopt: parent directories are
// never searched, a .git file (the "gitdir:" link of a linked work tree or a submodule) is not
// followed, and a .git directory without those is no repository.
std::optional<std::string> GitDirOf(const std::filesystem::path& dir);

// A private directory (mode 0700) under TMPDIR for one transfer's files that hold or point at
// credentials, removed with the object. While it exists it is registered with
// base::RegisterSecretPath, so that base::RemoveSecretPaths removes it should the object never be
// destroyed (an interrupted run).
class SecretDir {
 public:
  SecretDir() = default;
  SecretDir(const SecretDir&) = delete;
  SecretDir& operator=(const SecretDir&) = delete;
  ~SecretDir();
  // Makes "$TMPDIR/<prefix>-XXXXXX" (TMPDIR unset or empty: /tmp).
  Err Create(const std::string& prefix);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment every git and git-lfs child gets for `auth` (nullptr: no credentials), the same
// for both programs: isolated from the user's and the system's git settings, never prompting,
// secrets only in variables, each credential offered to the remote's host only (a bearer header
// scoped to its origin, a password helper that answers for its host alone), the LFS endpoint
// derived from the remote's address (LFSEndpointOf), and the proxy variables of this process as
// they are, so both programs choose the same proxy. Files it names (ssh configuration, CA bundle)
// exist as long as `files` is held.
struct GitEnv {
  std::vector<std::string> vars;  // "NAME=value"
  std::shared_ptr<void> files;
};
Result<GitEnv> MakeGitEnv(const GitAuth* auth);

// Whether a text holds a control character, which no credential or path handed to git may.
bool HasControl(const std::string& text);

// Replaces every occurrence of the secret (of at least 3 characters), should git or one of its
// helpers ever echo it.
std::string Scrub(std::string text, const std::string& secret);

// The lines of a program's standard error as finally shown (the last state of each "\r" update).
std::vector<std::string> FinalLines(const std::string& text);

// Whether this process's standard error is a terminal (where live progress is worth showing).
bool StderrIsTerminal();

// Runs git and git-lfs for one side of a transfer. Every child gets the environment of MakeGitEnv
// for the side's credentials, the session's stop token and progress function, and has the secret
// scrubbed from what it printed.
class GitRunner {
 public:
  // auth: the side's credentials, nullptr for local work without the network; it must outlive the
  // runner. gitDir: the repository the programs work in (their working directory and GIT_DIR),
  // empty when there is none.
  GitRunner(const GitAuth* auth, std::string gitDir, transfer::Session io);

  // Builds the environment; before the first run.
  Err Prepare();

  // Quiet: both streams are only collected. Progress: standard error is also shown live (on the
  // session's progress function) when this process's standard error is a terminal.
  enum class Show { Quiet, Progress };
  // Inside: in the repository. Outside: without it (a clone that makes it, a listing of a remote).
  enum class Where { Inside, Outside };

  // The ProcessSpec of one run; argv[0] is the program ("git" or "git-lfs"). A caller may adjust it (a
  // clean-up takes the session's token ForCleanup) before handing it to RunSpec.
  transfer::ProcessSpec Spec(std::vector<std::string> argv, Show show = Show::Quiet,
                             Where where = Where::Inside) const;
  // Runs a spec made by Spec; the secret is scrubbed from both streams.
  Result<transfer::ProcessResult> RunSpec(const transfer::ProcessSpec& spec) const;
  Result<transfer::ProcessResult> Run(std::vector<std::string> argv, Show show = Show::Quiet,
                                      Where where = Where::Inside) const {
    return RunSpec(Spec(std::move(argv), show, where));
  }

  const GitAuth* auth() const { return auth_; }
  const transfer::Session& io() const { return io_; }

 private:
  const GitAuth* auth_;
  std::string git_dir_;
  transfer::Session io_;
  GitEnv env_;
};

// The LFS endpoint git-lfs derives from a repository's HTTP(S) URL: "<url>.git/info/lfs", or
// "<url>/info/lfs" when the URL already ends in ".git".
std::string LFSEndpointOf(const std::string& repositoryURL);

}  // namespace pelmar::transfer
