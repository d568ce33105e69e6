#include "pelmar/pelmar.h"

// Replaced by the target client.
namespace pelmar::target {

Result<std::shared_ptr<API>> NewPelmar(const std::string&, const std::string&, const std::string&) {
  return Fail("not built yet");
}

}  // namespace pelmar::target
