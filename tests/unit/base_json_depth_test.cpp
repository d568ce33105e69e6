#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json_depth.h"
#include "gitlab/client.h"
#include "pelmar/pelmar.h"
#include "sdk/common/common.h"
#include "sdk/openapi/openapi.h"

namespace {

using pelmar::base::JsonDeeperThan;

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    int limit;
    bool deeper;
  } cases[] = {
      {"empty text", "", 0, false},
      {"scalar", "42", 0, false},
      {"at the limit", "[{\"a\":[]}]", 3, false},
      {"one past the limit", "[{\"a\":[]}]", 2, true},
      {"brackets inside a string", "[\"[[[{{{\"]", 1, false},
      {"escaped quote keeps the string open", "[\"\\\"[[[\"]", 1, false},
      {"escaped backslash closes the string", "[\"\\\\\",[[]]]", 2, true},
      {"closing brackets bring the depth down", "[[]],[[]],[[]]", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonDeeperThan(c.text, c.limit), c.deeper) << c.name;
}

// Answers nested far beyond any real one used to overflow the stack while their error texts were
// built; each reader now turns them into an error value or keeps them as plain text.
TEST(JsonDepth, DeeplyNestedAnswersAreRefusedNotFollowed) {
  const std::string deep = "{\"Code\":" + Nested(100000) + "}";
  const std::string deep_flag = "{\"success\":" + Nested(100000) + "}";

  // Not parsed: like any plain-text body, its first line cut to 200 characters.
  EXPECT_EQ(pelmar::gitlab::ReplyErrorMessage(deep), deep.substr(0, 200));

  for (long status : {200L, 400L, 503L}) {
    auto answer = pelmar::sdk::openapi::DecodeAnswer(status, {{"Content-Type", "application/json"}}, deep, "json");
    ASSERT_FALSE(answer.has_value()) << status;
    EXPECT_EQ(pelmar::sdk::openapi::ErrorText(answer.error()), "the answer body nests deeper than 128 levels") << status;
  }

  auto server = pelmar::sdk::common::NewServerError(400, deep, {}, "", pelmar::console::Stdout());
  EXPECT_EQ(server.Message, deep);
  EXPECT_EQ(server.ErrorCode, "");

  auto flag = pelmar::target::DecodeFlag(deep_flag, {"success"});
  ASSERT_FALSE(flag.has_value());
  EXPECT_EQ(flag.error().text(), "cannot decode the answer: it nests deeper than 128 levels");
}

// Depth within the limit is read as before.
TEST(JsonDepth, ShallowAnswersStillDecode) {
  auto answer = pelmar::sdk::openapi::DecodeAnswer(
      200, {}, "{\"success\":true,\"result\":{\"namespaceId\":7,\"path\":\"org\",\"x\":" + Nested(100) + "}}", "json");
  ASSERT_TRUE(answer.has_value());
  auto typed = pelmar::sdk::openapi::ToOrganizationResponse(*answer);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->body.result->namespaceId, 7);
  EXPECT_EQ(pelmar::gitlab::ReplyErrorMessage("{\"message\":" + Nested(3, "\"taken\"") + "}"), "[[[taken]]]");
}

}  // namespace
