/*
 * Exercises the code that turns the template configuration into YAML and writes text to disk. One
 * test pins the YAML byte for byte, the next feeds it back through the settings parser and decoder
 * to show that quoting keeps values intact, and the last runs the file writer in a temporary
 * directory. The steps of that last test build on each other: each starts from the files the
 * previous one left.
 */
#include "conf/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "conf/loader.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file-type bits but keeps the set-id and sticky bits, so a stray special bit
  // fails the comparison with 0600 too.
  return st.st_mode & 07777;
}

TEST(ConfInit, TemplateYamlIsExact) {
  auto yaml = pelmar::initialization::ToYaml(pelmar::initialization::TemplateConfig());
  ASSERT_TRUE(yaml.has_value());
  // Key order, indentation and the quoted empty accessToken all count here, so a change to the
  // template values must be repeated in this text.
  EXPECT_EQ(*yaml,
            "import:\n"
            "    source:\n"
            "        platform: gitlab\n"
            "        apiEndpoint: https://gitlab.example.com\n"
            "        accessToken: qwtnbrk\n"
            "        host: gitlab.example.com\n"
            "        username: foo\n"
            "        password: jqx\n"
            "        accessKey: dropThis\n"
            "        secretKey: dropThis\n"
            "        orgID: dropThis\n"
            "        localSSHKeyPath: /home/user/.ssh/id_rsa\n"
            "        asMember: true\n"
            "    target:\n"
            "        platform: pelmar\n"
            "        apiEndpoint: openapi.region-1.pelmar.example.com\n"
            "        accessToken: \"\"\n"
            "        host: git.pelmar.example.com\n"
            "        username: foo\n"
            "        password: jqx\n"
            "        accessKey: hmpqrtw\n"
            "        secretKey: hmpqrtw\n"
            "        orgID: 6s4kwz872gy3kvcouolc295o\n"
            "        localSSHKeyPath: /home/user/.ssh/id_rsa\n"
            "        asMember: false\n"
            "    projectlistpath: projects.csv\n"
            "    usermappath: users.csv\n"
            "    workdir: /path/to/user/migration\n");
}

TEST(ConfInit, SerialisedValuesLoadBackUnchanged) {
  auto config = pelmar::initialization::TemplateConfig();
  // Texts that a reader would take for something else must come back as the same text.
  const char* tricky[] = {"", "true", "no", "123", "1.5", "a: b", "#x", "- x", "x #y", " pad ", "q\"uote\\", "null", "~", "tab\there"};
  for (const char* text : tricky) {
    // Only this field varies; the others are checked each round to show that an odd text does not
    // spill into its neighbours.
    config.Import.Source.Password = text;
    auto yaml = pelmar::initialization::ToYaml(config);
    ASSERT_TRUE(yaml.has_value());
    auto root = pelmar::conf::ParseSettings(*yaml);
    ASSERT_TRUE(root.has_value()) << text;
    pelmar::conf::ConfigConf loaded;
    // A false result means success. No environment lookup is supplied, so nothing can override the
    // text.
    ASSERT_FALSE(pelmar::conf::Decode(*root, loaded, {})) << text;
    EXPECT_EQ(loaded.GetSourcePassword(), text);
    EXPECT_EQ(loaded.GetWorkDir(), "/path/to/user/migration");
    EXPECT_TRUE(loaded.GetSourceAsMember());
    EXPECT_FALSE(loaded.Import.Target.AsMember);
    EXPECT_EQ(loaded.GetTargetAccessToken(), "");
  }
}

TEST(ConfInit, WritesPrivateFileAtomically) {
  pelmar::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path file = dir / "config.yaml";

  ASSERT_FALSE(pelmar::initialization::WritePrivateFile(file, "one\n"));
  EXPECT_EQ(ReadFile(file), "one\n");
  EXPECT_EQ(Mode(file), 0600u);

  // An existing readable file is replaced and ends up private too.
  fs::permissions(file, fs::perms(0644));
  // The mode was loosened to 0644 just before, so 0600 afterwards can only come from this write.
  ASSERT_FALSE(pelmar::initialization::WritePrivateFile(file, "two\n"));
  EXPECT_EQ(ReadFile(file), "two\n");
  EXPECT_EQ(Mode(file), 0600u);

  // A symbolic link is replaced by the file; its old target stays untouched.
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "keep\n";
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  ASSERT_FALSE(pelmar::initialization::WritePrivateFile(file, "three\n"));
  // Writing through the link would have kept it a link and changed elsewhere.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(ReadFile(elsewhere), "keep\n");

  // A directory in the way fails and leaves no temporary file behind.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_TRUE(pelmar::initialization::WritePrivateFile(blocked, "x"));
  // The iterator does not descend, so blocked/inner is not counted; a leftover temporary file
  // would make the count 4.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3);  // config.yaml, elsewhere, blocked
}

}  // namespace
