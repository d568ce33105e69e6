#pragma once
// The source client for a configured platform: the one place that knows every platform's client.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/stop.h"
#include "source/source.h"

namespace pelmar::source {

// The client for a platform with an API (source::HasAPI), for its API address and token; its
// requests obey `stop`. An address that cannot be parsed is an error, which ends the command.
Result<std::shared_ptr<API>> Open(Platform platform, const std::string& apiEndpoint, const std::string& token,
                                  base::StopToken stop);

}  // namespace pelmar::source
