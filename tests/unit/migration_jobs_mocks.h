#pragma once
// Mocks of the two platform clients, a fake git transfer and console line builders shared by the
// migration job and import run tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gitlab/gitlab.h"
#include "migration/context.h"
#include "migration/jobs/repository/repository.h"
#include "pelmar/pelmar.h"
#include "transfer/git_client.h"
#include "stop.h"

namespace pelmar::testing {

class MockGitlab : public gitlab::API {
 public:
  MOCK_METHOD(Result<std::vector<gitlab::User>>, GetAllUsers, (), (override));
  MOCK_METHOD(Result<gitlab::ProjectItem>, GetProjectByPath, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::ProtectBranch>>, GetProjectProtectBranches, (const std::string&),
              (override));
  MOCK_METHOD(std::string, GetVersion, (), (override));
  MOCK_METHOD(Result<std::vector<gitlab::ProjectItem>>, ListAllProjects, (bool), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MemberItem>>, ListGroupMembers, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MergeRequestItem>>, ListMergeRequests,
              (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MemberItem>>, ListProjectAllMembers, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::MemberItem>>, ListProjectMembers, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<gitlab::Webhook>>, ListProjectWebhooks, (const std::string&), (override));
};

class MockPelmar : public target::API {
 public:
  MOCK_METHOD(Err, AddProjectProtectBranch,
              (const std::string&, const std::string&, const target::ProtectBranchRequest&), (override));
  MOCK_METHOD(Result<target::ProjectItem>, CreateProject,
              (const std::string&, const std::string&, const std::string&, const std::string&, int32_t, int64_t),
              (override));
  MOCK_METHOD(Err, CreateProjectHooks, (const std::string&, const target::Webhook&), (override));
  MOCK_METHOD(Err, CreateProjectMember, (const std::string&, const std::string&, const std::string&, int32_t),
              (override));
  MOCK_METHOD(Err, CreateProjectMergeRequest, (const std::string&, const std::string&, const target::MergeRequest&),
              (override));
  MOCK_METHOD(Result<target::Organization>, GetOrganization, (const std::string&), (override));
  MOCK_METHOD(Result<target::ProjectItem>, GetProject, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Err, RemoveProject, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Err, UpdateProject, (const std::string&, const std::string&, const std::string&), (override));
};

// What the fake transfer was asked to do, and how it answers.
struct FakeGitState {
  struct Made {
    std::string workDir, sshKeyPath, username, password;
  };
  std::vector<Made> made;            // one entry per client made, in order
  std::vector<std::string> calls;    // "fetch <url> @<workDir>" / "push <url> @<workDir>"
  Err fetchError;                    // returned by every Fetch
  Err pushError;                     // returned by every Push
  std::vector<std::string> failPushFor;  // URLs whose push fails with pushError (all when empty)
  bool createWorkDirOnFetch = true;  // a successful fetch leaves a directory behind, as git does
  // The check after a push: what the pushed repository holds, and what the target then lists
  // (the same unless targetRefs is set).
  std::vector<transfer::RemoteRef> localRefs = {{"refs/heads/main", "1111111111111111111111111111111111111111"}};
  std::optional<std::vector<transfer::RemoteRef>> targetRefs;
  Err listError;                   // returned by every ListRefs
  std::vector<std::string> listed;  // "ls-remote <url>" per ListRefs
};

class FakeGit : public transfer::GitClient {
 public:
  FakeGit(std::shared_ptr<FakeGitState> state, const transfer::Session& io)
      : GitClient(io), state_(std::move(state)) {}
  Err Fetch(const std::string& url) override;
  Err Push(const std::string& url) override;
  Result<std::vector<transfer::RemoteRef>> ListRefs(const std::string& url) override;
  Result<std::vector<transfer::RemoteRef>> LocalRefs() override;

 private:
  std::shared_ptr<FakeGitState> state_;
};

migration::repository::GitClientFactory FakeGitFactory(std::shared_ptr<FakeGitState> state);

// One task's context for a job under test: a record of its own, lines to standard output, the
// process's stop requests.
struct TestTask {
  migration::TaskRecord record;
  migration::TaskContext ctx{.record = record, .stop = ProcessToken()};
  TestTask() = default;
  TestTask(const TestTask&) = delete;
  TestTask& operator=(const TestTask&) = delete;
  // For a call whose record nobody reads: TestTask().Ctx().
  migration::TaskContext& Ctx() { return ctx; }
};

// Console lines exactly as message.h writes them.
inline std::string OkLine(const std::string& text) { return "\x1b[32m【成功】\x1b[0m " + text + "\n"; }
inline std::string InfoLine(const std::string& text) { return "\x1b[36m【提示】\x1b[0m " + text + "\n"; }
inline std::string WarnLine(const std::string& text) { return "\x1b[33m【警告】\x1b[0m " + text + "\n"; }
inline std::string FailLine(const std::string& text) { return "\x1b[31m【失败】\x1b[0m " + text + "\n"; }

inline Result<target::ProjectItem> TargetProject(int64_t id, const std::string& path, const std::string& orgID = "org-1") {
  target::ProjectItem item;
  item.ID = id;
  item.PathWithNamespace = path;
  item.SSHURLToRepo = "ssh://git@127.0.0.1:2222/" + path + ".git";
  item.HTTPURLToRepo = "https://127.0.0.1:8443/" + path + ".git";
  item.OrgID = orgID;
  return item;
}

inline std::unexpected<Error> Refused(const std::string& text) { return Fail(text); }

}  // namespace pelmar::testing

// Inline so that each test executable that includes this header gets one copy.
inline pelmar::Err pelmar::testing::FakeGit::Fetch(const std::string& url) {
  state_->calls.push_back("fetch " + url + " @" + WorkDir);
  if (state_->fetchError) return state_->fetchError;
  if (state_->createWorkDirOnFetch) {
    std::error_code ec;
    std::filesystem::create_directories(WorkDir + "/refs", ec);
  }
  return std::nullopt;
}

inline pelmar::Err pelmar::testing::FakeGit::Push(const std::string& url) {
  state_->calls.push_back("push " + url + " @" + WorkDir);
  if (!state_->pushError) return std::nullopt;
  if (state_->failPushFor.empty()) return state_->pushError;
  for (const auto& u : state_->failPushFor) {
    if (u == url) return state_->pushError;
  }
  return std::nullopt;
}

inline pelmar::Result<std::vector<pelmar::transfer::RemoteRef>> pelmar::testing::FakeGit::ListRefs(
    const std::string& url) {
  state_->listed.push_back("ls-remote " + url);
  if (state_->listError) return std::unexpected(*state_->listError);
  return state_->targetRefs ? *state_->targetRefs : state_->localRefs;
}

inline pelmar::Result<std::vector<pelmar::transfer::RemoteRef>> pelmar::testing::FakeGit::LocalRefs() {
  return state_->localRefs;
}

inline pelmar::migration::repository::GitClientFactory pelmar::testing::FakeGitFactory(
    std::shared_ptr<FakeGitState> state) {
  return [state](const std::string& workDir, const std::string& sshKeyPath, const std::string& username,
                 const std::string& password, const transfer::Session& io) -> std::unique_ptr<transfer::GitClient> {
    state->made.push_back({workDir, sshKeyPath, username, password});
    auto client = std::make_unique<FakeGit>(state, io);
    client->WorkDir = workDir;
    client->SSHPublicKeyPath = sshKeyPath;
    client->Username = username;
    client->Password = password;
    return client;
  };
}
