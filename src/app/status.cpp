#include "app/status.h"

#include "console/message.h"

namespace pelmar::command {

int Status(const std::string& check) {
  if (check == "pelmar") {
    console::WarningPrintln("检测Pelmar联通性即将上线。");
  } else if (check == "config") {
    // The configuration was already loaded and reported at start-up.
  } else {
    console::FailedPrintln("检查状态 未指定或类型不支持，当前仅支持 pelmar-cli status --check config");
  }
  return 0;
}

}  // namespace pelmar::command
