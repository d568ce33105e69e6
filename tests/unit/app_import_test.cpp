#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/import.h"
#include "migration_run_fixture.h"
#include "stop.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Return;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The line a fatal condition ends the command with, as the library's logger once wrote it.
std::string FatalPattern(const std::string& text) {
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + text + "\n";
}

// The import action as app runs it: the flags and the settings as values, the exit status back.
class ImportAction : public RunFixture {
 protected:
  // Runs `import --run` (with --dry-run when asked); standard output and error land in out, err.
  int Run(bool dryRun) {
    command::ImportFlags flags;
    flags.RunType = true;
    flags.DryRun = dryRun;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int status = command::RunImport(flags, Settings(), makers);
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }
  std::string out, err;
};

TEST(App, FatalLineIsTimeStampedOnStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app::EndWithFatal({"Failed to create client: boom"}), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), MatchesRegex(FatalPattern("Failed to create client: boom")));
}

// A GitLab address that cannot be parsed ends the run and the dry run before anything is
// printed: the time-stamped line on standard error, status 1, no report.
TEST_F(ImportAction, UnparsableGitlabAddressEndsTheCommand) {
  makers.Source = [](source::Platform, const std::string&, const std::string&) -> Result<std::shared_ptr<source::API>> {
    return Fail("Failed to create client: parse \"http://git lab\": invalid character \" \" in host name");
  };
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun);
    EXPECT_EQ(Run(dryRun), 1);
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, MatchesRegex(FatalPattern(
                         "Failed to create client: parse \"http://git lab\": invalid character \" \" in host name")));
  }
  EXPECT_TRUE(pelmarMade.empty());
}

// The dry run reads the user map as the member job would: one that is no CSV at all ends it.
TEST_F(ImportAction, DryRunEndsOnAUserMapThatIsNoCsv) {
  WriteFile(config.Import.ProjectListPath, "g/a,t/a\n");
  WriteFile(config.Import.UserMapPath, "ann,\"u-ann\n");
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{7, "o"}));
  EXPECT_EQ(Run(true), 1);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, MatchesRegex(FatalPattern("parse error on line 1, column 11: extraneous or missing \" in "
                                             "quoted-field")));
}

// A user map that opens and cannot be read ends the run after the first task whose member job
// read it: the rows after it never start, and neither the summary nor the report is written.
TEST_F(ImportAction, RunEndsAfterTheTaskThatCouldNotReadTheUserMap) {
  config.Import.UserMapPath = tmp.path();  // a directory opens, and its first read fails
  WriteFile(config.Import.ProjectListPath, "g/a,t/a,10\ng/b,t/b,10\n");
  gitlab::ProjectItem source;
  source.Visibility = "private";
  source.SSHURLToRepo = "ssh://git@127.0.0.1:1/g/a.git";
  EXPECT_CALL(*gitlab, GetProjectByPath("g/a")).Times(2).WillRepeatedly(Return(source));
  EXPECT_CALL(*gitlab, GetVersion()).WillRepeatedly(Return("16.0.0"));
  EXPECT_CALL(*gitlab, ListProjectWebhooks("g/a")).WillOnce(Return(std::vector<gitlab::Webhook>{}));
  EXPECT_CALL(*gitlab, GetProjectProtectBranches("g/a")).WillOnce(Return(std::vector<gitlab::ProtectBranch>{}));
  EXPECT_CALL(*gitlab, ListProjectMembers("g/a"))
      .WillOnce(Return(std::vector<gitlab::MemberItem>{{"", "30", "ann"}}));
  EXPECT_CALL(*pelmar, GetOrganization("org-1")).WillOnce(Return(target::Organization{77, "o"}));
  EXPECT_CALL(*pelmar, CreateProject("t/a", _, "org-1", _, 10, 77)).WillOnce(Return(target::ProjectItem{}));
  EXPECT_CALL(*pelmar, GetProject("t/a", "org-1")).WillRepeatedly([](const std::string&, const std::string&) {
    auto project = TargetProject(1, "t/a");
    project->Visibility = 10;
    return project;
  });
  EXPECT_CALL(*pelmar, UpdateProject("1", "org-1", "")).WillRepeatedly(Return(std::nullopt));
  EXPECT_CALL(*pelmar, RemoveProject("1", "org-1")).WillRepeatedly(Return(std::nullopt));
  EXPECT_EQ(Run(false), 1);
  EXPECT_THAT(err, MatchesRegex(FatalPattern("read " + tmp.path() + ": is a directory")));
  EXPECT_THAT(out, Not(HasSubstr("迁移结束")));
  EXPECT_THAT(out, Not(HasSubstr("t/b")));
}

// The one value app hands down: the configuration's import section as loaded, the flags as
// parsed, and what either of them may ask for decided once.
TEST(Settings, BuiltFromConfigurationAndFlags) {
  struct Case {
    bool configKeeps, flagKeeps, configInherits, flagInherits;
  } cases[] = {
      {false, false, false, false},
      {true, false, false, true},
      {false, true, true, false},
      {true, true, true, true},
  };
  for (const auto& c : cases) {
    conf::ImportSettings config;
    config.Source.Platform = "gitlab";
    config.Target.OrgID = "org-1";
    config.KeepMirrors = c.configKeeps;
    config.InheritedMembers = c.configInherits;
    run::RunOptions flags;
    flags.Jobs = 4;
    flags.KeepMirrors = c.flagKeeps;
    flags.InheritedMembers = c.flagInherits;
    const run::Settings settings = run::MakeSettings(config, flags, pelmar::testing::ProcessToken());
    EXPECT_EQ(settings.options.KeepMirrors, c.configKeeps || c.flagKeeps);
    EXPECT_EQ(settings.options.InheritedMembers, c.configInherits || c.flagInherits);
    EXPECT_EQ(settings.options.Jobs, 4);
    EXPECT_EQ(settings.config.Source.Platform, "gitlab");
    EXPECT_EQ(settings.config.Target.OrgID, "org-1");
  }
}

}  // namespace
}  // namespace pelmar::testing
