/*
 * Carries the migration's operations to the target service over two routes: typed OpenAPI calls
 * through one shared service client, and signed common requests built anew per call. Views made by
 * ForTask share a Core (service, limits, remembered organisations) but have their own console and
 * stop token, and a Lookups map is shared only by the views of one task. Typed calls run inside
 * Guard, which turns exceptions into errors; DecodeFlag reads the common answers whose outcome
 * hangs on a flag. Changes that could make a remembered repository stale clear the map before they
 * are sent.
 */
#include "pelmar/pelmar.h"

#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/json_depth.h"
#include "base/path.h"
#include "base/text.h"
#include "console/message.h"
#include "sdk/common/codec.h"
#include "sdk/common/common.h"
#include "sdk/openapi/openapi.h"

namespace pelmar::target {

namespace openapi = pelmar::sdk::openapi;
namespace common = pelmar::sdk::common;
using base::Sprintf;
using nlohmann::json;

namespace {

// Used both to set up the signing client and as the RegionId query parameter, so the two agree.
constexpr const char* kRegion = "cn-hangzhou";
constexpr const char* kCommonVersion = "2020-04-14";
constexpr const char* kDefaultRegionalHost = "api.pelmar.com";

// The host of the common requests: PELMAR_REGIONAL_API_HOST, else the production host.
std::string RegionalApiHost() {
  // An empty variable counts as unset. Build calls this for each request, so the value is not
  // cached.
  auto host = base::GetEnv("PELMAR_REGIONAL_API_HOST");
  return host && !host->empty() ? *host : kDefaultRegionalHost;
}

// Runs a remote call and the reading of its answer; any fault inside becomes the error value.
template <typename Fn>
std::optional<openapi::CallError> Guard(Fn&& fn) {
  try {
    // An empty optional from fn means success; fn's own CallError passes through unchanged.
    return fn();
  } catch (const std::exception& e) {
    return openapi::CallError(Error(e.what()));
  } catch (...) {
    return openapi::CallError(Error("unknown fault"));
  }
}

// A nested answer record the operation needs; its absence is a fault caught by the guard.
template <typename T>
const T& Need(const std::optional<T>& value, const char* name) {
  // Must be called inside Guard, since the exception is how the missing record is reported.
  if (!value) throw std::runtime_error(Sprintf("the answer has no \"%s\"", name));
  return *value;
}

// Formats the service's own account of a refusal for the error text. Absent fields print as empty,
// so an incomplete answer still gives a message.
std::string Detail(const openapi::BodyBase& body) {
  return Sprintf("errorCode: %s, errorMessage: %s, requestId: %s", body.errorCode.value_or(""),
                 body.errorMessage.value_or(""), body.requestId.value_or(""));
}

// The last segment of a repository path, ignoring leading and trailing slashes.
std::string tryGetProjectNameFromPath(const std::string& path) {
  // "/group/sub/repo/" is trimmed to "group/sub/repo" and gives "repo"; a path that is empty or
  // only slashes gives "", which CreateProjectChecked treats as an error.
  size_t begin = path.find_first_not_of('/');
  if (begin == std::string::npos) return "";
  size_t end = path.find_last_not_of('/');
  std::string trimmed = path.substr(begin, end - begin + 1);
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A member of an answer object by name: the exact name first, else one that differs only in case.
const json* FindFold(const json& object, std::string_view name) {
  // The argument must be a JSON object, which DecodeFlag checks first: key() below throws on an
  // array.
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // The sizes must match before std::equal runs, because it is given no end for name and would
    // read past it.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, hence the casts for bytes
          // above 127.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace

// Follows path through nested objects to a boolean. A missing or null member at any step reads as
// false, while a value of the wrong type is an error. For the path result, result:
// {"Result":{"result":true}} gives true, {} gives false, and {"result":1} fails because a number
// is not an object.
Result<bool> DecodeFlag(const std::string& body, std::initializer_list<const char*> path) {
  // Tested on the raw text, before a tree of that depth is built.
  if (base::JsonDeeperThan(body)) return Fail("cannot decode the answer: it nests deeper than 128 levels");
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  for (const char* name : path) {
    if (value.is_null()) return false;
    if (!value.is_object()) return Fail(Sprintf("cannot decode the answer: %s is not an object", value.type_name()));
    const json* member = FindFold(value, name);
    if (member == nullptr) return false;
    // The assignment takes its argument by value, so the member is copied before the object that
    // holds it is replaced.
    value = *member;
  }
  if (value.is_null()) return false;
  if (!value.is_boolean()) return Fail(Sprintf("cannot decode the answer: %s is not a boolean", value.type_name()));
  return value.get<bool>();
}

namespace {

// An empty list goes out as JSON null rather than [].
json IntsOrNull(const std::vector<int>& values) { return values.empty() ? json(nullptr) : json(values); }

// What every view of one client shares.
struct Core {
  std::shared_ptr<openapi::ServiceClient> service;
  TargetLimits limits;
  // Guards orgs, which the views of tasks running in parallel share.
  std::mutex orgs_lock;
  std::map<std::string, Organization> orgs;  // with limits.remember: answers already had
};

// One task's memory of the repositories it looked up, keyed by (organisation, path); shared by the
// views that serve the task.
struct Lookups {
  std::mutex lock;
  // Holds successful look-ups only; Forget empties it as a whole.
  std::map<std::pair<std::string, std::string>, ProjectItem> known;
};

}  // namespace

// The target client: OpenAPI operations through the service client, the rest through a fresh
// common-request client per call that signs with the same key pair. NewPelmarWithLimits makes the
// client itself (no memory of repositories, output to standard output); ForTask makes views.
class Client : public API {
 public:
  // A null lookups switches the memory of repositories off for this view.
  Client(std::shared_ptr<Core> core, CallIO io, std::shared_ptr<Lookups> lookups)
      : core_(std::move(core)), io_(std::move(io)), lookups_(std::move(lookups)) {}

  // Makes a view with its own console and stop token over the same Core. A view made from another
  // view inherits its memory, so both see the same look-ups and the same clearing; one made from
  // the client itself starts a new memory, or none when limits.remember is off.
  std::shared_ptr<API> ForTask(const CallIO& io) override {
    auto lookups = lookups_;
    if (!lookups && core_->limits.remember) lookups = std::make_shared<Lookups>();
    return std::make_shared<Client>(core_, io, std::move(lookups));
  }

  // Wraps FetchOrganization and adds the failure line; FindProject calls FetchOrganization
  // directly to stay silent.
  Result<Organization> GetOrganization(const std::string& orgID) override {
    auto org = FetchOrganization(orgID);
    if (!org) FailedPrintln(Sprintf("调用 Pelmar GetOrganization 获取 %s 企业信息失败，错误信息：%s", orgID, org.error().text()));
    return org;
  }

  // Same creation for callers that do not need the transport-failure flag; it is dropped here.
  Result<ProjectItem> CreateProject(const std::string& pid, const std::string& desc, const std::string& orgID,
                                    const std::string& importURL, int32_t visibilityLevel,
                                    int64_t namespaceID) override {
    return CreateProjectChecked(pid, desc, orgID, importURL, visibilityLevel, namespaceID).project;
  }

  // Creates the repository and pairs the result with the last attempt's transport_failure flag.
  // The flag lets a caller tell a refusal by the service from an exchange that broke, after which
  // the repository may exist all the same.
  Creation CreateProjectChecked(const std::string& pid, const std::string& desc, const std::string& orgID,
                                const std::string& importURL, int32_t visibilityLevel, int64_t namespaceID) override {
    // Cleared before the request rather than after success, because a failed call does not prove
    // that nothing changed.
    Forget();
    std::optional<openapi::CallError> failure;
    // Declared outside the guarded lambda: the call gets a pointer to it, and it is read after the
    // lambda has returned.
    http::AttemptResult seen;
    ProjectItem created;
    std::string name = tryGetProjectNameFromPath(pid);
    // Caught here so that a path without a usable name is reported without sending a request.
    if (name.empty()) {
      failure = openapi::CallError(Error(Sprintf("CreateProject %s parse project name error", pid)));
    } else {
      failure = Guard([&]() -> std::optional<openapi::CallError> {
        openapi::CreateRepositoryRequest request{.createParentPath = true,
                                                 .organizationId = orgID,
                                                 .description = desc,
                                                 .localImportUrl = importURL,
                                                 .name = name,
                                                 .path = pid,
                                                 .namespaceId = namespaceID,
                                                 .visibilityLevel = visibilityLevel};
        // Sent once: a creating call is never repeated.
        openapi::RuntimeOptions once = Runtime();
        once.LastAttempt = &seen;
        auto answer = Service().CreateRepository(request, {}, once);
        if (!answer) return answer.error();
        // An answer alone is not success: a false or missing success flag is a failure too.
        if (!answer->body.success.value_or(false)) {
          return openapi::CallError(
              Error(Sprintf("CreateProject %s parse resp body error %s", pid, Detail(answer->body))));
        }
        // Only the ID is filled in. A caller that needs the URLs or the default branch has to look
        // the repository up.
        created.ID = answer->body.id.value_or(0);
        return std::nullopt;
      });
    }
    if (failure) {
      std::string text = openapi::ErrorText(*failure);
      FailedPrintln(Sprintf("调用 Pelmar CreateProject 创建 %s 仓库失败，错误信息：%s", pid, text));
      return {Fail(text), seen.transport_failure};
    }
    return {created, false};
  }

  // Answers from the task's memory when it can; otherwise it fetches the organisation first,
  // because a repository is addressed by the organisation's path plus pid. When the organisation
  // look-up fails, two lines are printed: one from GetOrganization and one from here.
  Result<ProjectItem> GetProject(const std::string& pid, const std::string& orgID) override {
    if (auto known = Remembered(pid, orgID)) return *known;
    // The organisation's failure already is the multi-line error text; it passes unchanged.
    auto org = GetOrganization(orgID);
    Result<ProjectItem> item = org ? FetchRepository(pid, orgID, org->Path) : Result<ProjectItem>(std::unexpected(org.error()));
    if (!item) FailedPrintln(Sprintf("调用 Pelmar GetProject 获取 %s 仓库信息失败，错误信息：%s", pid, item.error().text()));
    // Failures are not remembered, so a repository that is missing now can be found by a later
    // call.
    if (item) Remember(pid, orgID, *item);
    return item;
  }

  // The look-up of GetProject without its failure lines, for callers to whom a missing repository
  // may be an expected answer. Both use the same memory, so a hit stored by one serves the other.
  // An error from the repository request carries the HTTP status; one from the organisation
  // request carries only text.
  Result<ProjectItem> FindProject(const std::string& pid, const std::string& orgID) override {
    if (auto known = Remembered(pid, orgID)) return *known;
    auto org = FetchOrganization(orgID);
    if (!org) return std::unexpected(org.error());
    auto item = FetchRepository(pid, orgID, org->Path);
    if (item) Remember(pid, orgID, *item);
    return item;
  }

  // Adds the members named in memberIDs, passed on as one string, with a single access level. The
  // call uses Runtime, so no transient retry is set, and the task's memory is kept because
  // remembered items hold nothing about members.
  Err CreateProjectMember(const std::string& pid, const std::string& orgID, const std::string& memberIDs,
                          int32_t accessLevel) override {
    auto failure = Guard([&]() -> std::optional<openapi::CallError> {
      openapi::AddRepositoryMemberRequest request{
          .organizationId = orgID, .accessLevel = accessLevel, .vostraPks = memberIDs};
      auto answer = Service().AddRepositoryMember(pid, request, {}, Runtime());
      if (!answer) return answer.error();
      if (!answer->body.success.value_or(false)) {
        // Only the service's message is kept here; the failure branch below adds the repository
        // and the operation.
        return openapi::CallError(Error(answer->body.errorMessage.value_or("")));
      }
      return std::nullopt;
    });
    if (failure) {
      std::string text = openapi::ToSDKError(*failure).Error();
      FailedPrintln(Sprintf("调用 Pelmar CreateProjectMember 导入仓库成员 %s 失败，错误信息：%s", pid, text));
      return Error(text);
    }
    return std::nullopt;
  }

  // Registers one webhook, carrying over its address, description and event switches. The
  // organisation comes from the webhook itself, not from a parameter as in the other calls.
  Err CreateProjectHooks(const std::string& pid, const Webhook& webhook) override {
    auto failure = Guard([&]() -> std::optional<openapi::CallError> {
      // The secret token is deliberately not sent.
      openapi::AddWebhookRequest request{.organizationId = webhook.OrganizationID,
                                         .description = webhook.Description,
                                         .url = webhook.URL,
                                         .mergeRequestsEvents = webhook.MergeRequestEvents,
                                         .noteEvents = webhook.NoteEvents,
                                         .pushEvents = webhook.PushEvents,
                                         .tagPushEvents = webhook.TagPushEvents};
      auto answer = Service().AddWebhook(pid, request, {}, Runtime());
      if (!answer) return answer.error();
      return std::nullopt;
    });
    if (failure) {
      std::string text = openapi::ToSDKError(*failure).Error();
      FailedPrintln(Sprintf("调用 Pelmar CreateProjectHooks 获取 %s 仓库 webhooks 失败，错误信息：%s ", pid, text));
      return Error(text);
    }
    return std::nullopt;
  }

  // Removes the repository and succeeds only when the answer's nested result flag is true. Errors
  // are returned without a printed line, so reporting them is up to the caller.
  Err RemoveProject(const std::string& pid, const std::string& orgID) override {
    Forget();
    const std::string op = "Pelmar:RemoveProject:";
    // A rollback's removal is worth retrying. When an earlier attempt's answer was lost, that
    // attempt may have removed the repository already: a retry that then finds none has succeeded.
    common::CommonRequest sent{.Stop = io_.stop};
    // The request is copied back through sent, so the attempt count and last status can be read
    // even when there is no answer.
    auto answer = Send(op, pid, orgID, "POST", "/api/v3/projects/" + pid + "/remove", std::nullopt, Retry::kTransient,
                       &sent);
    // With an answer lost on attempt 1 and a 404 on attempt 2, the removal counts as done. A 404
    // on attempt 1 stays an error, since nothing here could have removed the repository.
    if (!answer && sent.AttemptsMade > 1 && sent.LastStatus == 404) return std::nullopt;
    if (!answer) return answer.error();
    // The flag sits one level down, as in {"result":{"result":true}}; a missing one reads as false
    // and fails the removal.
    auto flag = DecodeFlag(answer->Body, {"result", "result"});
    if (!flag) return Error(Sprintf(op + "%s 解析response失败，原因：%s", pid, flag.error().message));
    if (!*flag) return Error(Sprintf(op + "%s 调用成功，但结果为：%s", pid, "{false}"));
    return std::nullopt;
  }

  Err AddProjectProtectBranch(const std::string& pid, const std::string& orgID,
                              const ProtectBranchRequest& request) override {
    // ordered_json keeps the members in the order written here, where plain json would sort them
    // by key.
    nlohmann::ordered_json body = {{"branch", request.Branch},
                                   {"allow_merge", IntsOrNull(request.AllowMerge)},
                                   {"allow_push", IntsOrNull(request.AllowPush)}};
    return SendForSuccess("Pelmar:AddProjectProtectBranch:", pid, orgID, "POST",
                          "/api/v4/projects/" + pid + "/repository/protect_branches", sdk::SafeJson(body));
  }

  // Sets the default branch, the only property this call changes.
  Err UpdateProject(const std::string& pid, const std::string& orgID, const std::string& defaultBranch) override {
    // A remembered item holds the old default branch, so it must not answer the next look-up.
    Forget();
    nlohmann::ordered_json body = {{"default_branch", defaultBranch}};
    return SendForSuccess("Pelmar:UpdateProject:", pid, orgID, "PUT", "/api/v3/projects/" + pid,
                          sdk::SafeJson(body));
  }

  // Opens a merge request with its own exchange instead of using Send: its failures are printed as
  // well as returned, and the returned text is the bare message without an operation prefix.
  Err CreateProjectMergeRequest(const std::string& pid, const std::string& orgID,
                                const MergeRequest& request) override {
    // Prints the failure and builds the returned error from the same text, so the two cannot drift
    // apart.
    auto fail = [&](const std::string& text) {
      FailedPrintln(Sprintf("调用 Pelmar CreateProjectMergeRequest 获取 %s 仓库 MR 失败，错误信息：%s", pid, text));
      return Error(text);
    };
    common::Client client;
    if (auto err = client.InitWithAccessKey(kRegion, Service().GetAccessKeyId(), Service().GetAccessKeySecret())) {
      FailedPrintln(
          Sprintf("调用 Pelmar CreateProjectMergeRequest 创建 %s 仓库 MR 失败，错误信息：%s", pid, err->message));
      return fail(err->message);
    }
    nlohmann::ordered_json body = {{"Title", request.Title},
                                   {"Description", request.Description},
                                   {"SourceBranch", request.SourceBranch},
                                   {"TargetBranch", request.TargetBranch},
                                   {"TargetProjectID", request.TargetProjectID},
                                   {"LazyInit", request.LazyInit}};
    auto req = Build(orgID, "POST", "/api/v4/projects/" + pid + "/merge_requests", sdk::SafeJson(body));
    auto answer = client.ProcessCommonRequest(req);
    if (!answer) return fail(answer.error().message);
    return std::nullopt;
  }

 private:
  openapi::ServiceClient& Service() const { return *core_->service; }

  // quiet silences the line only; the callers still return the error.
  void FailedPrintln(std::string_view text) const {
    if (!io_.quiet) io_.out.FailedPrintln(text);
  }

  // Every call's requests obey the task's token and trace to its console.
  openapi::RuntimeOptions Runtime() const {
    openapi::RuntimeOptions runtime{.Stop = io_.stop};
    runtime.Out = io_.out;
    return runtime;
  }
  // Read-only calls: transport failures, 429 and 5xx are tried again, each attempt signed anew.
  openapi::RuntimeOptions ReadOnly() const {
    openapi::RuntimeOptions runtime = Runtime();
    // Used by the organisation and repository look-ups only. The adding calls take plain Runtime,
    // because a repeat after a lost answer could add the same thing twice.
    runtime.TransientRetry = core_->limits.retry;
    return runtime;
  }

  // Returns a copy made under the lock, so the result stays valid if another view clears the
  // memory. An empty result means either no memory or no entry; both lead the caller to ask the
  // service.
  std::optional<ProjectItem> Remembered(const std::string& pid, const std::string& orgID) const {
    if (!lookups_) return std::nullopt;
    std::lock_guard guard(lookups_->lock);
    // The key is organisation first, then path, the reverse of the parameter order; Remember must
    // build it the same way.
    auto it = lookups_->known.find({orgID, pid});
    if (it == lookups_->known.end()) return std::nullopt;
    return it->second;
  }
  void Remember(const std::string& pid, const std::string& orgID, const ProjectItem& item) {
    if (!lookups_) return;
    std::lock_guard guard(lookups_->lock);
    lookups_->known[{orgID, pid}] = item;
  }
  // A change to a repository: the task's next look-up asks the service again.
  void Forget() {
    if (!lookups_) return;
    std::lock_guard guard(lookups_->lock);
    // Drops the whole map, so a caller need not name which paths its change touched. The price is
    // one more request per repository looked up again.
    lookups_->known.clear();
  }

  // Gives the organisation from the shared cache, or asks for it and stores the answer. Prints
  // nothing; GetOrganization adds the line.
  Result<Organization> FetchOrganization(const std::string& orgID) {
    // Without remember no lock is taken, so parallel tasks ask independently.
    if (!core_->limits.remember) return AskOrganization(orgID);
    // Held while asking: parallel tasks that start together wait for the one answer.
    std::lock_guard guard(core_->orgs_lock);
    if (auto it = core_->orgs.find(orgID); it != core_->orgs.end()) return it->second;
    auto org = AskOrganization(orgID);
    // Only a success is stored. If four tasks start together and the first request fails, the next
    // waiting task asks again instead of inheriting the failure.
    if (org) core_->orgs[orgID] = *org;
    return org;
  }

  // One uncached request, with transient retry. FetchOrganization may call it with orgs_lock held,
  // so it must not take that lock itself.
  Result<Organization> AskOrganization(const std::string& orgID) {
    Organization org;
    auto failure = Guard([&]() -> std::optional<openapi::CallError> {
      auto answer = Service().GetPelmarOrganization(orgID, {}, ReadOnly());
      if (!answer) return answer.error();
      const auto& body = answer->body;
      if (!body.success.value_or(false)) {
        return openapi::CallError(Error(Sprintf("GetOrganization %s parse resp body error %s", orgID, Detail(body))));
      }
      // A success flag without the result record still fails: Need throws and Guard turns that
      // into the error.
      const auto& result = Need(body.result, "result");
      // A missing namespace id becomes 0 and a missing path becomes empty, without an error.
      org.NamespaceID = result.namespaceId.value_or(0);
      org.Path = result.path.value_or("");
      return std::nullopt;
    });
    if (failure) return Fail(openapi::ToSDKError(*failure).Error());
    return org;
  }

  // Reads one repository from the service, bypassing the memory; callers store the result. The
  // identity joins both paths: orgPath "acme" and pid "tools/cli" ask for "acme/tools/cli".
  Result<ProjectItem> FetchRepository(const std::string& pid, const std::string& orgID, const std::string& orgPath) {
    ProjectItem item;
    auto failure = Guard([&]() -> std::optional<openapi::CallError> {
      openapi::GetRepositoryRequest request{.identity = orgPath + "/" + pid, .organizationId = orgID};
      auto answer = Service().GetRepository(request, {}, ReadOnly());
      if (!answer) return answer.error();
      const auto& body = answer->body;
      if (!body.success.value_or(false)) {
        return openapi::CallError(Error(Sprintf("GetProject %s parse resp body error %s", pid, Detail(body))));
      }
      const auto& repo = Need(body.repository, "repository");
      item.ID = repo.id.value_or(0);
      item.Desc = repo.description.value_or("");
      item.PathWithNamespace = repo.pathWithNamespace.value_or("");
      item.Visibility = static_cast<int32_t>(repo.visibilityLevel.value_or(0));
      item.HTTPURLToRepo = repo.httpUrlToRepository.value_or("");
      item.SSHURLToRepo = repo.sshUrlToRepository.value_or("");
      // Taken from the argument, not from the answer.
      item.OrgID = orgID;
      // Taken over as it stands, with no default put in for a missing value as for the fields
      // above.
      item.DefaultBranch = repo.defaultBranch;
      return std::nullopt;
    });
    if (failure) {
      // The status travels beside the text: a dry run tells a free path (404) from a refusal by it.
      const openapi::SDKError sdk = openapi::ToSDKError(*failure);
      Error err(sdk.Error());
      err.status = static_cast<long>(sdk.StatusCode);
      return std::unexpected(err);
    }
    return item;
  }

  // Fills in what the common operations share: timeouts, console, address, version and
  // organisation. It sets no retry policy; Send adds one on demand, so a request is not repeated
  // by oversight.
  common::CommonRequest Build(const std::string& orgID, const std::string& method, const std::string& path,
                              const std::optional<std::string>& body) const {
    auto request = common::CommonRequest::New(io_.stop);
    request.ConnectTimeout = core_->limits.connect_timeout;
    request.StallTimeout = core_->limits.stall_timeout;
    request.Out = io_.out;
    request.Method = method;
    request.Scheme = "https";
    request.Domain = RegionalApiHost();
    request.Version = kCommonVersion;
    request.PathPattern = path;
    request.Headers["Content-Type"] = "application/json";
    request.QueryParams["RegionId"] = kRegion;
    request.QueryParams["OrganizationId"] = orgID;
    // Without a body Content is left untouched, as for the removal.
    if (body) request.Content = *body;
    return request;
  }

  // Steps shared by the common operations: a fresh client, the request, one exchange.
  enum class Retry { kNever, kTransient };

  // Performs one common operation and returns the raw answer; judging its body is left to the
  // caller. Errors start with op and pid, so they can be told apart without a printed line.
  // Retrying must be asked for, since the default suits calls that change something.
  Result<common::CommonResponse> Send(const std::string& op, const std::string& pid, const std::string& orgID,
                                      const std::string& method, const std::string& path,
                                      const std::optional<std::string>& body, Retry retry = Retry::kNever,
                                      common::CommonRequest* sent = nullptr) {
    // A new client per call means that parallel tasks share no client state on this route.
    common::Client client;
    if (auto err = client.InitWithAccessKey(kRegion, Service().GetAccessKeyId(), Service().GetAccessKeySecret())) {
      return Fail(Sprintf(op + "%s 初始化sdk失败，原因：%s", pid, err->message));
    }
    auto request = Build(orgID, method, path, body);
    if (retry == Retry::kTransient) request.TransientRetry = core_->limits.retry;
    auto answer = client.ProcessCommonRequest(request);
    // Copied before the answer is checked, because RemoveProject needs the attempt count and
    // status precisely when the exchange failed.
    if (sent != nullptr) *sent = request;
    if (!answer) return Fail(Sprintf(op + "%s 发起请求失败，原因：%s", pid, answer.error().message));
    return answer;
  }

  // Sends without retry and requires a true top-level success flag. A failed exchange, an
  // unreadable body and a false or missing flag give three different error texts.
  Err SendForSuccess(const std::string& op, const std::string& pid, const std::string& orgID,
                     const std::string& method, const std::string& path, const std::string& body) {
    auto answer = Send(op, pid, orgID, method, path, body);
    if (!answer) return answer.error();
    auto flag = DecodeFlag(answer->Body, {"success"});
    if (!flag) return Error(Sprintf(op + "%s 解析response失败，原因：%s", pid, flag.error().message));
    if (!*flag) return Error(Sprintf(op + "%s 调用成功，但结果为：%s", pid, "false"));
    return std::nullopt;
  }

  // Shared by the client and its views, and kept alive by whichever of them is last.
  std::shared_ptr<Core> core_;
  CallIO io_;
  std::shared_ptr<Lookups> lookups_;  // null for the client itself, and without TargetLimits::remember
};

// The same client with the default limits.
Result<std::shared_ptr<API>> NewPelmar(const std::string& accessKey, const std::string& secretKey,
                                       const std::string& endpoint, base::StopToken stop) {
  return NewPelmarWithLimits(accessKey, secretKey, endpoint, TargetLimits{}, stop);
}

// Builds the service client, then the Core around it. What is returned is the client itself;
// ForTask derives the per-task views from it.
Result<std::shared_ptr<API>> NewPelmarWithLimits(const std::string& accessKey, const std::string& secretKey,
                                                 const std::string& endpoint, const TargetLimits& limits,
                                                 base::StopToken stop) {
  openapi::Config config;
  config.AccessKeyId = accessKey;
  config.AccessKeySecret = secretKey;
  config.Endpoint = endpoint;
  // Converted to milliseconds before the count is taken, so a limit of 10 seconds arrives as
  // 10000.
  config.ConnectTimeout = static_cast<int>(std::chrono::milliseconds(limits.connect_timeout).count());
  config.StallTimeout = static_cast<int>(limits.stall_timeout.count());
  auto service = std::make_shared<openapi::ServiceClient>();
  // Checked before the Core is built, so a configuration the service client refuses yields an
  // error and no API object.
  if (auto err = service->Init(&config)) return Fail(err->Error());
  auto core = std::make_shared<Core>();
  core->service = std::move(service);
  core->limits = limits;
  // The null lookups marks this as the client itself, which tells ForTask to start a separate
  // memory for each view made from it.
  return std::shared_ptr<API>(std::make_shared<Client>(std::move(core), CallIO{.stop = stop}, nullptr));
}

}  // namespace pelmar::target
