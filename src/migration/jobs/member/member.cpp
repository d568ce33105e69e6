/*
 * Copies the members of a source project to the target repository. Do lists them, drops those an
 * earlier copy added, translates the rest through a two-column user map, looks up the target
 * project and sends one request per access level in use. The conversion also leaves the unmapped
 * members and the source names in fields of the job, which Do reads afterwards to fill the task's
 * record.
 */
#include "migration/jobs/member/member.h"

#include <cctype>

#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"

namespace pelmar::migration::member {

namespace {

using base::Sprintf;

// The web console of the target service; the member page of an organisation lies below it.
constexpr const char* kWebConsoleBase = "https://devops.pelmar.com/organization";

// Do sends only these levels, so the list must hold every value
// TranslateGitlabMemberAccessLevel2Pelmar can return; a member at another level would be neither
// added nor recorded.
constexpr int32_t kTargetLevels[] = {10, 30, 40};

// Whether a refusal names this target id: the service lists the ids it does not know in the
// organisation; a refusal for any other reason (a level, a quota) names none of them.
bool NamedAsUnknown(const std::string& refusal, const std::string& id) {
  size_t at = 0;
  // Only a whole id counts: for id "12" in "123, 12" the hit at 0 is followed by '3' and passed
  // over, the one at 5 matches. The id must not be empty, or the search would not advance; the
  // conversion drops empty ones.
  while ((at = refusal.find(id, at)) != std::string::npos) {
    auto is_id_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    const bool starts = at == 0 || !is_id_char(refusal[at - 1]);
    const size_t end = at + id.size();
    const bool ends = end >= refusal.size() || !is_id_char(refusal[end]);
    if (starts && ends) return true;
    at = end;
  }
  return false;
}

}  // namespace

std::string OrganizationMemberPage(const std::string& orgID) {
  return std::string(kWebConsoleBase) + "/org-member/" + orgID;
}

UserMapReader DefaultUserMapReader() {
  return [](const std::string& path) { return csv::NewCSVClient(path).OutPut(); };
}

std::shared_ptr<Gitlab2pelmar> NewGitlab2PelmarJob(std::shared_ptr<source::API> source,
                                                   std::shared_ptr<target::API> pelmarCli,
                                                   const std::string& pelmarOrgID, const std::string& userMapPath) {
  auto job = std::make_shared<Gitlab2pelmar>();
  job->SourceCli = std::move(source);
  job->PelmarCli = std::move(pelmarCli);
  job->PelmarOrgID = pelmarOrgID;
  job->UsersMap = userMapPath;
  return job;
}

// The comparison is on the text: "50" is lowered to 40, the highest level used here, and whatever
// is not listed, such as "20" or an empty text, gets 10.
int32_t TranslateGitlabMemberAccessLevel2Pelmar(const std::string& accessLevel) {
  if (accessLevel == "50" || accessLevel == "40") return 40;
  if (accessLevel == "30") return 30;
  return 10;
}

Result<std::map<std::string, std::string>> getUsersMap(const csv::Rows& rows) {
  std::map<std::string, std::string> users;
  for (const auto& row : rows) {
    // One row without exactly two columns fails the whole map; when a name occurs twice, the later
    // row wins.
    if (row.size() != 2) return Fail(Sprintf("异常映射数据 %s，丢弃\n", base::GoList(row)));
    users[row[0]] = row[1];
  }
  return users;
}

// Levels 30, 40, 30 with ids a, b, c give "a,c" for level 30; no match gives an empty text, on
// which Do skips the request.
std::string getMembersPKByRole(int32_t level, const std::vector<target::MemberItem>& members) {
  std::string ids;
  for (const auto& member : members) {
    if (member.AccessLevel != level) continue;
    if (!ids.empty()) ids += ',';
    ids += member.VostraPK;
  }
  return ids;
}

std::vector<source::Member> Gitlab2pelmar::getMigrationMembers(const std::string& pid) {
  auto found = SourceCli->ListMembers(pid, {.inherited = InheritedMembers, .count_inherited = CountInherited}, Out);
  OwnCount = found.own;
  InheritedCount = found.inherited;
  return std::move(found.members);
}

Result<std::vector<target::MemberItem>> Gitlab2pelmar::convertGitlabMembers2Pelmar(
    const std::vector<source::Member>& members, const std::string& usersDBPath) {
  auto rows = ReadUserMap(usersDBPath);
  if (!rows) return std::unexpected(rows.error());
  auto users = getUsersMap(*rows);
  if (!users) return std::unexpected(users.error());
  std::vector<target::MemberItem> converted;
  ConvertedNames.clear();
  Unmapped.clear();
  for (const auto& member : members) {
    auto found = users->find(member.Username);
    if (found == users->end() || found->second.empty()) {
      Unmapped.push_back({member.Username, "no mapping"});
      continue;
    }
    // Both lists grow together, so ConvertedNames[i] is the source name of converted[i]; Do relies
    // on that.
    converted.push_back({TranslateGitlabMemberAccessLevel2Pelmar(member.AccessLevel), found->second});
    ConvertedNames.push_back(member.Username);
  }
  return converted;
}

Err Gitlab2pelmar::Do(TaskContext& ctx, const std::string& from, const std::string& to) {
  Out = ctx.out;
  const console::Console& out = ctx.out;
  TaskRecord& record = ctx.record;
  Err result;
  ExitActions exits;
  out.InfoPrintln(Sprintf("> > > 成员迁移 [%s] 任务开始 ", to));
  jobs::ArmStatusLine(exits, out, result, "成员迁移", to);

  auto members = getMigrationMembers(from);
  std::erase_if(members, [this](const source::Member& member) { return Added(member.Username); });
  auto converted = convertGitlabMembers2Pelmar(members, UsersMap);
  // Recorded before the project lookup, so the unmapped members stay in the record even if that
  // lookup fails.
  record.members_skipped.insert(record.members_skipped.end(), Unmapped.begin(), Unmapped.end());
  if (!converted) {
    result = converted.error();
    return result;
  }
  auto project = PelmarCli->GetProject(to, PelmarOrgID);
  if (!project) {
    out.FailedPrintln(Sprintf("调用 Pelmar 获取 [%s] 项目信息失败，%s", to, project.error().text()));
    result = project.error();
    return result;
  }
  const std::string pid = std::to_string(project->ID);
  for (int32_t level : kTargetLevels) {
    std::string ids = getMembersPKByRole(level, *converted);
    if (ids.empty()) continue;
    // A refusal concerns the whole level: it is warned about and recorded, but result stays empty,
    // so the other levels are still tried and the job ends as succeeded.
    Err refused = PelmarCli->CreateProjectMember(pid, project->OrgID, ids, level);
    if (refused) {
      out.WarningPrintln(Sprintf("添加成员失败，请核对账号UID:[%s] 是否正确，并被邀请到企业 [", ids) +
                              OrganizationMemberPage(PelmarOrgID) + "] 下。");
    }
    for (size_t i = 0; i < converted->size(); ++i) {
      const auto& entry = (*converted)[i];
      if (entry.AccessLevel != level) continue;
      const std::string name = i < ConvertedNames.size() ? ConvertedNames[i] : entry.VostraPK;
      if (!refused) {
        ++record.members_added;
        record.member_names_added.push_back(name);
        continue;
      }
      // If ids a1,b2 are refused with a text naming only b2, b2 is noted as unknown at the target
      // and a1 as refused.
      record.members_skipped.push_back(
          {name, NamedAsUnknown(refused->text(), entry.VostraPK) ? "unknown at target" : "refused"});
    }
  }
  return result;
}

}  // namespace pelmar::migration::member
