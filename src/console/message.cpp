#include "console/message.h"

#include <cstdio>
#include <mutex>

namespace pelmar::message {

namespace {

thread_local std::string* capture = nullptr;
std::mutex stdout_lock;

struct LevelStyle {
  const char* code;
  const char* tag;
};

constexpr LevelStyle kLevels[] = {
    {"32", "【成功】"},
    {"36", "【提示】"},
    {"33", "【警告】"},
    {"31", "【失败】"},
};

void PrintLine(int level, std::string_view content) {
  std::string line = ColorPrint(level, kLevels[level].tag);
  line += content;
  line += '\n';
  WriteStdout(line);
}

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

void SuccessPrintln(std::string_view content) { PrintLine(0, content); }
void InfoPrintln(std::string_view content) { PrintLine(1, content); }
void WarningPrintln(std::string_view content) { PrintLine(2, content); }
void FailedPrintln(std::string_view content) { PrintLine(3, content); }

void PlainPrint(std::string_view content) { WriteStdout(content); }

void WriteStdout(std::string_view text) {
  if (capture != nullptr) {
    capture->append(text);
    return;
  }
  std::lock_guard guard(stdout_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Lines must reach the user before any child process or fatal stop writes its own.
  std::fflush(stdout);
}

CaptureScope::CaptureScope(std::string* sink) : previous_(capture) { capture = sink; }
CaptureScope::~CaptureScope() { capture = previous_; }

}  // namespace pelmar::message
