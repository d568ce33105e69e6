/*
 * Checks the three-way comparison that decides what a repeated sync may do to the refs of the
 * target. A ref is changed only where the target still holds what was last put there; where it
 * does not, and the two ends differ, the ref is left alone and reported by name. The second test
 * covers the values kept after a sync and the listing of the differences that remain.
 */
#include "migration/sync.h"

#include <gtest/gtest.h>

namespace pelmar::migration {
namespace {

using transfer::RefUpdate;

struct PlanCase {
  const char* name;
  RefMap source, target, last;
  // A RefUpdate reads name, new object, old object: {"refs/heads/main", "b", "a"} moves main from
  // a to b. An empty old object marks a create, an empty new one a delete.
  std::vector<RefUpdate> creates, updates, deletes;
  std::vector<std::string> conflicts;
};

TEST(SyncPlan, ComparesEachRefAtTheSourceTheTargetAndWhatWasLastPutThere) {
  const std::vector<PlanCase> cases = {
      {"nothing changed", {{"refs/heads/main", "a"}}, {{"refs/heads/main", "a"}}, {{"refs/heads/main", "a"}}, {}, {}, {}, {}},
      {"moved at the source", {{"refs/heads/main", "b"}}, {{"refs/heads/main", "a"}}, {{"refs/heads/main", "a"}},
       {}, {{"refs/heads/main", "b", "a"}}, {}, {}},
      {"new at the source", {{"refs/tags/v2", "t"}}, {}, {}, {{"refs/tags/v2", "t", ""}}, {}, {}, {}},
      {"deleted at the source", {}, {{"refs/heads/old", "o"}}, {{"refs/heads/old", "o"}}, {}, {},
       {{"refs/heads/old", "", "o"}}, {}},
      {"moved on the target", {{"refs/heads/dev", "a"}}, {{"refs/heads/dev", "x"}}, {{"refs/heads/dev", "a"}}, {}, {},
       {}, {"refs/heads/dev"}},
      {"moved at both ends", {{"refs/heads/dev", "b"}}, {{"refs/heads/dev", "x"}}, {{"refs/heads/dev", "a"}}, {}, {},
       {}, {"refs/heads/dev"}},
      {"both ends agree although the target moved", {{"refs/heads/dev", "b"}}, {{"refs/heads/dev", "b"}},
       {{"refs/heads/dev", "a"}}, {}, {}, {}, {}},
      {"made on the target only", {}, {{"refs/heads/mine", "m"}}, {}, {}, {}, {}, {"refs/heads/mine"}},
      {"deleted at the source, moved on the target", {}, {{"refs/heads/old", "x"}}, {{"refs/heads/old", "o"}}, {},
       {}, {}, {"refs/heads/old"}},
      {"removed on the target", {{"refs/heads/main", "a"}}, {}, {{"refs/heads/main", "a"}}, {}, {}, {},
       {"refs/heads/main"}},
      {"taken at the target with another object", {{"refs/tags/v3", "t"}}, {{"refs/tags/v3", "u"}}, {}, {}, {}, {},
       {"refs/tags/v3"}},
      {"nothing known of the last copy", {{"refs/heads/main", "b"}, {"refs/heads/new", "n"}},
       {{"refs/heads/main", "a"}}, {}, {{"refs/heads/new", "n", ""}}, {}, {}, {"refs/heads/main"}},
  };
  // With source b, target a and last a the target has not moved, so the ref is updated. With
  // target x instead it becomes a conflict, because overwriting would lose x.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncPlan plan = PlanSync(c.source, c.target, c.last);
    EXPECT_EQ(plan.creates, c.creates);
    EXPECT_EQ(plan.updates, c.updates);
    EXPECT_EQ(plan.deletes, c.deletes);
    EXPECT_EQ(plan.conflicts, c.conflicts);
  }
}

TEST(SyncPlan, WhatIsVerifiedAfterASyncKeepsTheLastValueOfAConflict) {
  const RefMap source = {{"refs/heads/main", "b"}, {"refs/heads/dev", "d"}, {"refs/tags/v1", "t"}};
  const RefMap target = {{"refs/heads/main", "b"}, {"refs/heads/dev", "x"}, {"refs/tags/v1", "t"}};
  const RefMap last = {{"refs/heads/main", "a"}, {"refs/heads/dev", "d0"}, {"refs/heads/gone", "g"}};
  // main and v1 agree at both ends, so their common value is taken. dev differs and keeps d0, so
  // it stays a conflict as long as the target holds x.
  const RefMap verified = VerifiedAfterSync(source, target, last);
  // A ref gone at both ends is nothing to count on any more.
  EXPECT_EQ(verified, (RefMap{{"refs/heads/main", "b"}, {"refs/heads/dev", "d0"}, {"refs/tags/v1", "t"}}));
  // The third argument names refs whose difference is expected and not listed.
  EXPECT_EQ(SyncDifferences(source, target, {"refs/heads/dev"}), std::vector<std::string>{});
  EXPECT_EQ(SyncDifferences(source, target, {}), std::vector<std::string>{"refs/heads/dev"});
}

}  // namespace
}  // namespace pelmar::migration
