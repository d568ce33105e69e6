#pragma once
// One console line at one of four levels, with a coloured tag; everything goes to standard output.

#include <string>
#include <string_view>

namespace pelmar::console {

// The tag colouring: levels 0..3 get ESC[<code>m ... ESC[0m and a trailing space; other levels only the space.
std::string ColorPrint(int level, std::string_view content);

void SuccessPrintln(std::string_view content);  // 【成功】, green
void InfoPrintln(std::string_view content);     // 【提示】, cyan
void WarningPrintln(std::string_view content);  // 【警告】, yellow
void FailedPrintln(std::string_view content);   // 【失败】, red

// A plain print without tag and without line end (the few texts that bypass the four levels).
void PlainPrint(std::string_view content);

// Where one stream of console lines goes: standard output, or the buffer of one task, which the
// scheduler prints whole when the task ends (so the lines of parallel tasks never interleave).
// Handed down to whatever prints on a task's behalf; cheap to copy.
class Console {
 public:
  // Standard output.
  Console() = default;
  // Held in `held` until its owner prints it.
  explicit Console(std::string* held) : held_(held) {}

  void SuccessPrintln(std::string_view content) const;
  void InfoPrintln(std::string_view content) const;
  void WarningPrintln(std::string_view content) const;
  void FailedPrintln(std::string_view content) const;
  void PlainPrint(std::string_view content) const;
  // Raw text, in one go.
  void Write(std::string_view text) const;

 private:
  void Line(int level, std::string_view content) const;
  std::string* held_ = nullptr;
};

// The console of work outside any task: standard output.
const Console& Stdout();

// Why work was cut short by a stop request with this signal, e.g. "收到中断信号 SIGINT，操作已中止".
std::string StopReason(int signal);

// Writes raw text to standard output in one go and flushes it.
void WriteStdout(std::string_view text);

}  // namespace pelmar::console
