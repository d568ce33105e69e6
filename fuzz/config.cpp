// The configuration loader: any text (YAML or JSON) either parses and decodes or gives an error
// value; no exception leaves the unit, and the walks stay bounded.
//
// A first line "#env K=V,K=V" (a YAML comment, so the parser sees it too) sets environment values
// that the decoder looks up, so that overrides of every kind of key are explored.

#include <map>

#include "conf/loader.h"
#include "fuzz_support.h"

using namespace pelmar::fuzz;

namespace {

std::map<std::string, std::string> EnvFrom(std::string_view text) {
  std::map<std::string, std::string> env;
  constexpr std::string_view kPrefix = "#env ";
  if (!text.starts_with(kPrefix)) return env;
  std::string_view line = text.substr(kPrefix.size(), text.find('\n') - kPrefix.size());
  while (!line.empty()) {
    size_t comma = line.find(',');
    std::string_view pair = line.substr(0, comma);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) env[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = Text(data, size);
  auto root = pelmar::conf::ParseSettings(text);
  if (!root) {
    Expect(root.error().text().starts_with("While parsing config"), "a parse error says what failed");
    return 0;
  }
  auto env = EnvFrom(text);
  pelmar::conf::EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  pelmar::conf::ConfigConf first;
  auto err = pelmar::conf::Decode(*root, first, lookup);
  // Decoding is a function of the tree and the environment: a second run agrees with the first.
  pelmar::conf::ConfigConf second;
  auto again = pelmar::conf::Decode(*root, second, lookup);
  Expect(err.has_value() == again.has_value(), "decoding twice gives the same outcome");
  if (!err) {
    Expect(first.Import.Source.Password == second.Import.Source.Password &&
               first.Import.Target.SecretKey == second.Import.Target.SecretKey &&
               first.Import.WorkDir == second.Import.WorkDir && first.Import.Source.AsMember == second.Import.Source.AsMember,
           "decoding twice gives the same values");
  }
  return 0;
}
