#include "conf/config.h"

namespace pelmar::conf {

CMDConf Command;
std::string CfgFile;

ConfigConf NewConfig() { return ConfigConf{}; }

}  // namespace pelmar::conf
