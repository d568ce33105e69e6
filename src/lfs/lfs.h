#pragma once
// Git LFS objects carried beside the git data with the `git-lfs` program: is LFS in use, fetch
// every object of every branch and tag from the source, push them to the target, and count what
// the target holds afterwards. Credentials reach git-lfs the way they reach git: through the
// environment only, never in argv, never in a URL or a configuration file on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "transfer/session.h"

namespace pelmar::lfs {

inline constexpr const char* kProgram = "git-lfs";

// One side's credentials, as the git transfer client takes them.
struct Credentials {
  std::string sshKeyPath;
  std::string username;
  std::string password;  // or an access token when username is empty
};

// One large object: its SHA-256 id and size in bytes.
struct Object {
  std::string oid;
  int64_t size = 0;
  bool operator==(const Object&) const = default;
};

struct Tally {
  int64_t objects = 0;
  int64_t bytes = 0;
  bool operator==(const Tally&) const = default;
};

// The number and total size of a list of objects (ids counted once).
Tally Count(const std::vector<Object>& objects);

// Whether git-lfs is on PATH.
bool Available();

// The failure line of a source that uses LFS when git-lfs is missing.
std::string MissingProgramText();

// Whether a branch or tag of the repository in `repoDir` (bare, or a work tree with .git) carries
// a .gitattributes, at any depth, that sends files through the LFS filter. The processes it starts
// obey io.stop.
Result<bool> UsesLFS(const std::string& repoDir, const transfer::Session& io);

// The same question for a remote, asked without writing anywhere but a private temporary
// directory (registered as a secret path while it exists): the tips of its branches and tags
// (depth 1) are fetched there and looked at. Lines go to io.out, the processes obey io.stop.
Result<bool> RemoteUsesLFS(const std::string& remoteURL, const Credentials& creds, const transfer::Session& io);

// Object ids in a "git-lfs ls-files --json" listing, in listing order, each once.
Result<std::vector<Object>> ParseListing(const std::string& json);

// The "objects" of a batch API answer that the server holds: no error and the asked size.
Result<std::vector<Object>> ParseBatchAnswer(const std::string& json, const std::vector<Object>& asked);

// Which of `objects` the batch API at `endpoint` (transfer::LFSEndpointOf) says it holds, asked with the
// Authorization value `authorization`, through the proxy http::ProxyFor chooses; the requests obey
// io.stop and trace to io.out.
Result<std::vector<Object>> HeldAt(const std::string& endpoint, const std::string& authorization,
                                   const std::vector<Object>& objects, const transfer::Session& io);

// What one repository's carry-over needs. sourceURL empty: the repository in repoDir is the
// source itself (a local source) and nothing is fetched.
struct CarryOverSpec {
  std::string repoDir;
  std::string sourceURL;
  Credentials source;
  std::string targetURL;
  Credentials target;
  // The source's host reports LFS objects for it: the objects are looked for even when no
  // .gitattributes names the filter (attributes removed later, or never committed).
  bool sourceReportsLFS = false;
  // The task's console, stop token and progress: its lines, processes and git-lfs's progress.
  transfer::Session io;
};

// After the git data reached the target: when the repository uses LFS, fetches every object of
// every branch and tag from the source, pushes them all to the target and checks that the
// target holds the same number and total size. Prints one line per event to spec.io.out; a
// repository without LFS prints nothing and returns an empty tally. Objects the source lacks fail
// it, naming their number and the first five ids.
Result<Tally> CarryOver(const CarryOverSpec& spec);

}  // namespace pelmar::lfs
