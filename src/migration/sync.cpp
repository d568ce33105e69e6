/*
 * Decides what a top-up must change by comparing three maps ref by ref: the source, the target and
 * the values last verified at the target. PlanSync sorts the differences into changes and
 * conflicts, Changes joins the former for a push, and VerifiedAfterSync and SyncDifferences judge
 * a later reading of the target. A missing ref reads as an empty string, so creation and deletion
 * come out of plain string comparison.
 */
#include "migration/sync.h"

#include <algorithm>
#include <set>

namespace pelmar::migration {

RefMap ToRefMap(const std::vector<transfer::RemoteRef>& refs) {
  RefMap out;
  // A name listed twice keeps the id listed last.
  for (const auto& ref : refs) out[ref.name] = ref.oid;
  return out;
}

RefMap ToRefMap(const std::vector<std::pair<std::string, std::string>>& refs) {
  return RefMap(refs.begin(), refs.end());
}

std::vector<std::pair<std::string, std::string>> ToPairs(const RefMap& refs) { return {refs.begin(), refs.end()}; }

RefMap Without(RefMap refs, const base::RefPatterns& excluded) {
  if (excluded.empty()) return refs;
  std::erase_if(refs, [&excluded](const auto& entry) { return excluded.Matches(entry.first); });
  return refs;
}

std::vector<transfer::RefUpdate> SyncPlan::Changes() const {
  std::vector<transfer::RefUpdate> all = creates;
  all.insert(all.end(), updates.begin(), updates.end());
  all.insert(all.end(), deletes.begin(), deletes.end());
  return all;
}

namespace {

std::string ValueIn(const RefMap& refs, const std::string& name) {
  auto it = refs.find(name);
  return it == refs.end() ? std::string() : it->second;
}

std::set<std::string> AllNames(const RefMap& a, const RefMap& b, const RefMap& c) {
  std::set<std::string> names;
  for (const RefMap* refs : {&a, &b, &c}) {
    for (const auto& [name, oid] : *refs) names.insert(name);
  }
  return names;
}

}  // namespace

SyncPlan PlanSync(const RefMap& source, const RefMap& target, const RefMap& last) {
  SyncPlan plan;
  for (const auto& name : AllNames(source, target, last)) {
    const std::string s = ValueIn(source, name);
    const std::string t = ValueIn(target, name);
    const std::string l = ValueIn(last, name);
    if (s == t) continue;
    // With s = B: t = A and l = A gives an update, t and l both empty a create, but t = C or t
    // empty with l = A is a conflict.
    if (t != l) {
      plan.conflicts.push_back(name);
      continue;
    }
    transfer::RefUpdate change{name, s, t};
    if (s.empty()) {
      plan.deletes.push_back(change);
    } else if (t.empty()) {
      plan.creates.push_back(change);
    } else {
      plan.updates.push_back(change);
    }
  }
  return plan;
}

RefMap VerifiedAfterSync(const RefMap& source, const RefMap& target_now, const RefMap& last) {
  RefMap verified;
  for (const auto& name : AllNames(source, target_now, last)) {
    const std::string s = ValueIn(source, name);
    const std::string t = ValueIn(target_now, name);
    // With s = B, t = A and l = A the value stays A, so the next PlanSync still finds t == l and
    // plans the update again. A ref gone from both sides yields an empty value and is dropped.
    const std::string value = s == t ? s : ValueIn(last, name);
    if (!value.empty()) verified[name] = value;
  }
  return verified;
}

std::vector<std::string> SyncDifferences(const RefMap& source, const RefMap& target_now,
                                         const std::vector<std::string>& conflicts) {
  std::vector<std::string> differing;
  for (const auto& name : AllNames(source, target_now, {})) {
    if (ValueIn(source, name) == ValueIn(target_now, name)) continue;
    if (std::find(conflicts.begin(), conflicts.end(), name) != conflicts.end()) continue;
    differing.push_back(name);
  }
  return differing;
}

}  // namespace pelmar::migration
