#pragma once
// The shape of the jobs that copy a list of a source project's items to its target repository
// (webhooks, protected branches): the job's opening and closing lines; the target repository and
// the source's list looked up, either failing the job; then every item that no earlier copy added
// created on its own. An item the target refuses is reported and left out, the others are counted
// in the task's record with the key a later sync knows them by.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "console/message.h"
#include "migration/jobs/jobs.h"
#include "migration/task.h"
#include "pelmar/pelmar.h"
#include "source/source.h"

namespace pelmar::migration::jobs {

template <typename Item>
struct ItemCopyJob : Job {
  std::shared_ptr<source::API> SourceCli;
  std::shared_ptr<target::API> PelmarCli;
  std::string PelmarOrgID;
  std::string Type;
  int Level = 0;

  Err Do(TaskContext& ctx, const std::string& from, const std::string& to) final;
  int GetLevel() const override { return Level; }
  void SetLevel(int level) override { Level = level; }

 protected:
  // `title`: the job's name on the console; `count` and `added`: where the record counts the
  // items created and keeps their keys.
  ItemCopyJob(std::string title, int TaskRecord::*count, std::vector<std::string> TaskRecord::*added)
      : title_(std::move(title)), count_(count), added_(added) {}

  // The source project's items.
  virtual Result<std::vector<Item>> List(const std::string& from) = 0;
  // The key a later sync knows the item by; the journal keeps it, so it never holds a secret.
  virtual std::string Key(const Item& item) const = 0;
  // Creates the item in the target repository `pid`.
  virtual Err Create(const std::string& pid, const Item& item) = 0;
  // Says, before they are created, what of these items the target cannot take as the source has
  // it (on the task's console and in its record's notices).
  virtual void Noted(TaskContext& /*ctx*/, const std::string& /*to*/, const std::vector<Item>& /*items*/) const {}
  // Reports an item the target refused.
  virtual void Refused(const console::Console& out, const Item& item, const Error& err) const = 0;

 private:
  std::string title_;
  int TaskRecord::*count_;
  std::vector<std::string> TaskRecord::*added_;
};

template <typename Item>
Err ItemCopyJob<Item>::Do(TaskContext& ctx, const std::string& from, const std::string& to) {
  using base::Sprintf;
  const console::Console& out = ctx.out;
  Err result;
  ExitActions exits;
  out.InfoPrintln(Sprintf("> > > %s [%s] 任务开始 ", title_, to));
  ArmStatusLine(exits, out, result, title_, to);

  auto project = PelmarCli->GetProject(to, PelmarOrgID);
  if (!project) {
    out.FailedPrintln(Sprintf("访问Pelmar获取仓库 %s 信息错误：%s\n", to, project.error().text()));
    result = project.error();
    return result;
  }
  auto items = List(from);
  if (!items) {
    out.FailedPrintln(Sprintf("访问%s获取仓库信息 %s 错误：%s\n", source::NamesOf(SourceCli->GetPlatform()).plain, from,
                              items.error().text()));
    result = items.error();
    return result;
  }
  const std::string pid = std::to_string(project->ID);
  std::erase_if(*items, [this](const Item& item) { return Added(Key(item)); });
  Noted(ctx, to, *items);
  for (const auto& item : *items) {
    const std::string key = Key(item);
    if (Err err = Create(pid, item)) {
      Refused(out, item, *err);
    } else {
      ++(ctx.record.*count_);
      (ctx.record.*added_).push_back(key);
    }
  }
  return result;
}

}  // namespace pelmar::migration::jobs
