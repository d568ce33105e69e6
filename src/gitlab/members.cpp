// The source interface's member listing and freeze check on GitLab's own calls.

#include <vector>

#include "base/decimal.h"
#include "base/text.h"
#include "gitlab/gitlab.h"

namespace pelmar::gitlab {

namespace {

using base::Sprintf;

// Lexical clean of a slash-separated path: repeated "/", "." and ".." resolved, no trailing "/".
std::string CleanPath(const std::string& path) {
  // Whether the path starts with "/" decides what a ".." with nothing before it does: "/../b"
  // becomes "/b", while "../b" keeps its "..".
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (auto& part : base::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, but not an earlier ".." that had nothing to remove. So
      // "a/../../b" drops "a", keeps the second ".." and comes out as "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Built rather than assigned: g++ 12 at -O2 mistakes the assignment of a short literal for an
  // overlapping copy (-Wrestrict).
  if (out.empty()) return std::string(1, '.');
  return out;
}

// Any failure here is printed and turned into an empty list, so ListMembers goes on with the
// project's own members instead of failing.
std::vector<MemberItem> TopLevelGroupMembers(API& client, const std::string& fullPath, const console::Console& out) {
  auto group = GetTopLevelGroup(fullPath);
  if (!group) {
    out.WarningPrintln(Sprintf("从 %s 获取顶级组失败，跳过组成员迁移", fullPath));
    return {};
  }
  auto members = client.ListGroupMembers(*group);
  if (!members) {
    out.FailedPrintln(Sprintf("调用 Gitlab 获取 [%s] 项目成员信息失败，%s", fullPath, members.error().text()));
    return {};
  }
  return *members;
}

}  // namespace

// Needs at least two segments after cleaning, since the last one is the project itself. "/a/b/c"
// gives "a"; "a/../b" cleans to "b" and fails, as does an empty path, which cleans to ".".
Result<std::string> GetTopLevelGroup(const std::string& fullPath) {
  std::string cleaned = CleanPath(fullPath);
  // A leading "/" would otherwise make the first segment an empty string.
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.erase(0, 1);
  auto segments = base::Split(cleaned, '/');
  if (segments.size() >= 2) return segments.front();
  return Fail(Sprintf("invalid path %s", fullPath));
}

// The result starts as a copy of projectMembers and then grows or has levels raised; nothing is
// removed. ListMembers relies on this when it subtracts the two sizes.
std::vector<MemberItem> mergeGitlabMembers(const std::vector<MemberItem>& projectMembers,
                                           const std::vector<MemberItem>& groupMembers, const console::Console& out) {
  std::vector<MemberItem> merged = projectMembers;
  for (const auto& group_member : groupMembers) {
    bool found = false;
    // The scan also covers entries appended from groupMembers, which folds repeats within that
    // list: a user listed at 20 and again at 40 is appended once and then raised to 40.
    for (auto& entry : merged) {
      if (entry.Username != group_member.Username) continue;
      // Set before the levels are parsed, so a user with an unreadable level keeps the present
      // entry and is not appended a second time.
      found = true;
      auto entry_level = base::ParseInt64(entry.AccessLevel);
      if (!entry_level) {
        out.FailedPrintln(Sprintf("convert project member access level %s from string to int failed: %s",
                                  entry.AccessLevel, entry_level.error().text()));
        continue;
      }
      auto group_level = base::ParseInt64(group_member.AccessLevel);
      if (!group_level) {
        out.FailedPrintln(Sprintf("convert group member access level %s from string to int failed: %s",
                                  group_member.AccessLevel, group_level.error().text()));
        continue;
      }
      // Levels are compared as numbers because as text "5" would sort above "40". The other fields
      // stay those of the entry already present.
      if (*entry_level < *group_level) entry.AccessLevel = group_member.AccessLevel;
    }
    if (!found) merged.push_back(group_member);
  }
  return merged;
}

// Compares part by part as numbers, and the first difference decides: against a gate of 1.2.3,
// 1.10.0 passes because 10 > 2. A version equal in the compared parts gives false. A part that is
// not a number matters only when the parts before it tie.
bool SupportsInheritedMembers(API& client, const console::Console& out) {
  const std::string version = client.GetVersion();
  if (version == "+unknown") {
    out.FailedPrintln("获取 Gitlab 版本号失败，请检查 Gitlab 是否正常运行");
    return false;
  }
  const auto have = base::Split(version, '.');
  const auto gate = base::Split(kGitlabInheritedMembersVersion, '.');
  for (size_t i = 0; i < gate.size() && i < have.size(); ++i) {
    auto have_part = base::ParseInt64(have[i]);
    if (!have_part) {
      out.FailedPrintln(Sprintf("转换 Gitlab 版本号 %s 失败，%s", have[i], have_part.error().text()));
      return false;
    }
    auto gate_part = base::ParseInt64(gate[i]);
    if (!gate_part) {
      out.FailedPrintln(Sprintf("转换 Gitlab 版本号 %s 失败，%s", gate[i], gate_part.error().text()));
      return false;
    }
    if (*have_part > *gate_part) return true;
    if (*have_part < *gate_part) return false;
  }
  return false;
}

source::Members API::ListMembers(const std::string& pid, const source::MemberQuery& query,
                                 const console::Console& out) {
  source::Members found;
  const bool inherited_listed = SupportsInheritedMembers(*this, out);
  auto members = ListProjectMembers(pid);
  if (!members) {
    out.FailedPrintln(Sprintf("调用 Gitlab 获取 [%s] 项目成员信息失败，%s", pid, members.error().text()));
    found.error = members.error();
    return found;
  }
  // Counted before the branches below, some of which move the vector away.
  found.own = members->size();
  if (!inherited_listed) {
    // The pid doubles as the full path here, so a pid of one segment yields a warning and the own
    // members alone.
    found.members = mergeGitlabMembers(*members, TopLevelGroupMembers(*this, pid, out), out);
    return found;
  }
  // Neither the inherited members nor their count is wanted, so the second listing call is saved.
  if (!query.inherited && !query.count_inherited) {
    found.members = std::move(*members);
    return found;
  }
  auto all = ListProjectAllMembers(pid);
  if (!all) {
    // The own members still go over: a failed listing costs the inherited ones only.
    if (query.inherited) {
      out.FailedPrintln(Sprintf("调用 Gitlab 获取 [%s] 项目成员信息失败，%s", pid, all.error().text()));
    }
    found.members = std::move(*members);
    return found;
  }
  // The listing of all members holds the own ones too, and older GitLab lists a user once per
  // route: merged, each user once, at the highest level found.
  auto merged = mergeGitlabMembers(*members, *all, out);
  // Must be computed before the next line moves either vector. With 3 own members and 5 distinct
  // users after merging, the count is 2; an own member whose level was merely raised is not
  // counted.
  found.inherited = merged.size() - members->size();
  found.members = query.inherited ? std::move(merged) : std::move(*members);
  return found;
}

Result<bool> API::MayFreeze(const source::Project& project) {
  bool admin = false;
  {
    // The lock is held during the request, so parallel callers wait for the first answer instead
    // of each asking. The result is kept in admin_, and a failed request is stored as false.
    std::lock_guard lock(admin_lock_);
    if (!admin_) {
      auto answer = CurrentUserIsAdmin();
      admin_ = answer && *answer;
    }
    admin = *admin_;
  }
  return project.AccessLevel >= 50 || admin;
}

}  // namespace pelmar::gitlab
