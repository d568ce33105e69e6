#pragma once
// Finding, reading and decoding the configuration file.

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "conf/config.h"

namespace pelmar::conf {

enum class SettingsFormat { Yaml, Json };

// Files above this size are refused before parsing.
inline constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
// Deeper nesting than this is refused (the records are three levels deep).
inline constexpr int kMaxSettingsDepth = 64;

// The format of an explicitly named file, from its extension (.yaml, .yml, .json); an error otherwise.
Result<SettingsFormat> FormatForPath(const std::filesystem::path& file);

// Probes dir/<base>.<ext> for ext in json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv,
// env, ini and returns the first that is a regular file.
Result<std::filesystem::path> FindInDir(const std::filesystem::path& dir, std::string_view base);

// Reads and parses a settings file. The top level must be a mapping (or empty); size and nesting are bounded.
Result<YAML::Node> ReadSettingsFile(const std::filesystem::path& file, SettingsFormat format);

// Parses settings text as ReadSettingsFile does (no size check).
Result<YAML::Node> ParseSettings(std::string_view text);

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Decodes parsed settings into `out`: keys without regard to case, lenient scalars, and for every leaf key
// present in the settings the variable named after its upper-cased dotted path, when set and non-empty,
// replaces the value. Unknown keys are ignored.
Err Decode(const YAML::Node& root, ConfigConf& out, const EnvLookup& env);

// The process environment as an EnvLookup.
EnvLookup ProcessEnv();

}  // namespace pelmar::conf
