/*
 * Builds a client holding the caller's settings, whose Fetch and Push ignore the address and
 * return a fixed error without transferring anything.
 */
#include "transfer/git_client.h"

// Replaced by the git transfer client.
namespace pelmar::remote {

Err GitClient::Fetch(const std::string&) { return Error("not built yet"); }
Err GitClient::Push(const std::string&) { return Error("not built yet"); }
GitClient NewGitClient(const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
                       const std::string& password) {
  GitClient client;
  // The paths and credentials are stored unchecked, so a wrong one raises no error here.
  client.WorkDir = workDir;
  client.SSHPublicKeyPath = sshKeyPath;
  client.Username = username;
  client.Password = password;
  return client;
}

}  // namespace pelmar::remote
