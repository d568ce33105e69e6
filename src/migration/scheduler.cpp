#include "migration/scheduler.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "console/message.h"
#include "console/progress.h"

namespace pelmar::run {

namespace {

Scheduled OneAtATime(size_t rows, const SchedulerOptions& options, const RowWork& work) {
  Scheduled done;
  done.records.resize(rows);
  done.ran.resize(rows, 0);
  for (size_t i = 0; i < rows && !options.stop.Requested() && !done.halted; ++i) {
    migration::TaskContext ctx{done.records[i], options.on_created, message::Stdout(), {}, options.stop};
    if (work(i, ctx)) {
      done.ran[i] = 1;
    } else {
      done.records[i] = {};
      done.halted = true;
    }
  }
  return done;
}

// Tasks on `workers` threads. Each task's lines are held and printed whole when it ends; the
// status block on standard error shows the running ones when it is drawn.
Scheduled Parallel(const std::vector<std::string>& labels, size_t workers, const SchedulerOptions& options,
                   const RowWork& work) {
  Scheduled done;
  done.records.resize(labels.size());
  done.ran.resize(labels.size(), 0);
  progress::Board board(labels.size(), options.draw);
  std::atomic<size_t> next{0};
  std::atomic<bool> halted{false};
  auto worker = [&] {
    while (!options.stop.Requested() && !halted) {
      const size_t i = next++;
      if (i >= labels.size()) return;
      const size_t slot = board.Start(labels[i]);
      std::string held;
      migration::TaskRecord record;
      // git's progress goes to the block, or nowhere: several at once would garble the screen.
      migration::TaskContext ctx{record,          options.on_created, message::Console(&held),
                                 {&board, slot},  options.stop,       false};
      const bool built = work(i, ctx);
      board.Finish(slot, built && migration::FellShort(record));
      board.Print(held);
      if (built) {
        done.records[i] = std::move(record);
        done.ran[i] = 1;
      } else {
        halted = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < workers; ++t) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  done.halted = halted;
  return done;
}

}  // namespace

Scheduled Schedule(const std::vector<std::string>& labels, const SchedulerOptions& options, const RowWork& work) {
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(1, options.jobs)), labels.size());
  if (workers <= 1) return OneAtATime(labels.size(), options, work);
  return Parallel(labels, workers, options, work);
}

}  // namespace pelmar::run
