#pragma once
// Moves every branch and tag with the `git` program: Fetch into a fresh bare repository,
// Push from a repository on disk. Credentials reach git only through its environment.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "transfer/git_env.h"
#include "transfer/session.h"

namespace pelmar::transfer {

inline constexpr const char* kFetchRemote = "sync-source";
inline constexpr const char* kPushRemote = "pelmar-sync-origin";
inline constexpr const char* kTagsRefSpec = "refs/tags/*:refs/tags/*";
inline constexpr const char* kHeadsRefSpec = "refs/heads/*:refs/heads/*";
inline constexpr const char* kSSHUser = "git";

// One branch or tag: its full name and the object id it points at.
struct RemoteRef {
  std::string name;  // e.g. refs/heads/main, refs/tags/v1
  std::string oid;
  bool operator==(const RemoteRef&) const = default;
};

// One ref change of a sync. `oid` empty deletes the ref. `expected` is what the target must still
// hold for the change to go through (empty: the ref must not exist there); the server compares it
// while it takes the push, so work pushed to the target meanwhile is never overwritten.
struct RefUpdate {
  std::string name;
  std::string oid;
  std::string expected;
  bool operator==(const RefUpdate&) const = default;
};

// What a push of ref updates did.
struct UpdatesPushed {
  bool atomic = true;                // one transaction: all of them went through, or none
  std::vector<std::string> applied;  // the refs the target took
  std::vector<std::string> refused;  // "<ref> <git's reason>" of those it did not
};

// How a clone, push or listing that failed for a transient reason (a dropped, refused or timed-out
// connection, an HTTP 5xx answer, the remote hanging up) is tried again: one pause before each retry,
// so pauses.size() retries at most. Refused credentials, rejected refs and missing repositories are
// final, and nothing is retried once a stop was requested.
struct RetryPolicy {
  std::vector<std::chrono::milliseconds> pauses = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4)};
};

class GitClient {
 public:
  std::string WorkDir;
  std::string SSHPublicKeyPath;  // the private key file; the name is historical
  std::string Username;
  std::string Password;          // or an access token when Username is empty
  RetryPolicy Retry;
  // Refs (full names) that Push leaves out, as negative refspecs: the configuration excluded them.
  std::vector<std::string> ExcludedRefs;
  // Where its lines go, the stop token its pauses and processes obey, where git's live progress
  // goes: the session of the task it works for.
  transfer::Session IO;

  explicit GitClient(transfer::Session io) : IO(std::move(io)) {}
  virtual ~GitClient() = default;
  // Every branch and tag of remoteURL into a new bare repository in WorkDir (remote "sync-source").
  virtual Err Fetch(const std::string& remoteURL);
  // Every branch and tag of the repository in WorkDir to remoteURL (remote "pelmar-sync-origin").
  virtual Err Push(const std::string& remoteURL);
  // Brings the bare repository in WorkDir level with remoteURL: new objects only, every branch and
  // tag taken as the source has it (a rewritten branch too), and refs gone at the source pruned.
  virtual Err FetchUpdate(const std::string& remoteURL);
  // Pushes exactly these changes from the repository in WorkDir, each guarded by its expected
  // value, as one atomic push where the server offers that; one by one where it does not. The
  // repository's configuration is left untouched. An error when the push did not run at all.
  virtual Result<UpdatesPushed> PushUpdates(const std::string& remoteURL, const std::vector<RefUpdate>& updates);
  // Every branch and tag at remoteURL as the server lists them (tags unpeeled), sorted by name.
  virtual Result<std::vector<RemoteRef>> ListRefs(const std::string& remoteURL);
  // Every branch and tag of the repository in WorkDir, sorted by name.
  virtual Result<std::vector<RemoteRef>> LocalRefs();
  // Bytes on disk of the objects reachable from `tips` and not from `known` in the repository in
  // WorkDir: about what a push of those tips to a server that has `known` sends. Ids the repository
  // lacks are passed over.
  virtual Result<int64_t> DiskUsage(const std::vector<std::string>& tips, const std::vector<std::string>& known);
};

// Bytes the objects of a repository take on disk (packs and loose objects); 0 when unreadable.
int64_t ObjectBytes(const std::string& gitDir);

GitClient NewGitClient(const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
                       const std::string& password, const transfer::Session& io);

// The address parser lives in base, where the masking of printed addresses uses it too.
using base::Endpoint;
using base::ParseEndpoint;
using base::RedactURL;

// Picks the authentication from the address's protocol; SSH keys are read and checked here.
// Prints the "[内部异常]" failure lines for an unparsable address or an unusable key to io.out.
Result<GitAuth> genAuthByRemoteURL(const std::string& remoteURL, const std::string& username,
                                   const std::string& password, const std::string& sshKeyPath,
                                   const transfer::Session& io);

}  // namespace pelmar::transfer
