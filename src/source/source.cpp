/*
 * Maps platforms to their configuration words, console spellings and API support, and turns a
 * project's access level into a missing-permission error; one constant table serves both word
 * lookups, so they stay inverse.
 */
#include "source/source.h"

namespace pelmar::source {

namespace {

struct Known {
  std::string_view word;
  Platform platform;
};
// Each word and each platform appears once, so row order does not matter; a platform without a row
// could be neither parsed nor named.
constexpr Known kKnown[] = {{"gitlab", Platform::kGitlab}, {"github", Platform::kGithub}, {"gitea", Platform::kGitea},
                            {"common", Platform::kCommon}, {"local", Platform::kLocal}};

}  // namespace

Err MissingAdminRights(Platform platform, const Project& project) {
  // Level 40 (maintain) still fails here, as does 0, the level when the platform shows none.
  if (project.AccessLevel >= 50) return std::nullopt;
  return Error(std::string(NamesOf(platform).proper) + " 令牌对仓库 " + project.PathWithNamespace +
               " 缺少 admin 权限，无法读取 Webhook 和保护分支");
}

std::optional<Platform> ParsePlatform(std::string_view name) {
  for (const auto& known : kKnown) {
    if (known.word == name) return known.platform;
  }
  return std::nullopt;
}

std::string_view PlatformWord(Platform platform) {
  for (const auto& known : kKnown) {
    if (known.platform == platform) return known.word;
  }
  return "";
}

bool HasAPI(Platform platform) {
  return platform == Platform::kGitlab || platform == Platform::kGithub || platform == Platform::kGitea;
}

Names NamesOf(Platform platform) {
  switch (platform) {
    case Platform::kGitlab:
      return {"GitLab", "Gitlab", "gitlab"};
    case Platform::kGithub:
      return {"GitHub", "GitHub", "GitHub"};
    case Platform::kGitea:
      return {"Gitea", "Gitea", "Gitea"};
    case Platform::kCommon:
    case Platform::kLocal:
      // Listed instead of a default label, so compilers that check enum switches can report a
      // newly added platform.
      break;
  }
  return {"", "", ""};
}

}  // namespace pelmar::source
