/*
 * Builds tagged, coloured lines and sends them to standard output or to a task's buffer. The free
 * print functions go through the one console that Stdout() returns, which has no buffer, so their
 * text ends in WriteStdout. A Console given a buffer appends there instead and leaves standard
 * output alone.
 */
#include "console/message.h"

#include <signal.h>

#include <cstdio>
#include <mutex>

namespace pelmar::console {

namespace {

std::mutex stdout_lock;

struct LevelStyle {
  const char* code;
  const char* tag;
};

// Indexed by level, so the order must match the numbers the four print methods pass to Line and
// the 0..3 range in ColorPrint.
constexpr LevelStyle kLevels[] = {
    {"32", "【成功】"},
    {"36", "【提示】"},
    {"33", "【警告】"},
    {"31", "【失败】"},
};

}  // namespace

std::string ColorPrint(int level, std::string_view content) {
  std::string out;
  if (level >= 0 && level <= 3) {
    out += "\x1b[";
    out += kLevels[level].code;
    out += 'm';
    out += content;
    out += "\x1b[0m";
  } else {
    out += content;
  }
  out += ' ';
  return out;
}

void SuccessPrintln(std::string_view content) { Stdout().SuccessPrintln(content); }
void InfoPrintln(std::string_view content) { Stdout().InfoPrintln(content); }
void WarningPrintln(std::string_view content) { Stdout().WarningPrintln(content); }
void FailedPrintln(std::string_view content) { Stdout().FailedPrintln(content); }

void PlainPrint(std::string_view content) { Stdout().PlainPrint(content); }

std::string StopReason(int signal) {
  const std::string name = signal == SIGINT    ? "SIGINT"
                           : signal == SIGTERM ? "SIGTERM"
                                               : "signal " + std::to_string(signal);
  return "收到中断信号 " + name + "，操作已中止";
}

const Console& Stdout() {
  static const Console console;
  return console;
}

void Console::Line(int level, std::string_view content) const {
  // The tag is looked up before ColorPrint checks the range, so level must be 0..3 here.
  std::string line = ColorPrint(level, kLevels[level].tag);
  line += content;
  line += '\n';
  Write(line);
}

void Console::SuccessPrintln(std::string_view content) const { Line(0, content); }
void Console::InfoPrintln(std::string_view content) const { Line(1, content); }
void Console::WarningPrintln(std::string_view content) const { Line(2, content); }
void Console::FailedPrintln(std::string_view content) const { Line(3, content); }
void Console::PlainPrint(std::string_view content) const { Write(content); }

void Console::Write(std::string_view text) const {
  // The buffer is borrowed and appended to without a lock: it must outlive this console and be
  // used by one thread at a time.
  if (held_ != nullptr) {
    held_->append(text);
    return;
  }
  WriteStdout(text);
}

void WriteStdout(std::string_view text) {
  // Covers the write and the flush together, so texts from parallel callers come out one after
  // another.
  std::lock_guard guard(stdout_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Lines must reach the user before any child process or fatal stop writes its own.
  std::fflush(stdout);
}


}  // namespace pelmar::console
