#include "conf/check.h"

#include <algorithm>

namespace pelmar::check {

namespace {

struct StringField {
  std::string_view name;
  std::string conf::Remote::*member;
};

constexpr StringField kStringFields[] = {
    {"Platform", &conf::Remote::Platform},   {"APIEndpoint", &conf::Remote::APIEndpoint},
    {"AccessToken", &conf::Remote::AccessToken}, {"Host", &conf::Remote::Host},
    {"Username", &conf::Remote::Username},   {"Password", &conf::Remote::Password},
    {"AccessKey", &conf::Remote::AccessKey}, {"SecretKey", &conf::Remote::SecretKey},
    {"OrgID", &conf::Remote::OrgID},         {"LocalSSHKeyPath", &conf::Remote::LocalSSHKeyPath},
};

}  // namespace

bool StringFieldIsNotEmpty(std::string_view key, const conf::Remote& input) {
  for (const auto& field : kStringFields) {
    if (field.name == key) return !(input.*field.member).empty();
  }
  // The one field that is not a string counts as present.
  return key == "AsMember";
}

const std::vector<std::string>& ValidCodeHostingPlatform() {
  static const std::vector<std::string> platforms{"gitlab", "github", "gitea"};
  return platforms;
}

bool IsCodeHostingPlatform(std::string_view platform) {
  const auto& list = ValidCodeHostingPlatform();
  return std::find(list.begin(), list.end(), platform) != list.end();
}

}  // namespace pelmar::check
