#include "app/version.h"

namespace pelmar::version {

std::string Say() { return "Pelmar-cli 当前版本：" + std::string(Version); }

}  // namespace pelmar::version
