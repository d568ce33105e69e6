#pragma once
// Moves every branch and tag with the `git` program: Fetch into a fresh bare repository,
// Push from a repository on disk. Credentials reach git only through its environment.

#include <string>

#include "base/error.h"

namespace pelmar::remote {

class GitClient {
 public:
  std::string WorkDir;
  std::string SSHPublicKeyPath;  // the private key file; the name is historical
  std::string Username;
  std::string Password;          // or an access token when Username is empty

  virtual ~GitClient() = default;
  // Every branch and tag of remoteURL into a new bare repository in WorkDir (remote "sync-source").
  virtual Err Fetch(const std::string& remoteURL);
  // Every branch and tag of the repository in WorkDir to remoteURL (remote "pelmar-sync-origin").
  virtual Err Push(const std::string& remoteURL);
};

GitClient NewGitClient(const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
                       const std::string& password);

}  // namespace pelmar::remote
