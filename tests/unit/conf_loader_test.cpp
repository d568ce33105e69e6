/*
 * Tests how settings text becomes a ConfigConf. Most cases go through Load, which parses the text
 * into a tree and decodes that tree with a map in place of the process environment; the prefixes
 * parse: and decode: tell which step failed. Decoding ignores the case of keys and lets a
 * non-empty variable replace a value whose key is in the file. The remaining tests cover limits on
 * size and nesting, reading from disk, and the choice of format and file by extension.
 */
#include "conf/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "server.h"

namespace {

namespace fs = std::filesystem;
using pelmar::conf::ConfigConf;

using Env = std::map<std::string, std::string>;

// The lambda owns the map, so the lookup stays usable after the caller's map is gone. Names
// compare exactly, case included. An unset variable gives nullopt, which is distinct from one set
// to an empty text.
pelmar::conf::EnvLookup FakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Parses and decodes text; the error text when either step fails.
std::expected<ConfigConf, std::string> Load(const std::string& yaml, Env env = {}) {
  auto root = pelmar::conf::ParseSettings(yaml);
  if (!root) return std::unexpected("parse: " + root.error().message);
  ConfigConf config;
  // Decode returns its error as an optional, so a value here means failure. The partly filled
  // config is then dropped and does not reach the test.
  if (auto err = pelmar::conf::Decode(*root, config, FakeEnv(std::move(env)))) return std::unexpected("decode: " + err->message);
  return config;
}

// Binary mode keeps CRLF and byte-order marks as given. The stream closes on return, so a read
// that follows sees the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(ConfLoader, MatchesKeysWithoutRegardToCase) {
  auto config = Load(
      "IMPORT:\n"
      "  Source:\n"
      "    PLATFORM: gitlab\n"
      "    APIENDPOINT: https://gitlab.example.com\n"
      "    LocalSshKeyPath: /k\n"
      "  target:\n"
      "    OrgId: org-1\n"
      "  PROJECTLISTPATH: p.csv\n"
      "  usermappath: u.csv\n"
      "  WorkDir: /w\n"
      "  unknownKey: ignored\n");
  // Load succeeding also shows that unknownKey is skipped rather than refused.
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->GetSourcePlatform(), "gitlab");
  EXPECT_EQ(config->GetSourceApiEndpoint(), "https://gitlab.example.com");
  EXPECT_EQ(config->GetSourceLocalSSHKeyPath(), "/k");
  EXPECT_EQ(config->GetTargetOrgID(), "org-1");
  EXPECT_EQ(config->GetProjectListPath(), "p.csv");
  EXPECT_EQ(config->GetUserMapPath(), "u.csv");
  EXPECT_EQ(config->GetWorkDir(), "/w");
  // The text has no host under target, so the field keeps its empty default.
  EXPECT_EQ(config->GetTargetHost(), "");
}

// The last of duplicate keys wins without touching the earlier entry, whose node an alias may share;
// the parsed tree is left as it was, so a second decoding agrees with the first.
TEST(ConfLoader, DuplicateKeysLeaveAliasedEntriesAlone) {
  // The second source replaces the first as a whole: host a is not merged in, so the source host
  // ends up empty. The target still reads gitlab and a through the alias. Since case is ignored,
  // workDir and WORKDIR are duplicates as well, and w2 wins.
  auto root = pelmar::conf::ParseSettings(
      "import:\n"
      "  source: &first {platform: gitlab, host: a}\n"
      "  source: {platform: common}\n"
      "  target: *first\n"
      "  workDir: w1\n"
      "  WORKDIR: w2\n");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  for (int round = 1; round <= 2; ++round) {
    ConfigConf config;
    // The variable is set but empty, so it must not displace w2.
    ASSERT_EQ(pelmar::conf::Decode(*root, config, FakeEnv({{"IMPORT.WORKDIR", ""}})), std::nullopt);
    EXPECT_EQ(config.GetSourcePlatform(), "common") << round;
    EXPECT_EQ(config.GetSourceHost(), "") << round;
    EXPECT_EQ(config.GetTargetPlatform(), "gitlab") << round;
    EXPECT_EQ(config.GetTargetHost(), "a") << round;
    EXPECT_EQ(config.GetWorkDir(), "w2") << round;
  }
}

TEST(ConfLoader, ConvertsScalarsLeniently) {
  struct Case {
    const char* value;  // as written in the file for asMember
    std::optional<bool> expected;  // nullopt: decoding fails
  };
  // A plain number is true when it is not zero, so 2, -1 and 0.5 all pass. Quoted text is held to
  // a narrower set: "1" and "0" convert, "2" does not. An absent value, ~ and the empty text give
  // false, while yes is refused with or without quotes.
  const Case cases[] = {
      {"true", true},   {"True", true},     {"TRUE", true},   {"false", false}, {"FALSE", false},
      {"1", true},      {"0", false},       {"2", true},      {"-1", true},     {"0.5", true},
      {"\"true\"", true}, {"\"1\"", true},  {"\"0\"", false}, {"\"\"", false},  {"", false},
      {"~", false},     {"\"yes\"", std::nullopt}, {"yes", std::nullopt}, {"\"2\"", std::nullopt},
      {"[true]", std::nullopt}, {"{a: 1}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is pasted in as it stands, so quotes inside a case belong to the document and
    // decide whether it is read as text or as a plain scalar.
    auto config = Load(std::string("import:\n  source:\n    asMember: ") + c.value + "\n");
    if (c.expected) {
      ASSERT_TRUE(config.has_value()) << c.value << ": " << config.error();
      EXPECT_EQ(config->GetSourceAsMember(), *c.expected) << c.value;
    } else {
      EXPECT_FALSE(config.has_value()) << c.value;
    }
  }
}

TEST(ConfLoader, KeepMirrorsIsABooleanOfTheImportSection) {
  auto kept = Load("import:\n  keepMirrors: true\n");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(kept->GetKeepMirrors());
  auto absent = Load("import:\n  workDir: w\n");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->GetKeepMirrors());
  // A value that cannot be converted fails the whole decoding instead of falling back to false.
  EXPECT_FALSE(Load("import:\n  keepMirrors: sometimes\n").has_value());
}

// import.inheritedMembers: off unless the file (or its environment override) turns it on.
TEST(ConfLoader, InheritedMembersKey) {
  struct Case {
    std::string yaml;
    Env env;
    std::optional<bool> expected;  // nullopt: decoding fails
  } cases[] = {
      {"import:\n  workDir: w\n", {}, false},
      {"import:\n  inheritedMembers: true\n", {}, true},
      {"import:\n  INHERITEDMEMBERS: 1\n", {}, true},
      {"import:\n  inheritedMembers: false\n", {{"IMPORT.INHERITEDMEMBERS", "true"}}, true},
      {"import:\n  inheritedMembers: \"yes\"\n", {}, std::nullopt},
  };
  // In the fourth case the key is in the file as false, which is what allows the variable to turn
  // it to true.
  for (const auto& c : cases) {
    auto config = Load(c.yaml, c.env);
    if (c.expected) {
      ASSERT_TRUE(config.has_value()) << c.yaml << ": " << config.error();
      EXPECT_EQ(config->GetInheritedMembers(), *c.expected) << c.yaml;
    } else {
      EXPECT_FALSE(config.has_value()) << c.yaml;
    }
  }
}

TEST(ConfLoader, TakesScalarsAsTextWhereTextIsExpected) {
  // Scalars keep their spelling: 1.50 is not shortened to 1.5, and the quoted 007 keeps its zeros.
  // Null and an absent value give an empty text, while lists and maps are refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"12345", "12345"}, {"true", "true"}, {"1.50", "1.50"}, {"\"007\"", "007"}, {"~", ""},
      {"", ""},           {"[a, b]", std::nullopt},           {"{a: b}", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    auto config = Load(std::string("import:\n  target:\n    orgID: ") + value + "\n");
    if (expected) {
      ASSERT_TRUE(config.has_value()) << value << ": " << config.error();
      EXPECT_EQ(config->GetTargetOrgID(), *expected) << value;
    } else {
      EXPECT_FALSE(config.has_value()) << value;
    }
  }
}

TEST(ConfLoader, RejectsWrongShapes) {
  // Each of these is well-formed YAML with a map at the top, so the refusal has to come from
  // Decode and not from the parser.
  const char* cases[] = {
      "import: 5\n",
      "import: [1, 2]\n",
      "import:\n  source: text\n",
      "import:\n  workDir: {a: b}\n",
  };
  for (const char* yaml : cases) {
    auto config = Load(yaml);
    ASSERT_FALSE(config.has_value()) << yaml;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(config.error().rfind("decode: ", 0), 0u) << config.error();
  }
}

TEST(ConfLoader, EnvironmentOverridesKeysPresentInTheFile) {
  // The file writes AccessToken in mixed case, while its variable is named by the full path in
  // upper case, joined with dots.
  const std::string yaml =
      "import:\n"
      "  source:\n"
      "    AccessToken: from-file\n"
      "    host: h\n"
      "    asMember: false\n"
      "  workDir: /w\n";
  struct Case {
    const char* name;
    Env env;
    std::string token, host, work_dir, org;
    bool as_member;
  };
  // The values after the variables are token, host, work_dir, org and as_member. The file has no
  // target section, so IMPORT.TARGET.ORGID has nothing to override and org stays empty.
  const Case cases[] = {
      {"no variables", {}, "from-file", "h", "/w", "", false},
      {"dotted upper-case path", {{"IMPORT.SOURCE.ACCESSTOKEN", "from-env"}}, "from-env", "h", "/w", "", false},
      {"empty value has no effect", {{"IMPORT.SOURCE.ACCESSTOKEN", ""}}, "from-file", "h", "/w", "", false},
      {"key absent from the file", {{"IMPORT.TARGET.ORGID", "o"}}, "from-file", "h", "/w", "", false},
      {"lower-case name does not match", {{"import.source.host", "x"}}, "from-file", "h", "/w", "", false},
      {"boolean from text", {{"IMPORT.SOURCE.ASMEMBER", "true"}}, "from-file", "h", "/w", "", true},
      {"top-level path", {{"IMPORT.WORKDIR", "/env"}}, "from-file", "h", "/env", "", false},
  };
  for (const auto& c : cases) {
    auto config = Load(yaml, c.env);
    ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
    EXPECT_EQ(config->GetSourceAccessToken(), c.token) << c.name;
    EXPECT_EQ(config->GetSourceHost(), c.host) << c.name;
    EXPECT_EQ(config->GetWorkDir(), c.work_dir) << c.name;
    EXPECT_EQ(config->GetTargetOrgID(), c.org) << c.name;
    EXPECT_EQ(config->GetSourceAsMember(), c.as_member) << c.name;
  }
  // Text from a variable goes through the same boolean conversion as text from the file, so yes
  // makes decoding fail here too.
  EXPECT_FALSE(Load(yaml, {{"IMPORT.SOURCE.ASMEMBER", "yes"}}).has_value());
}

TEST(ConfLoader, TargetTimeLimitsInSeconds) {
  struct Case {
    std::string target;  // lines under import.target
    Env env;
    int connect;  // -1: the document is refused
    int stall;
  };
  // Without a value the limits are 15 seconds to connect and 60 to stall, also when the key is
  // there but empty. Quoted digits are accepted. Zero, fractions and 86401 are refused, and so is
  // a bad variable even when the file's own value is good.
  const Case cases[] = {
      {"    orgID: o\n", {}, 15, 60},
      {"    connectTimeout: 5\n    stallTimeout: 2\n", {}, 5, 2},
      {"    ConnectTimeout: \"30\"\n", {}, 30, 60},
      {"    stallTimeout:\n", {}, 15, 60},
      {"    stallTimeout: 2\n", {{"IMPORT.TARGET.STALLTIMEOUT", "9"}}, 15, 9},
      {"    connectTimeout: 0\n", {}, -1, 0},
      {"    connectTimeout: 1.5\n", {}, -1, 0},
      {"    stallTimeout: 86401\n", {}, -1, 0},
      {"    stallTimeout: soon\n", {}, -1, 0},
      {"    stallTimeout: [1]\n", {}, -1, 0},
      {"    stallTimeout: 2\n", {{"IMPORT.TARGET.STALLTIMEOUT", "x"}}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The 99 under source must not leak into the target: the first case still expects 15.
    auto config = Load("import:\n  target:\n" + c.target + "  source:\n    connectTimeout: 99\n", c.env);
    if (c.connect < 0) {
      ASSERT_FALSE(config.has_value());
      // The message has to give the path of the key and the expected unit, so that the entry can
      // be found in the file.
      EXPECT_NE(config.error().find("import.target."), std::string::npos) << config.error();
      EXPECT_NE(config.error().find("number of seconds"), std::string::npos) << config.error();
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->GetTargetConnectTimeout(), c.connect);
    EXPECT_EQ(config->GetTargetStallTimeout(), c.stall);
  }
}

TEST(ConfLoader, RefusesBadDocumentsWithoutCrashing) {
  // Each bracket opens a list inside the previous one, which would take a recursive parser 5000
  // levels down.
  std::string deep_flow(5000, '[');
  std::string deep_block;
  // Line i is indented by i spaces, so each k becomes the value of the k above it: 100 nested
  // maps.
  for (int i = 0; i < 100; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  std::string deep_dash;
  // A dash after a dash on the same line opens a sequence inside the outer one, giving 3000 levels
  // in about 6000 bytes.
  for (int i = 0; i < 3000; ++i) deep_dash += "- ";
  deep_dash += "x\n";
  std::string aliases = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list names the one before it ten times. a0 has 10 scalars, a1 stands for 100 and a9 for
  // ten thousand million, all from under 600 bytes, so the parser must refuse the text rather than
  // expand it.
  for (int i = 1; i < 10; ++i) {
    aliases += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) aliases += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    aliases += "]\n";
  }
  // The garbage case passes a length because its first byte is zero, where a C string would
  // already end. The 12 bytes include the literal's closing zero.
  const std::pair<const char*, std::string> refused[] = {
      {"top-level list", "- a\n- b\n"},
      {"top-level scalar", "just text\n"},
      {"syntax error", "import: [unclosed\n"},
      {"binary garbage", std::string("\x00\x01\x02\xff\xfe{{{:::", 12)},
      {"deep flow nesting", deep_flow},
      {"deep block nesting", deep_block},
      {"deep sequence nesting", deep_dash},
      {"alias explosion", aliases},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(pelmar::conf::ParseSettings(text).has_value()) << name;
  }
  // A document without content is valid and decodes without error. Bytes that are not UTF-8 are no
  // reason to refuse a value, and JSON passes through the same parser.
  const std::pair<const char*, std::string> accepted[] = {
      {"empty", ""},
      {"comments only", "# nothing\n"},
      {"invalid UTF-8 in a value", "import:\n  workDir: \"\xc3\x28\"\n"},
      {"JSON", R"({"import": {"source": {"platform": "gitlab", "asMember": true}}})"},
  };
  for (const auto& [name, text] : accepted) {
    auto root = pelmar::conf::ParseSettings(text);
    ASSERT_TRUE(root.has_value()) << name << ": " << root.error().message;
    ConfigConf config;
    EXPECT_FALSE(pelmar::conf::Decode(*root, config, FakeEnv({}))) << name;
  }
}

TEST(ConfLoader, ReadsFilesSafely) {
  pelmar::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  // The value alone is kMaxSettingsBytes long, so the key and quotes around it push the file over
  // the limit.
  WriteFile(dir / "big.yaml", "import:\n  workDir: \"" + std::string(pelmar::conf::kMaxSettingsBytes, 'x') + "\"\n");
  fs::create_directory(dir / "dir.yaml");
  WriteFile(dir / "ok.yaml", "import:\n  workDir: /w\n");
  using pelmar::conf::SettingsFormat;
  EXPECT_FALSE(pelmar::conf::ReadSettingsFile(dir / "big.yaml", SettingsFormat::Yaml).has_value());
  auto directory = pelmar::conf::ReadSettingsFile(dir / "dir.yaml", SettingsFormat::Yaml);
  // This must stop the test on failure, because error() may be called only on a result that holds
  // no value.
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().message.find("is a directory"), std::string::npos);
  EXPECT_FALSE(pelmar::conf::ReadSettingsFile(dir / "missing.yaml", SettingsFormat::Yaml).has_value());
  EXPECT_TRUE(pelmar::conf::ReadSettingsFile(dir / "ok.yaml", SettingsFormat::Yaml).has_value());
}

// Some editors save a UTF-8 byte-order mark; the first key must still be found.
TEST(ConfLoader, IgnoresAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<const char*, std::string> cases[] = {
      {"yaml", bom + "import:\n  workDir: /w\n  source:\n    platform: common\n"},
      {"yaml with crlf", bom + "import:\r\n  workDir: /w\r\n  source:\r\n    platform: common\r\n"},
      {"json", bom + R"({"import": {"workDir": "/w", "source": {"platform": "common"}}})"},
      {"comment first", bom + "# settings\nimport:\n  workDir: /w\n  source: {platform: common}\n"},
  };
  pelmar::testing::TempDir tmp;
  for (const auto& [name, text] : cases) {
    // Each text is decoded twice, from memory here and from a file below, because ParseSettings
    // and ReadSettingsFile are separate ways in and both must drop the mark.
    auto config = Load(text);
    ASSERT_TRUE(config.has_value()) << name << ": " << config.error();
    EXPECT_EQ(config->GetWorkDir(), "/w") << name;
    EXPECT_EQ(config->GetSourcePlatform(), "common") << name;
    const fs::path file = fs::path(tmp.path()) / "config.yaml";
    // All rounds share one file name; opening the stream truncates what the previous round wrote.
    WriteFile(file, text);
    // The JSON case is read under the Yaml format as well, so its text has to pass as YAML.
    auto root = pelmar::conf::ReadSettingsFile(file, pelmar::conf::SettingsFormat::Yaml);
    ASSERT_TRUE(root.has_value()) << name << ": " << root.error().message;
    ConfigConf decoded;
    ASSERT_FALSE(pelmar::conf::Decode(*root, decoded, FakeEnv({}))) << name;
    EXPECT_EQ(decoded.GetWorkDir(), "/w") << name;
  }
  // Only a leading mark is dropped; one inside a value stays part of it.
  auto inside = Load("import:\n  workDir: \"" + bom + "/w\"\n");
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(inside->GetWorkDir(), bom + "/w");
}

TEST(ConfLoader, FormatFollowsTheExtension) {
  // Only the final extension counts, so a.yaml.bak has no format. Nor has toml, although FindInDir
  // does find files with that extension.
  const std::pair<const char*, std::optional<pelmar::conf::SettingsFormat>> cases[] = {
      {"a.yaml", pelmar::conf::SettingsFormat::Yaml}, {"./a.yml", pelmar::conf::SettingsFormat::Yaml},
      {"/x/a.json", pelmar::conf::SettingsFormat::Json}, {"a.toml", std::nullopt},
      {"a", std::nullopt},                               {"a.yaml.bak", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    auto format = pelmar::conf::FormatForPath(path);
    EXPECT_EQ(format.has_value(), expected.has_value()) << path;
    // A difference in presence is already reported above; this guard keeps both dereferences
    // valid.
    if (format && expected) {
      EXPECT_EQ(*format, *expected) << path;
    }
  }
}

TEST(ConfLoader, ProbesExtensionsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // names ending in "/" are directories
    std::string expected;            // empty: nothing found
  };
  // The last case needs a file system that tells case apart, since Config.yaml must not answer for
  // config.
  const Case cases[] = {
      {"json before yaml", {"config.yaml", "config.json"}, "config.json"},
      {"toml before yaml", {"config.yaml", "config.toml"}, "config.toml"},
      {"yaml before yml", {"config.yml", "config.yaml"}, "config.yaml"},
      {"directories do not count", {"config.json/", "config.yaml"}, "config.yaml"},
      {"last known extension", {"config.ini"}, "config.ini"},
      {"other names ignored", {"config", "config.txt", "Config.yaml"}, ""},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the files of one from being found in the next.
    pelmar::testing::TempDir tmp;
    for (const auto& file : c.files) {
      if (file.back() == '/') {
        // The slash only marks the entry as a directory and is cut off before creation.
        fs::create_directory(fs::path(tmp.path()) / file.substr(0, file.size() - 1));
      } else {
        // The files are empty, so the probe can go only by name and kind, not by content.
        WriteFile(fs::path(tmp.path()) / file, "");
      }
    }
    auto found = pelmar::conf::FindInDir(tmp.path(), "config");
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value()) << c.name;
    } else {
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(found->filename().string(), c.expected) << c.name;
    }
  }
}


// import.refs.exclude: a list of texts, one text, or the environment's comma-separated override.
TEST(ConfLoaderRefs, ExcludeIsAListOfTexts) {
  using List = std::vector<std::string>;
  struct Case {
    std::string yaml;
    Env env;
    std::optional<List> expected;  // nullopt: decoding fails
  } cases[] = {
      {"import:\n  workDir: w\n", {}, List{}},
      {"import:\n  refs:\n    exclude:\n      - refs/heads/archive/**\n      - refs/tags/n-*\n", {},
       List{"refs/heads/archive/**", "refs/tags/n-*"}},
      {"import:\n  REFS:\n    Exclude: refs/tags/x\n", {}, List{"refs/tags/x"}},
      {"import:\n  refs:\n    exclude: [a]\n", {{"IMPORT.REFS.EXCLUDE", "refs/heads/a/*, refs/tags/b"}},
       List{"refs/heads/a/*", "refs/tags/b"}},
      {"import:\n  refs:\n    exclude:\n      x: y\n", {}, std::nullopt},
      {"import:\n  refs:\n    exclude:\n      - [nested]\n", {}, std::nullopt},
      {"import:\n  refs: text\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = Load(c.yaml, c.env);
    if (c.expected) {
      ASSERT_TRUE(config.has_value()) << c.yaml << ": " << config.error();
      // The comparison includes order, so the patterns must keep the sequence in which they were
      // written.
      EXPECT_EQ(config->Import.RefsExclude, *c.expected) << c.yaml;
    } else {
      EXPECT_FALSE(config.has_value()) << c.yaml;
    }
  }
}

}  // namespace
