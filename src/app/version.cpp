#include "app/version.h"

// The build passes the project version to this file alone, so changing it recompiles one file.
#ifndef PELMAR_VERSION
#error "PELMAR_VERSION must be defined by the build"
#endif

namespace pelmar::version {

const std::string_view Version = PELMAR_VERSION;

std::string Say() { return "Pelmar-cli 当前版本：" + std::string(Version); }

}  // namespace pelmar::version
