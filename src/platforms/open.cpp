/*
 * Picks the client for one platform and hands it back behind the shared source interface. The
 * selected case builds its client from the address, token and stop token, passes a construction
 * error on unchanged, and otherwise converts the result to a pointer to API, so callers need no
 * platform type.
 */
#include "platforms/open.h"

#include "gitea/client.h"
#include "github/client.h"
#include "gitlab/client.h"

namespace pelmar::source {

Result<std::shared_ptr<API>> Open(Platform platform, const std::string& apiEndpoint, const std::string& token,
                                  base::StopToken stop) {
  switch (platform) {
    case Platform::kGitlab: {
      auto client = gitlab::NewGitlabClient(apiEndpoint, token, std::move(stop));
      if (!client) return std::unexpected(client.error());
      return std::shared_ptr<API>(*client);
    }
    case Platform::kGithub: {
      auto client = github::NewClient(apiEndpoint, token, std::move(stop));
      if (!client) return std::unexpected(client.error());
      return std::shared_ptr<API>(*client);
    }
    case Platform::kGitea: {
      auto client = gitea::NewClient(apiEndpoint, token, std::move(stop));
      if (!client) return std::unexpected(client.error());
      return std::shared_ptr<API>(*client);
    }
    // These platforms have no client here, so they leave the switch and reach the error below.
    case Platform::kCommon:
    case Platform::kLocal:
      break;
  }
  return Fail("no API client for this platform");
}

}  // namespace pelmar::source
