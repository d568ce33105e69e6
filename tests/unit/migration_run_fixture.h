#pragma once
// The set-up that the import run and dry run tests share: a configuration with both sides filled
// in, stand-in clients made through the plan's ClientMakers, the run's options, and the command
// layer's view of a run (its console lines, its records, its summary). The configuration and the
// options become the run's settings when a run starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/stop.h"
#include "conf/config.h"
#include "migration/plan.h"
#include "migration/preflight.h"
#include "migration/run.h"
#include "migration_jobs_mocks.h"
#include "server.h"
#include "stop.h"

namespace pelmar::testing {

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& source = config.Import.Source;
    source.Platform = "gitlab";
    source.APIEndpoint = "http://127.0.0.1:1/";
    source.AccessToken = "glpat-secret";
    source.Host = "127.0.0.1";
    source.LocalSSHKeyPath = "/keys/source";
    auto& target = config.Import.Target;
    target.Platform = "pelmar";
    target.APIEndpoint = "127.0.0.1:2";
    target.Host = "127.0.0.1";
    target.AccessKey = "ak";
    target.SecretKey = "sk";
    target.OrgID = "org-1";
    target.Username = "bot";
    target.Password = "pw";
    config.Import.WorkDir = tmp.path() + "/work";
    config.Import.ProjectListPath = tmp.path() + "/projects.csv";
    config.Import.UserMapPath = tmp.path() + "/users.csv";

    makers.Source = [this](source::Platform, const std::string& url,
                           const std::string& token) -> Result<std::shared_ptr<source::API>> {
      gitlabMade.push_back(url + " " + token);
      return std::shared_ptr<source::API>(gitlab);
    };
    makers.Pelmar = [this](const std::string& ak, const std::string& sk,
                           const std::string& endpoint) -> Result<std::shared_ptr<target::API>> {
      pelmarMade.push_back(ak + " " + sk + " " + endpoint);
      if (pelmarError) return std::unexpected(*pelmarError);
      return std::shared_ptr<target::API>(pelmar);
    };
    makers.Git = FakeGitFactory(git);
  }
  void TearDown() override { base::ProcessStop().Reset(); }

  // What app/ hands down: the configuration and the options as one value.
  run::Settings Settings() const { return run::MakeSettings(config.Import, options, ProcessToken()); }

  // Standard output while body runs.
  static std::string Capture(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  // An import run as the command layer makes it: the run, then the summary when one is due.
  // Returns its console lines; its records land in `records`.
  std::string RunImport() {
    return Capture([this] {
      run::RunResult result = run::Run(Settings(), makers);
      if (result.summarize) run::PrintSummary(result.records);
      records = std::move(result.records);
      ++runs;
    });
  }

  // A dry run; its console lines land in `out`.
  std::optional<preflight::Outcome> DryRun(std::string* out) {
    std::optional<preflight::Outcome> outcome;
    *out = Capture([&] {
      if (auto checked = preflight::Run(Settings(), makers)) outcome = std::move(*checked);
    });
    return outcome;
  }

  TempDir tmp;
  conf::ConfigConf config;
  run::RunOptions options;
  run::ClientMakers makers;
  std::shared_ptr<::testing::StrictMock<MockGitlab>> gitlab = std::make_shared<::testing::StrictMock<MockGitlab>>();
  std::shared_ptr<::testing::StrictMock<MockPelmar>> pelmar = std::make_shared<::testing::StrictMock<MockPelmar>>();
  std::shared_ptr<FakeGitState> git = std::make_shared<FakeGitState>();
  std::vector<std::string> gitlabMade, pelmarMade;
  std::optional<Error> pelmarError;
  std::vector<migration::TaskRecord> records;  // of the last RunImport
  int runs = 0;
};

}  // namespace pelmar::testing
