#include "migration/scheduler.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "console/message.h"
#include "console/progress.h"

namespace pelmar::run {

namespace {

// The row to start as the n-th.
size_t RowAt(const SchedulerOptions& options, size_t n) { return options.order.empty() ? n : options.order[n]; }

Scheduled OneAtATime(size_t rows, const SchedulerOptions& options, const RowWork& work) {
  Scheduled done;
  done.records.resize(rows);
  done.ran.resize(rows, 0);
  for (size_t n = 0; n < rows && !options.stop.Requested() && !done.halted; ++n) {
    const size_t i = RowAt(options, n);
    migration::TaskContext ctx{.record = done.records[i], .out = console::Stdout(), .stop = options.stop};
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
  console::Board board(labels.size(), options.draw);
  std::atomic<size_t> next{0};
  std::atomic<bool> halted{false};
  auto worker = [&] {
    while (!options.stop.Requested() && !halted) {
      const size_t n = next++;
      if (n >= labels.size()) return;
      const size_t i = RowAt(options, n);
      const size_t slot = board.Start(labels[i]);
      std::string held;
      migration::TaskRecord record;
      // git's progress goes to the block, or nowhere: several at once would garble the screen.
      migration::TaskContext ctx{.record = record,
                                 .out = console::Console(&held),
                                 .slot = {&board, slot},
                                 .stop = options.stop,
                                 .git_progress_to_stderr = false};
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

Scheduled Schedule(const std::vector<std::string>& labels, const SchedulerOptions& given, const RowWork& work) {
  SchedulerOptions options = given;
  // An order that is not a permutation of the rows would skip some and run others twice.
  std::vector<bool> seen(labels.size(), false);
  bool permutation = options.order.size() == labels.size();
  for (size_t i = 0; permutation && i < options.order.size(); ++i) {
    permutation = options.order[i] < labels.size() && !seen[options.order[i]];
    if (permutation) seen[options.order[i]] = true;
  }
  if (!permutation) options.order.clear();
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(1, options.jobs)), labels.size());
  if (workers <= 1) return OneAtATime(labels.size(), options, work);
  return Parallel(labels, workers, options, work);
}

}  // namespace pelmar::run
