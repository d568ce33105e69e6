#pragma once
// `pelmar-cli init`: writes the example configuration file into the home directory.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "conf/config.h"

namespace pelmar::initialization {

// The example configuration record.
conf::ConfigConf TemplateConfig();

// Serialises a configuration record as block-style YAML with four-space indentation, keys in field order.
Result<std::string> ToYaml(const conf::ConfigConf& config);

// Replaces `file` with `content` atomically (temporary file beside it, then rename); mode 0600.
Err WritePrivateFile(const std::filesystem::path& file, const std::string& content);

// Writes the template to config.yaml in the home directory and reports on the console.
void Run();

}  // namespace pelmar::initialization
