/*
 * Locates a settings file, reads and parses it into a YAML tree, and decodes that tree into a
 * ConfigConf. ReadSettingsFile checks the file's type and size and passes its text to
 * ParseSettings, which bounds the tree with CheckShape before handing it out. Decode then builds a
 * Decoder, whose constructor collects the environment overrides for the leaf keys in the tree and
 * whose Run walks the known keys through Child and the typed readers. The override map is filled
 * before Run starts, and Child is where an override is attached to a value. Errors travel back as
 * return values, and the first one ends the walk.
 */
#include "conf/loader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/path.h"
#include "base/text.h"

namespace pelmar::conf {

namespace fs = std::filesystem;

namespace {

// The order is the priority: with both config.json and config.yaml in a directory, FindInDir picks
// config.json.
constexpr std::string_view kProbeExtensions[] = {"json", "toml", "yaml", "yml",    "properties", "props",
                                                  "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Alias-heavy documents can stand for exponentially many nodes; the walk stops long before that.
constexpr std::size_t kMaxVisitedNodes = 100000;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text become where char is signed. Case is changed byte by byte, so this suits
  // ASCII key names.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Null: return "null";
    // Undefined nodes land here, which keeps the result a printable string for each node type.
    default: return "nothing";
  }
}

// Checks depth and size of the parsed tree so that later walks stay bounded.
Err CheckShape(const YAML::Node& node, int depth, std::size_t& visited) {
  // Counts visits, not distinct nodes: an anchored subtree is counted again at each alias that
  // refers to it, because later walks would repeat it as well. The counter is shared by the whole
  // recursion, so the limit applies to the document and not to one branch.
  if (++visited > kMaxVisitedNodes) return Error("config has too many nodes (more than 100000)");
  // The root has depth 0, so with a limit of 64 a node at depth 65 is refused. This also bounds
  // the recursion here and in CollectLeaves.
  if (depth > kMaxSettingsDepth) return Error(base::Sprintf("config is nested deeper than %d levels", kMaxSettingsDepth));
  if (node.IsMap()) {
    for (const auto& item : node) {
      // CollectLeaves and Child call Scalar() on each key and rely on this check. A null key or a
      // list used as a key is refused.
      if (!item.first.IsScalar()) return Error("config has a key that is not a plain text");
      if (auto err = CheckShape(item.second, depth + 1, visited)) return err;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto err = CheckShape(item, depth + 1, visited)) return err;
    }
  }
  return std::nullopt;
}

// Leaf keys (anything that is not a mapping) by lower-cased dotted path.
void CollectLeaves(const YAML::Node& node, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& item : node) {
    std::string path = prefix.empty() ? Lower(item.first.Scalar()) : prefix + "." + Lower(item.first.Scalar());
    // An empty mapping counts as a leaf, as do lists and nulls. A mapping with entries yields only
    // the paths below it: import: {target: {host: x}} gives the single path import.target.host.
    if (item.second.IsMap() && item.second.size() > 0) {
      CollectLeaves(item.second, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

// A value as the decoder sees it: a node from the file, or an override text from the environment.
struct Value {
  YAML::Node node;
  // Set only when a non-empty variable exists for this path; the readers look at it before the
  // node.
  std::optional<std::string> override_text;
  // Tells a key that is missing from one that is there with a null value. The readers leave the
  // default alone for the first, while String and Bool reset the field for the second.
  bool present = false;
};

// Decodes one settings tree. Paths are kept in lower case throughout, both as keys of the override
// map and in error messages, so the prefixes handed to Child must be lower case too.
class Decoder {
 public:
  Decoder(const YAML::Node& root, const EnvLookup& env) : root_(root) {
    if (!root.IsMap()) return;
    std::vector<std::string> leaves;
    CollectLeaves(root, "", leaves);
    for (const auto& leaf : leaves) {
      // The variable name keeps its dots: the leaf import.target.accesstoken is looked up as
      // IMPORT.TARGET.ACCESSTOKEN. An empty std::function is accepted and means no overrides,
      // since calling it would throw.
      auto value = env ? env(Upper(leaf)) : std::nullopt;
      // An empty variable counts as unset, so a value from the file cannot be blanked through the
      // environment.
      if (value && !value->empty()) overrides_[leaf] = *value;
    }
  }

  Err Run(ConfigConf& out) {
    // A null root is what an empty file parses to. It passes, finds no import entry below and
    // leaves the defaults in place.
    if (!root_.IsMap() && !root_.IsNull()) return Error(base::Sprintf("config: expected a mapping, got %s", KindName(root_)));
    Value import = Child(root_, "", "import");
    if (!import.present) return std::nullopt;
    // A bare "import:" is null and passes. Child then finds nothing in it, so each field below
    // keeps its default.
    if (auto err = ExpectMap(import, "import")) return err;
    auto& in = out.Import;
    if (auto err = DecodeRemote(Child(import.node, "import", "source"), "import.source", in.Source)) return err;
    if (auto err = DecodeRemote(Child(import.node, "import", "target"), "import.target", in.Target)) return err;
    if (auto err = String(Child(import.node, "import", "projectListPath"), "import.projectlistpath", in.ProjectListPath)) return err;
    if (auto err = String(Child(import.node, "import", "userMapPath"), "import.usermappath", in.UserMapPath)) return err;
    if (auto err = String(Child(import.node, "import", "workDir"), "import.workdir", in.WorkDir)) return err;
    if (auto err = Bool(Child(import.node, "import", "keepMirrors"), "import.keepmirrors", in.KeepMirrors)) return err;
    if (auto err = Bool(Child(import.node, "import", "inheritedMembers"), "import.inheritedmembers", in.InheritedMembers)) {
      return err;
    }
    // Refs needs its own mapping check because Child returns an absent value for a node that is
    // not a map, which would silently hide a wrongly typed entry.
    if (Value refs = Child(import.node, "import", "refs"); refs.present) {
      if (auto err = ExpectMap(refs, "import.refs")) return err;
      if (auto err = Texts(Child(refs.node, "import.refs", "exclude"), "import.refs.exclude", in.RefsExclude)) return err;
    }
    return std::nullopt;
  }

 private:
  // The last entry whose key matches without regard to case, with its environment override.
  Value Child(const YAML::Node& map, const std::string& prefix, std::string_view key) {
    Value value;
    if (!map.IsMap()) return value;
    const std::string wanted = Lower(key);
    for (const auto& item : map) {
      // The loop does not stop at the first match, so for Host: a followed by host: b the result
      // is b.
      if (Lower(item.first.Scalar()) == wanted) {
        // Rebinds the handle only: assigning one node to another would overwrite the earlier
        // entry's node, which an alias elsewhere in the document may share.
        value.node.reset(item.second);
        value.present = true;
      }
    }
    // Overrides apply only to keys found in the file; a variable alone does not create an entry.
    if (value.present) {
      auto found = overrides_.find(prefix.empty() ? wanted : prefix + "." + wanted);
      if (found != overrides_.end()) value.override_text = found->second;
    }
    return value;
  }

  static Err ExpectMap(const Value& value, const std::string& path) {
    // An override can reach a mapping position when the file holds a leaf there, for example
    // import: {} with IMPORT set. A text cannot stand for a mapping, so that is an error even
    // though the node itself would pass.
    if (value.override_text || !(value.node.IsMap() || value.node.IsNull())) {
      return Error(base::Sprintf("'%s' expected a mapping, got %s", path, value.override_text ? "a text" : KindName(value.node)));
    }
    return std::nullopt;
  }

  Err DecodeRemote(const Value& value, const std::string& path, Remote& out) {
    if (!value.present) return std::nullopt;
    if (auto err = ExpectMap(value, path)) return err;
    const YAML::Node& map = value.node;
    struct Field {
      std::string_view key;
      std::string Remote::*member;
    };
    // Pairs each key with the member it fills, so a further text field needs only a row here. The
    // spelling is for reading, as Child and the path both lower it.
    static constexpr Field kFields[] = {
        {"platform", &Remote::Platform},   {"apiEndpoint", &Remote::APIEndpoint}, {"accessToken", &Remote::AccessToken},
        {"host", &Remote::Host},           {"username", &Remote::Username},       {"password", &Remote::Password},
        {"accessKey", &Remote::AccessKey}, {"secretKey", &Remote::SecretKey},     {"orgID", &Remote::OrgID},
        {"localSSHKeyPath", &Remote::LocalSSHKeyPath},
    };
    for (const auto& field : kFields) {
      if (auto err = String(Child(map, path, field.key), path + "." + Lower(field.key), out.*field.member)) return err;
    }
    // The two timeouts are read for the target only. Under import.source these keys are ignored
    // like unknown ones.
    if (path == "import.target") {
      if (auto err = Seconds(Child(map, path, "connectTimeout"), path + ".connecttimeout", out.ConnectTimeout)) return err;
      if (auto err = Seconds(Child(map, path, "stallTimeout"), path + ".stalltimeout", out.StallTimeout)) return err;
    }
    return Bool(Child(map, path, "asMember"), path + ".asmember", out.AsMember);
  }

  // A whole number of seconds from 1 to one day; absent or empty keeps the default.
  static Err Seconds(const Value& value, const std::string& path, int& out) {
    if (!value.present) return std::nullopt;
    std::string text;
    if (value.override_text) {
      text = *value.override_text;
    } else if (value.node.IsNull()) {
      return std::nullopt;
    } else if (value.node.IsScalar()) {
      text = value.node.Scalar();
    } else {
      return Error(base::Sprintf("'%s' expected a number of seconds, got %s", path, KindName(value.node)));
    }
    // Reached by a quoted empty text in the file; a plain empty value was already handled as null.
    if (text.empty()) return std::nullopt;
    int seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end check rejects trailing characters, so "90s" fails although 90 was read. from_chars
    // skips no blanks and takes no plus sign, so " 30" and "+30" fail too, and a number too large
    // for int is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400) {
      return Error(base::Sprintf("cannot parse '%s' as a number of seconds from 1 to 86400: \"%s\"", path, text));
    }
    out = seconds;
    return std::nullopt;
  }

  // A list of texts: a sequence of scalars, or one scalar; an environment override is split at
  // commas. Absent or empty keeps none.
  static Err Texts(const Value& value, const std::string& path, std::vector<std::string>& out) {
    if (!value.present) return std::nullopt;
    // Once the key is present, earlier content is dropped, so a null or empty value gives an empty
    // list.
    out.clear();
    if (value.override_text) {
      for (auto& item : base::Split(*value.override_text, ',')) {
        // Blank pieces vanish: "a, ,b" gives a and b. Texts from the file are neither split nor
        // trimmed.
        std::string text = base::TrimSpace(item);
        if (!text.empty()) out.push_back(std::move(text));
      }
      return std::nullopt;
    }
    if (value.node.IsNull()) return std::nullopt;
    if (value.node.IsScalar()) {
      if (!value.node.Scalar().empty()) out.push_back(value.node.Scalar());
      return std::nullopt;
    }
    if (!value.node.IsSequence()) {
      return Error(base::Sprintf("'%s' expected a list of texts, got %s", path, KindName(value.node)));
    }
    for (const auto& item : value.node) {
      // A null item, such as a dash with nothing after it, is not a scalar and is refused here.
      if (!item.IsScalar()) return Error(base::Sprintf("'%s' expected a list of texts, got %s in it", path, KindName(item)));
      out.push_back(item.Scalar());
    }
    return std::nullopt;
  }

  static Err String(const Value& value, const std::string& path, std::string& out) {
    if (!value.present) return std::nullopt;
    if (value.override_text) {
      out = *value.override_text;
    } else if (value.node.IsNull()) {
      // Unlike in Seconds, a null here clears the field and does not keep its default.
      out.clear();
    } else if (value.node.IsScalar()) {
      // Numbers and booleans are taken as written.
      out = value.node.Scalar();
    } else {
      return Error(base::Sprintf("'%s' expected a text, got %s", path, KindName(value.node)));
    }
    return std::nullopt;
  }

  // Matches these exact spellings only: "tRue" and "yes" give nullopt, which leaves the caller to
  // try a number or fail.
  static std::optional<bool> ParseBoolText(std::string_view text) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "False", "FALSE"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
    if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
    return std::nullopt;
  }

  static std::optional<double> ParseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (digits.front() == '+') digits.remove_prefix(1);
    double number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
  }

  static Err Bool(const Value& value, const std::string& path, bool& out) {
    if (!value.present) return std::nullopt;
    auto fail = [&](std::string_view shown) {
      return Error(base::Sprintf("cannot parse '%s' as a boolean: \"%s\"", path, std::string(shown)));
    };
    if (value.override_text) {
      // Overrides get no numeric fallback: the text 2 is an error from the environment but true as
      // a plain value in the file.
      auto parsed = ParseBoolText(*value.override_text);
      if (!parsed) return fail(*value.override_text);
      out = *parsed;
      return std::nullopt;
    }
    const YAML::Node& node = value.node;
    if (node.IsNull()) {
      out = false;
      return std::nullopt;
    }
    if (!node.IsScalar()) return Error(base::Sprintf("'%s' expected a boolean, got %s", path, KindName(node)));
    const std::string& text = node.Scalar();
    // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". This is how a quoted "2" is
    // told from a plain 2.
    const bool quoted = node.Tag() == "!";
    if (quoted && text.empty()) {
      out = false;
      return std::nullopt;
    }
    if (auto parsed = ParseBoolText(text)) {
      out = *parsed;
      return std::nullopt;
    }
    // Plain numbers count as true unless zero: 2 gives true and 0.0 gives false. A quoted number
    // other than "0" or "1" falls through to the error.
    if (!quoted) {
      if (auto number = ParseNumber(text)) {
        out = *number != 0;
        return std::nullopt;
      }
    }
    return fail(text);
  }

  // Held by reference, so the tree must outlive the decoder; Decode keeps the decoder local to its
  // own call.
  const YAML::Node& root_;
  std::map<std::string, std::string> overrides_;
};

}  // namespace

Result<SettingsFormat> FormatForPath(const fs::path& file) {
  std::string ext = file.extension().string();
  // extension() includes the dot, which is dropped. The error message shows the extension in its
  // original case. A file named just .yaml has no extension and is refused.
  if (!ext.empty()) ext.erase(0, 1);
  const std::string lower = Lower(ext);
  if (lower == "yaml" || lower == "yml") return SettingsFormat::Yaml;
  if (lower == "json") return SettingsFormat::Json;
  return Fail(base::Sprintf("Unsupported Config Type \"%s\"", ext));
}

Result<fs::path> FindInDir(const fs::path& dir, std::string_view base) {
  for (auto ext : kProbeExtensions) {
    fs::path candidate = dir / (std::string(base) + "." + std::string(ext));
    // The error code keeps the check from throwing; a candidate that cannot be examined is treated
    // like one that does not exist, and probing goes on.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return Fail(base::Sprintf("Config File \"%s\" Not Found in \"[%s]\"", std::string(base), dir.string()));
}

Result<YAML::Node> ParseSettings(std::string_view text) {
  // A UTF-8 byte-order mark, as some editors save it, is not part of the settings.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Fail(base::Sprintf("While parsing config: %s", e.what()));
  }
  // Null passes because an empty document, or one with comments only, is valid and means defaults.
  if (!root.IsMap() && !root.IsNull() && root.IsDefined()) {
    return Fail(base::Sprintf("While parsing config: the top level is %s, not a mapping", KindName(root)));
  }
  std::size_t visited = 0;
  if (auto err = CheckShape(root, 0, visited)) return Fail("While parsing config: " + err->message);
  return root;
}

Result<YAML::Node> ReadSettingsFile(const fs::path& file, SettingsFormat) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec) return Fail(base::Sprintf("open %s: %s", file.string(), ec.message()));
  if (fs::is_directory(status)) return Fail(base::Sprintf("read %s: is a directory", file.string()));
  // Checked before opening, since opening a named pipe could block until a writer appears.
  if (!fs::is_regular_file(status)) return Fail(base::Sprintf("read %s: not a regular file", file.string()));
  auto size = fs::file_size(file, ec);
  if (ec) return Fail(base::Sprintf("stat %s: %s", file.string(), ec.message()));
  if (size > kMaxSettingsBytes) return Fail(base::Sprintf("read %s: file is larger than 1 MiB", file.string()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(base::Sprintf("open %s: permission denied or unreadable", file.string()));
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only bad() counts as failure. A file that shrank after its size was taken sets the end-of-file
  // and fail bits, and the text is then cut to the bytes received.
  if (in.bad()) return Fail(base::Sprintf("read %s: input/output error", file.string()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // JSON documents are YAML flow documents, so one parser serves both formats.
  return ParseSettings(text);
}

Err Decode(const YAML::Node& root, ConfigConf& out, const EnvLookup& env) {
  try {
    Decoder decoder(root, env);
    // Decoding goes into a fresh record that replaces the caller's only on success, so after an
    // error the caller's record is unchanged.
    ConfigConf decoded;
    if (auto err = decoder.Run(decoded)) return err;
    out = std::move(decoded);
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error(base::Sprintf("decoding config: %s", e.what()));
  }
}

EnvLookup ProcessEnv() {
  // The environment is read at each call of the returned function, which happens while a Decoder
  // is being built.
  return [](const std::string& name) { return base::GetEnv(name.c_str()); };
}

}  // namespace pelmar::conf
