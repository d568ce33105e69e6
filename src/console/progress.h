#pragma once
// The live status block of a parallel import run, drawn on standard error when it is a terminal:
// tasks done out of all, failures, each running task with its current job and git's latest
// progress line, the time taken and an estimate of the time left. Standard output never carries
// it; task lines printed through Board::Print are written with the block out of their way.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelmar::console {

class Board {
 public:
  // `draw`: whether the block is shown at all (standard error is a terminal and it is wanted).
  Board(size_t total, bool draw);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  ~Board();  // takes the block off the screen

  // A task starts; its slot is what the other calls name.
  size_t Start(const std::string& label);
  // The task's job changes; `label` is what the block shows for it (the label the job was
  // registered with: "仓库同步", "Git数据同步", ...).
  void Job(size_t slot, const std::string& label);
  // Bytes of git's progress output for the task; the last complete or in-place line is kept.
  void Git(size_t slot, std::string_view bytes);
  // The task ended; `failed` counts it among the failures.
  void Finish(size_t slot, bool failed);
  // Writes text to standard output with the block out of the way.
  void Print(std::string_view text);

  // The block as it would be drawn now, each line at most `width` columns (for tests).
  std::vector<std::string> Lines(int width) const;

 private:
  struct Slot {
    std::string label;
    std::string job;
    std::string git;      // the last progress line
    std::string partial;  // bytes after the last line end
    bool running = false;
  };
  void DrawLoop();
  void EraseLocked();
  void DrawLocked();
  std::vector<std::string> LinesLocked(int width) const;

  const size_t total_;
  const bool draw_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Slot> slots_;
  size_t done_ = 0;
  size_t failed_ = 0;
  size_t drawn_ = 0;  // lines of the block on screen now
  bool stop_ = false;
  std::thread drawer_;
};

// One running task's line in a board, handed down to what reports on the task's behalf (the task
// runner its job changes, the process runner git's progress). A default Slot shows nothing.
class Slot {
 public:
  Slot() = default;
  Slot(Board* board, size_t index) : board_(board), index_(index) {}
  // The task's job labelled `label` starts.
  void Job(const std::string& label) const;
  // Bytes of git's progress output for the task.
  void Git(std::string_view bytes) const;
  // Whether there is a board to show it on.
  explicit operator bool() const { return board_ != nullptr; }

 private:
  Board* board_ = nullptr;
  size_t index_ = 0;
};

// "1:02:03", "4:05": a duration for the block.
std::string Clock(std::chrono::seconds elapsed);

// Cuts text to at most `width` display columns (wide characters count two).
std::string Fit(std::string_view text, int width);

}  // namespace pelmar::console
