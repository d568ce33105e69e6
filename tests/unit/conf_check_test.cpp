/*
 * Table-driven checks of two lookups: whether a Remote's field, chosen by its key name, is filled,
 * and whether a name is in the fixed platform list. Both match names exactly, case included.
 */
#include "conf/check.h"

#include <gtest/gtest.h>

namespace {

TEST(ConfCheck, StringFieldIsNotEmpty) {
  pelmar::conf::Remote filled;
  // One blank counts as filled, so the check must not trim.
  filled.OrgID = " ";
  filled.Host = "h";
  pelmar::conf::Remote empty;
  struct Case {
    const char* key;
    const pelmar::conf::Remote* input;
    bool expected;
  };
  // AsMember passes even on a default Remote; an unknown key gives false.
  const Case cases[] = {
      {"OrgID", &empty, false},    {"OrgID", &filled, true},     {"orgID", &filled, false},
      {"Host", &filled, true},     {"HOST", &filled, false},     {"Platform", &filled, false},
      {"AsMember", &empty, true},  {"Missing", &filled, false},  {"", &filled, false},
      {"LocalSSHKeyPath", &empty, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmar::check::StringFieldIsNotEmpty(c.key, *c.input), c.expected) << c.key;
  }
}

TEST(ConfCheck, IsCodeHostingPlatform) {
  EXPECT_EQ(pelmar::check::ValidCodeHostingPlatform(), (std::vector<std::string>{"gitlab", "github", "gitea"}));
  const std::pair<const char*, bool> cases[] = {
      {"gitlab", true}, {"github", true}, {"gitea", true}, {"GitLab", false}, {"gitlab ", false}, {"common", false}, {"", false}};
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(pelmar::check::IsCodeHostingPlatform(name), expected) << name;
  }
}

}  // namespace
