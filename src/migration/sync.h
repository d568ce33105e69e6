#pragma once
// Topping up a copy this tool made: what must change at the target so that its branches and tags
// equal the source's again, without overwriting anything that changed on the target since this
// tool last wrote there.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/refglob.h"
#include "transfer/git_client.h"

namespace pelmar::migration {

// Full ref name -> object id.
using RefMap = std::map<std::string, std::string>;

RefMap ToRefMap(const std::vector<transfer::RemoteRef>& refs);
RefMap ToRefMap(const std::vector<std::pair<std::string, std::string>>& refs);
std::vector<std::pair<std::string, std::string>> ToPairs(const RefMap& refs);
// The refs without those the patterns name (import.refs.exclude): out of every comparison.
RefMap Without(RefMap refs, const base::RefPatterns& excluded);

struct SyncPlan {
  std::vector<transfer::RefUpdate> creates;  // at the source, not yet at the target
  std::vector<transfer::RefUpdate> updates;  // moved at the source (a rewritten branch included)
  std::vector<transfer::RefUpdate> deletes;  // gone at the source
  std::vector<std::string> conflicts;      // changed on the target since this tool's last write

  bool UpToDate() const { return creates.empty() && updates.empty() && deletes.empty() && conflicts.empty(); }
  // Every change, in one list for the push (creates, updates, deletes).
  std::vector<transfer::RefUpdate> Changes() const;
};

// Compares, ref by ref, the source, the target and what this tool last verified at the target
// (`last`). A target ref that equals the source's is up to date, whatever happened before. One
// that still holds what this tool put there follows the source. Any other (moved on the target,
// made there, or removed there) is a conflict and is left alone.
SyncPlan PlanSync(const RefMap& source, const RefMap& target, const RefMap& last);

// What this tool may count on at the target after a sync: every ref the check found equal to the
// source; a conflicting ref, or one whose change did not go through, keeps its earlier value.
RefMap VerifiedAfterSync(const RefMap& source, const RefMap& target_now, const RefMap& last);

// The refs where the target now differs from the source, apart from the conflicts.
std::vector<std::string> SyncDifferences(const RefMap& source, const RefMap& target_now,
                                         const std::vector<std::string>& conflicts);

}  // namespace pelmar::migration
