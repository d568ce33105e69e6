/*
 * Keeps a status block at the bottom of the terminal while tasks run. Tasks report through Start,
 * Job, Git and Finish, which only change the shared state; a drawer thread turns that state into
 * lines and repaints them every 200 ms. One mutex guards slots, counters and the count of drawn
 * lines, and the methods ending in Locked expect the caller to hold it. Without drawing no thread
 * starts, but the state is still kept for Lines.
 */
#include "console/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"
#include "console/message.h"

namespace pelmar::console {

namespace {


constexpr auto kRedraw = std::chrono::milliseconds(200);

void WriteStderr(std::string_view text) {
  // A write may take only part of the text, so the rest is sent again; an error drops what is
  // left.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string Clock(std::chrono::seconds elapsed) {
  long long total = std::max<long long>(0, elapsed.count());
  // 3723 s gives 1, 62 % 60 = 2 and 3, shown as "1:02:03"; 245 s has no hours and gives "4:05".
  long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0) return base::Sprintf("%d:%02d:%02d", hours, minutes, seconds);
  return base::Sprintf("%d:%02d", minutes, seconds);
}

std::string Fit(std::string_view text, int width) {
  std::string out;
  int used = 0;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a broken byte: shown as nothing rather than garbling the terminal
      ++p;
      --left;
      continue;
    }
    // Control characters (git's own escapes among them) would move the cursor under the block.
    if (cp >= 0x20 && cp != 0x7f) {
      int w = std::max(0, utf8proc_charwidth(cp));
      // A wide character is never split: at width 5, three two-column characters yield two, 4
      // columns in all.
      if (used + w > width) break;
      used += w;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

Board::Board(size_t total, bool draw) : total_(total), draw_(draw) {
  if (draw_) drawer_ = std::thread([this] { DrawLoop(); });
}

Board::~Board() {
  {
    // Set under the lock so the drawer cannot miss it between its check and its wait. The lock is
    // released before the join, because the drawer needs it to leave its loop.
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard guard(lock_);
  EraseLocked();
}

size_t Board::Start(const std::string& label) {
  std::lock_guard guard(lock_);
  // A finished task's slot is taken again, so the block stays as tall as the running tasks.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].running) {
      slots_[i] = Slot{label, "", "", "", true};
      return i;
    }
  }
  slots_.push_back(Slot{label, "", "", "", true});
  return slots_.size() - 1;
}

void Board::Job(size_t slot, const std::string& label) {
  std::lock_guard guard(lock_);
  if (slot >= slots_.size()) return;
  slots_[slot].job = label;
  slots_[slot].git.clear();
  slots_[slot].partial.clear();
}

void Board::Git(size_t slot, std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      std::string line = base::TrimSpace(s.partial);
      // Blank lines are skipped, so the empty piece between "\r" and "\n" does not wipe the
      // progress just stored.
      if (!line.empty()) s.git = line;
      s.partial.clear();
    } else if (s.partial.size() < 4096) {
      s.partial += c;
    }
  }
}

void Board::Finish(size_t slot, bool failed) {
  std::lock_guard guard(lock_);
  if (slot < slots_.size()) slots_[slot].running = false;
  ++done_;
  if (failed) ++failed_;
}

void Board::Print(std::string_view text) {
  std::lock_guard guard(lock_);
  // Erase, write and redraw happen under one lock, so the drawer cannot paint the block into the
  // middle of the text.
  EraseLocked();
  console::WriteStdout(text);
  if (draw_ && !stop_) DrawLocked();
}

std::vector<std::string> Board::Lines(int width) const {
  std::lock_guard guard(lock_);
  return LinesLocked(width);
}

std::vector<std::string> Board::LinesLocked(int width) const {
  using std::chrono::seconds;
  const auto elapsed = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - started_);
  std::string left = "--:--";
  // Guards against dividing by zero and against the unsigned difference wrapping. With 3 of 12
  // done after 60 s, 60 * 9 / 3 = 180 s are left, shown as "3:00".
  if (done_ > 0 && done_ <= total_) {
    left = Clock(seconds(elapsed.count() * static_cast<long long>(total_ - done_) / static_cast<long long>(done_)));
  }
  std::vector<std::string> lines;
  lines.push_back(Fit(base::Sprintf("迁移进度：已完成 %d/%d，失败 %d，已用时 %s，预计剩余 %s", done_, total_, failed_,
                                    Clock(elapsed), left),
                      width));
  for (const auto& s : slots_) {
    if (!s.running) continue;
    std::string line = "  " + s.label;
    if (!s.job.empty()) line += "  " + s.job;
    if (!s.git.empty()) line += "  " + s.git;
    lines.push_back(Fit(line, width));
  }
  return lines;
}

void Board::EraseLocked() {
  if (drawn_ == 0) return;
  // Moves up drawn_ rows and clears to the end of the screen, which relies on the cursor still
  // being just below the block.
  WriteStderr(base::Sprintf("\x1b[%dA\x1b[J", drawn_));
  drawn_ = 0;
}

void Board::DrawLocked() {
  // One column is kept free so that no line wraps; a wrapped line would take more rows than drawn_
  // counts.
  auto lines = LinesLocked(TerminalWidth() - 1);
  std::string block;
  for (const auto& line : lines) block += line + "\n";
  WriteStderr(block);
  drawn_ = lines.size();
}

void Board::DrawLoop() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    EraseLocked();
    DrawLocked();
    // The wait releases the lock, letting tasks report between repaints, and ends early once stop_
    // is set.
    wake_.wait_for(guard, kRedraw, [this] { return stop_; });
  }
}

void Slot::Job(const std::string& label) const {
  if (board_ != nullptr) board_->Job(index_, label);
}

void Slot::Git(std::string_view bytes) const {
  if (board_ != nullptr) board_->Git(index_, bytes);
}


}  // namespace pelmar::console
