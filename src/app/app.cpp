/*
 * Turns the command line into one action and an exit status. A tree of commands is assembled
 * first, and each flag is bound to a variable, mostly in the global conf::Command, that the parser
 * fills. Execution then checks the command name, parses, validates the import flags into one
 * options value, loads the configuration and calls the action, in that order, so a bad flag is
 * refused before any file is read. Refused arguments are reported on standard error with status 1,
 * while help goes to standard output.
 */
#include "app/app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/completion.h"
#include "app/import.h"
#include "app/status.h"
#include "app/version.h"
#include "backup/recover.h"
#include "base/interrupt.h"
#include "base/stop.h"
#include "base/path.h"
#include "base/text.h"
#include "conf/config.h"
#include "migration/shard.h"
#include "conf/init.h"
#include "conf/loader.h"
#include "console/message.h"
#include "migration/plan.h"

namespace pelmar::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRootName = "pelmar-cli";

// Writes text to standard error in one go (parser errors and the home-directory stop).
void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What runs after parsing, besides help.
enum class Startup { LoadConfig, SkipConfig };

// One entry of the command table, filled in field order by the initializers in Assemble. The
// parser keeps references to help and args, so an entry must not move once it has been bound. The
// CLI::App behind parser belongs to the root parser, not to this struct.
struct Command {
  FlagList flags;  // own flags (local and persistent), help flag excluded
  std::string use;
  std::string short_text;
  std::string long_text;
  std::function<int()> action;  // empty for the root, help and completion; returns the exit status
  Startup startup = Startup::LoadConfig;
  CLI::App* parser = nullptr;
  bool help = false;
  std::vector<std::string> args{};
};

// Holds everything that lives for one invocation. The import action captures this and the parser
// refers to members such as toggle_ and root_, so a tree has to stay where it was constructed.
class Tree {
 public:
  Tree() { Assemble(); }

  int Execute(int argc, char** argv);

 private:
  void Assemble();
  Command& Add(Command command);
  void Bind(Command& command, CLI::App& parser, const FlagList& flags);
  const Command* Find(const std::string& name) const;
  std::string Help(const Command& command) const;
  std::string Usage(const Command& command) const;
  int Reject(const std::string& reason, const Command* command) const;
  int Run(Command& command);
  int RunHelp(const Command& command);
  int RunCompletion(const Command& command);
  std::vector<std::string> ExpandEmptyValues(int argc, char** argv) const;
  // Loads the configuration into config_; a status when the process must stop before the action.
  std::optional<int> InitConfig();
  // What an import is told: the loaded configuration and the flags, as one value.
  run::Settings ImportSettings() const {
    // Called from inside the import action, when InitConfig has filled config_ and Execute has
    // filled options_; an earlier call would pack empty values.
    return run::MakeSettings(config_.Import, options_, base::ProcessStop().Token());
  }

  CLI::App root_parser_{"", kRootName};
  conf::ConfigConf config_;  // as loaded before the action (empty when there is no file)
  run::RunOptions options_;  // the import flags, parsed and checked once
  Command root_;
  // Held by pointer so that growth of the vector leaves the entries, and the parser's references
  // into them, in place.
  std::vector<std::unique_ptr<Command>> commands_;
  bool toggle_ = false;
};

// Go-style flag usage lines: "  -m, --mod string   help", aligned, sorted by name.
std::string FlagUsages(std::vector<FlagSpec> flags) {
  // The list is taken by value, so sorting it here does not disturb the caller's order.
  std::sort(flags.begin(), flags.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& flag : flags) {
    std::string head = flag.shorthand ? std::string("  -") + flag.shorthand + ", --" + flag.name : "      --" + flag.name;
    if (flag.kind == FlagKind::String) head += " string";
    // The usage column starts three blanks after the longest head. For the root, "      --config
    // string" has 21 characters, so width is 22 and it gets 22 - 21 + 2 = 3 blanks; "  -t,
    // --toggle" has 14 and gets 10, and both texts start at column 24.
    width = std::max(width, head.size() + 1);
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += heads[i];
    out.append(width - heads[i].size() + 2, ' ');
    out += flags[i].usage;
    out += '\n';
  }
  return out;
}

std::string TrimTrailing(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// Serves the help text and the completion script only, hence the null targets. The flag the parser
// really reads is added in Bind, and passing this one there would dereference a null pointer.
FlagSpec HelpFlag(const std::string& name) { return {"help", 'h', FlagKind::Bool, "help for " + name, nullptr, nullptr}; }

void Tree::Assemble() {
  auto& cmd = conf::Command;
  root_.use = kRootName;
  root_.short_text = "Pelmar命令行工具";
  root_.long_text =
      "Pelmar-cli 是一款帮助你轻松使用 Pelmar 的小工具，目前已经支持：\n\n"
      "1. 导入三方代码库 Git 数据至 Pelmar，特别针对自建 Gitlab 追加支持迁移成员权限、合并请求和WebHooks数据；\n"
      "2. 预检查三方代码库导入设置参数，降低因参数配置错误导致的导入失败率；\n"
      "3. 批量导入三方代码库，并提供导入过程的进度说明，协助排查导入问题；\n";
  root_.flags = {ConfigFlag(), {"toggle", 't', FlagKind::Bool, "Help message for toggle", nullptr, &toggle_}};
  root_.parser = &root_parser_;
  Bind(root_, root_parser_, root_.flags);
  // A root argument that names no command is an error, reported before parsing (see Execute).
  root_parser_.require_subcommand(0, 1);

  // The values bound here are read through conf::Command when the action runs, not while the table
  // is built, so the action sees what the parser stored.
  Add({{{"mod", 'm', FlagKind::String, "备份名称", &cmd.Backup.Mod, nullptr},
        {"format", 'f', FlagKind::String, "备份文件格式，当前支持：bundle", &cmd.Backup.FileFormat, nullptr},
        {"from", 0, FlagKind::String, "备份、恢复，文件来源路径", &cmd.Backup.From, nullptr},
        {"to", 0, FlagKind::String, "备份、恢复，文件存放路径", &cmd.Backup.To, nullptr},
        {"recursive", 'r', FlagKind::Bool, "是否递归备份", nullptr, &cmd.Backup.Recursive}},
       "backup",
       "pelmar Git数据备份与恢复",
       "Pelmar提供强大的仓库备份功能，本工具旨在从命令行快速便捷的操作备份数据的内容.",
       [] {
         const auto& backup = conf::Command.Backup;
         command::RunBackup({backup.Mod, backup.FileFormat, backup.From, backup.To});
         return 0;
       }});
  // Has no action of its own: Run recognises this command and help by name and handles them before
  // it looks at action.
  Add({{},
       "completion [bash|zsh|fish]",
       "Generate the autocompletion script for the specified shell",
       "Generate the autocompletion script for pelmar-cli for the specified shell (bash, zsh or fish).\n"
       "Load it in the current shell, for example:\n\n"
       "\tsource <(pelmar-cli completion bash)\n",
       nullptr,
       Startup::SkipConfig});
  Add({{}, "help [command]", "Help about any command",
       "Help provides help for any command in the application.\nSimply type pelmar-cli help [path to command] for full details.",
       nullptr, Startup::SkipConfig});
  // Shard, jobs and order are bound as plain text, so the parser accepts any value for them.
  // Execute checks them afterwards and words the refusal itself.
  Add({{{"list", 0, FlagKind::String, "查看已有的代码库/成员映射配置文件", &cmd.Import.ListType, nullptr},
        {"gen", 0, FlagKind::String, "生成待导入库或成员映射的配置文件", &cmd.Import.GenType, nullptr},
        {"run", 0, FlagKind::Bool, "执行导入", nullptr, &cmd.Import.RunType},
        {"shard", 0, FlagKind::String, "分片执行：K/N 只执行仓库列表中序号 i 满足 i mod N = K-1 的行（i 从 0 起）",
         &cmd.Import.Shard, nullptr},
        {"resume", 0, FlagKind::Bool, "与 --run 同用：跳过运行日志中已成功的任务，只执行其余任务", nullptr,
         &cmd.Import.Resume},
        {"journal", 0, FlagKind::String, "运行日志文件（默认：<workDir>/.pelmar-cli/journal.jsonl）",
         &cmd.Import.Journal, nullptr},
        {"dry-run", 0, FlagKind::Bool, "与 --run 一起使用：只逐行检查能否导入，不做任何写入", nullptr,
         &cmd.Import.DryRun},
        {"jobs", 0, FlagKind::String, "与 --run 一起使用：同时执行的任务数（默认 1）", &cmd.Import.Jobs,
         nullptr},
        {"no-progress", 0, FlagKind::Bool, "与 --jobs 一起使用：不在标准错误上显示进度", nullptr,
         &cmd.Import.NoProgress},
        {"report", 0, FlagKind::String, "与 --run 一起使用：结束时写入逐任务报告（.csv、.json 或 .html）",
         &cmd.Import.ReportPath, nullptr},
        {"sync", 0, FlagKind::Bool, "与 --run 一起使用：增量同步本工具已迁移的仓库，其余仓库照常迁移", nullptr,
         &cmd.Import.Sync},
        {"keep-mirrors", 0, FlagKind::Bool, "与 --run 一起使用：迁移成功后在工作目录保留镜像，供之后的同步增量拉取",
         nullptr, &cmd.Import.KeepMirrors},
        {"freeze-source", 0, FlagKind::Bool, "与 --sync 一起使用：先归档 GitLab 源项目（只读），再做最后一次同步",
         nullptr, &cmd.Import.FreezeSource},
        {"unfreeze-source", 0, FlagKind::Bool, "与 --run 一起使用：取消运行日志中记录为已冻结的 GitLab 源项目的归档",
         nullptr, &cmd.Import.UnfreezeSource},
        {"order", 0, FlagKind::String, "与 --run 一起使用：任务开始的顺序，list（列表顺序，默认）或 size（大仓库先开始）",
         &cmd.Import.Order, nullptr},
        {"sizes", 0, FlagKind::String, "与 --order size 一起使用：取仓库大小的预检查报告（.csv 或 .json）",
         &cmd.Import.Sizes, nullptr},
        {"inherited-members", 0, FlagKind::Bool, "与 --run 一起使用：同时迁移经由群组获得访问权限的成员（GitLab）",
         nullptr, &cmd.Import.InheritedMembers}},
       "import",
       "配置并导入三方代码库",
       "import 命令可以帮助你一键导入三方代码库，并支持自动初始化待导入库列表以及成员映射配置文件。\n\nExamples：\n"
       "  创建并初始化待导入库列表配置文件:\n\tpelmar-cli import --gen project\n"
       "  创建并初始化三方平台与Zelvo成员映射文件（注意：仅自建Gitlab支持成员权限迁移）:\n\tpelmar-cli import --gen user\n",
       [this] { return command::Import(conf::Command.Import, ImportSettings()); }});
  Add({{}, "init", "初始化配置文件", "初始化配置文件。默认路径为：$HOME/config.yaml", [] {
         initialization::Run();
         return 0;
       }});
  // The captured cmd refers to the global conf::Command, so the action stays valid after Assemble
  // has returned. With no long text given, Help falls back to the short one.
  Add({{{"check", 0, FlagKind::String, "待检查的状态类型", &cmd.Status.Check, nullptr}},
       "status",
       "预检查本地和 Pelmar 服务端的连接状态",
       "",
       [&cmd] { return command::Status(cmd.Status.Check); }});
  Add({{}, "version", "pelmar-cli当前的版本号", "查看当前的pelmar-cli当前版本号。", [] {
         console::InfoPrintln(version::Say());
         return 0;
       }});
}

// Moves the entry to the heap before anything is bound to it; binding the parameter instead would
// leave the parser with references to a destroyed object.
Command& Tree::Add(Command command) {
  auto owned = std::make_unique<Command>(std::move(command));
  Command& added = *owned;
  const std::string name = CommandName(added.use);
  added.parser = root_parser_.add_subcommand(name, added.short_text);
  added.parser->set_help_flag();
  FlagList flags = added.flags;
  // Added to the copy only. The entry's own list stays free of it, which lets Usage show it under
  // Global Flags and not a second time under Flags.
  flags.push_back(ConfigFlag());  // persistent flag of the root
  Bind(added, *added.parser, flags);
  // Positional arguments are accepted; only help and completion read them.
  added.parser->add_option("args", added.args);
  commands_.push_back(std::move(owned));
  return added;
}

void Tree::Bind(Command& command, CLI::App& parser, const FlagList& flags) {
  // Removes CLI11's built-in help flag, which would end the parse by throwing. The replacement
  // below merely sets command.help, and Run prints the tool's own help text.
  parser.set_help_flag();
  for (const auto& flag : flags) {
    std::string names = flag.shorthand ? std::string("-") + flag.shorthand + ",--" + flag.name : "--" + flag.name;
    if (flag.kind == FlagKind::String) {
      // CLI11 by default refuses a single-value option given twice. With this policy "--jobs 2
      // --jobs 4" stores "4".
      parser.add_option(names, *flag.text)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else {
      parser.add_flag(names, *flag.boolean)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  parser.add_flag("-h,--help", command.help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Compares with the first word of use. The root is not in the list, so its name is not found, and
// a null result means no such command.
const Command* Tree::Find(const std::string& name) const {
  for (const auto& command : commands_) {
    if (CommandName(command->use) == name) return command.get();
  }
  return nullptr;
}

std::string Tree::Usage(const Command& command) const {
  const bool is_root = &command == &root_;
  std::string out = "Usage:";
  if (!is_root) out += "\n  " + std::string(kRootName) + " " + command.use + " [flags]";
  if (is_root) out += "\n  " + std::string(kRootName) + " [command]";
  if (is_root) {
    out += "\n\nAvailable Commands:";
    std::vector<const Command*> sorted;
    for (const auto& c : commands_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return CommandName(a->use) < CommandName(b->use); });
    // Names are padded to at least 11 characters. The longest here, completion, has 10, so every
    // description starts at column 14: two blanks, the padded name and one blank.
    std::size_t pad = 11;
    for (const auto* c : sorted) pad = std::max(pad, CommandName(c->use).size());
    for (const auto* c : sorted) {
      std::string name = CommandName(c->use);
      name.resize(pad, ' ');
      out += "\n  " + name + " " + c->short_text;
    }
  }
  // A copy, so the help row added for display does not end up among the command's real flags.
  FlagList local = command.flags;
  if (is_root) {
    local.push_back(HelpFlag(kRootName));
  } else {
    local.push_back(HelpFlag(CommandName(command.use)));
  }
  // The last newline is trimmed because the next section opens with two of its own; together they
  // leave exactly one blank line.
  out += "\n\nFlags:\n" + TrimTrailing(FlagUsages(local));
  if (!is_root) out += "\n\nGlobal Flags:\n" + TrimTrailing(FlagUsages({ConfigFlag()}));
  if (is_root) out += "\n\nUse \"" + std::string(kRootName) + " [command] --help\" for more information about a command.";
  out += '\n';
  return out;
}

std::string Tree::Help(const Command& command) const {
  std::string text = TrimTrailing(command.long_text.empty() ? command.short_text : command.long_text);
  return text + "\n\n" + Usage(command);
}

// Returns the exit status so that callers can refuse and return in one statement. A null command,
// like the root, gives a hint that names the program alone.
int Tree::Reject(const std::string& reason, const Command* command) const {
  std::string path = kRootName;
  if (command && command != &root_) path += " " + CommandName(command->use);
  WriteStderr("Error: " + reason + "\nRun '" + path + " --help' for usage.\n");
  return 1;
}

// An empty result means carry on, which is not the same as loaded: a missing or unreadable file
// only causes a warning and leaves config_ at its defaults. An unknown home directory or a file
// that does not decode gives status 1.
std::optional<int> Tree::InitConfig() {
  fs::path file;
  std::string shown;
  if (!conf::CfgFile.empty()) {
    file = conf::CfgFile;
    shown = conf::CfgFile;
  } else {
    auto home = base::HomeDir();
    if (!home) {
      WriteStderr("Error: " + home.error().message + "\n");
      return 1;
    }
    auto found = conf::FindInDir(*home, "config");
    if (!found) {
      // Only a warning, so that commands such as init and version also work on a machine that has
      // no configuration yet.
      console::WarningPrintln(base::Sprintf("读取配置文件错误，错误原因：%s", found.error().message));
      return std::nullopt;
    }
    file = *found;
    shown = file.string();
  }
  Result<YAML::Node> settings = [&]() -> Result<YAML::Node> {
    // A file named with --config is read in the format its extension stands for. An extension
    // without a known format becomes an error here and ends in the same warning as a failed read.
    if (!conf::CfgFile.empty()) {
      auto format = conf::FormatForPath(file);
      if (!format) return std::unexpected(format.error());
      return conf::ReadSettingsFile(file, *format);
    }
    // A file found by search is read as YAML whatever its extension.
    return conf::ReadSettingsFile(file, conf::SettingsFormat::Yaml);
  }();
  if (!settings) {
    console::WarningPrintln(base::Sprintf("读取配置文件错误，错误原因：%s", settings.error().message));
    return std::nullopt;
  }
  console::InfoPrintln(base::Sprintf("配置文件路径：%s", shown));
  // Decode returns an error or nothing, so a true condition is the failure. The process stops here
  // because config_ may hold only part of the settings.
  if (conf::Decode(*settings, config_, conf::ProcessEnv())) {
    console::FailedPrintln(base::Sprintf("配置文件解析失败，请检查配置文件：%s", shown));
    return 1;
  }
  return std::nullopt;
}

// Reads the first argument only and ignores the rest. An unknown topic is answered on standard
// output with status 0, unlike an unknown command, which Execute refuses.
int Tree::RunHelp(const Command& command) {
  if (command.args.empty()) {
    console::WriteStdout(Help(root_));
    return 0;
  }
  const Command* topic = Find(command.args.front());
  if (!topic) {
    console::WriteStdout("Unknown help topic [`" + command.args.front() + "`]\n" + Usage(root_));
    return 0;
  }
  console::WriteStdout(Help(*topic));
  return 0;
}

int Tree::RunCompletion(const Command& command) {
  if (command.args.empty()) {
    console::WriteStdout(Help(command));
    return 0;
  }
  std::vector<CompletionCommand> described;
  // Every command is described, completion and help included. The --config flag is not in their
  // lists and is handed over separately below.
  for (const auto& c : commands_) {
    CompletionCommand entry{CommandName(c->use), c->short_text, c->flags};
    entry.flags.push_back(HelpFlag(entry.name));
    described.push_back(std::move(entry));
  }
  FlagList root_flags = root_.flags;
  root_flags.push_back(HelpFlag(kRootName));
  auto script = CompletionScript(command.args.front(), kRootName, root_flags, {ConfigFlag()}, described);
  if (!script) return Reject(script.error().message, &command);
  console::WriteStdout(*script);
  return 0;
}

int Tree::Run(Command& command) {
  // Tested first, so --help on any command prints its text without reading the configuration or
  // starting the action.
  if (command.help) {
    console::WriteStdout(Help(command));
    return 0;
  }
  if (&command != &root_ && CommandName(command.use) == "help") return RunHelp(command);
  if (&command != &root_ && CommandName(command.use) == "completion") return RunCompletion(command);
  // Reached by the root when no command was given.
  if (!command.action) {
    console::WriteStdout(Help(command));
    return 0;
  }
  if (command.startup == Startup::LoadConfig) {
    // Tests whether a status is present, not its value; any status returned, even 0, would end the
    // run before the action.
    if (auto status = InitConfig()) return *status;
  }
  const int status = command.action();
  // An import run stopped by SIGINT or SIGTERM ends as the signal would have ended it.
  if (int stopped = base::StopExitStatus(); stopped != 0) return stopped;
  return status;
}

// "--name=" gives a string flag the empty value; the parser only understands that as "--name" "".
std::vector<std::string> Tree::ExpandEmptyValues(int argc, char** argv) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // From here on the words are positional and are copied as they stand, the "--" itself
    // included.
    if (arg == "--") {
      for (; i < argc; ++i) args.emplace_back(argv[i]);
      break;
    }
    bool split = false;
    // For "--jobs=" the size is 7, so the name is the 4 characters from position 2, "jobs", and
    // the result is the two words "--jobs" and "". The size test leaves out "--=", whose name
    // would be empty.
    if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=') {
      const std::string name = arg.substr(2, arg.size() - 3);
      auto is_string_flag = [&](const FlagList& flags) {
        return std::any_of(flags.begin(), flags.end(),
                           [&](const FlagSpec& f) { return f.name == name && f.kind == FlagKind::String; });
      };
      // The flags of all commands count, since the chosen command is not known before parsing.
      // Boolean flags and unknown names are passed on unchanged for the parser to judge.
      split = name == "config" || is_string_flag(root_.flags);
      for (const auto& c : commands_) split = split || is_string_flag(c->flags);
    }
    if (split) {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(std::move(arg));
    }
  }
  // The parser takes the arguments last to first.
  std::reverse(args.begin(), args.end());
  return args;
}

int Tree::Execute(int argc, char** argv) {
  // The root takes no arguments of its own: the first one that is not a flag must name a command.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    // The next word is the flag's value. Without the skip, "--config a.yaml import" would be
    // refused with a.yaml as an unknown command; "--config=a.yaml" is a single word and passes as
    // a flag.
    if (arg == "--config") {
      ++i;
      continue;
    }
    if (!arg.empty() && arg.front() == '-') continue;
    if (!Find(arg)) return Reject("unknown command \"" + arg + "\" for \"" + kRootName + "\"", &root_);
    // Only the first plain word has to name a command; later ones are that command's arguments.
    break;
  }
  try {
    root_parser_.parse(ExpandEmptyValues(argc, argv));
  } catch (const CLI::ParseError& e) {
    // If the parser had already entered a command when it failed, the hint names that command's
    // help, otherwise the root's.
    const Command* selected = &root_;
    for (const auto& c : commands_) {
      if (c->parser->parsed()) selected = c.get();
    }
    return Reject(e.what(), selected);
  }
  Command* selected = &root_;
  // At most one command can match, because the root was set to accept no more than one.
  for (const auto& c : commands_) {
    if (c->parser->parsed()) selected = c.get();
  }
  // The toggle belongs to the root alone, wherever it is written.
  if (selected != &root_ && toggle_) return Reject("unknown shorthand flag: 't' in -t", selected);
  // A malformed share or worker count is a command-line error: refused before the configuration
  // is even read. Read here once, for the run and the dry run.
  const auto& import = conf::Command.Import;
  // Filled whichever command was chosen. For the others the import flags are still at their
  // defaults, so the checks below let them pass.
  run::RunOptions& options = options_;
  options.Resume = import.Resume;
  options.Journal = import.Journal;
  if (const Command* importer = Find("import")) {
    if (const CLI::Option* journal = importer->parser->get_option_no_throw("--journal")) {
      // The bound variable keeps only the last --journal, while results() holds every value given,
      // in order.
      options.Journals = journal->results();
    }
  }
  options.NoProgress = import.NoProgress;
  options.Sync = import.Sync;
  options.KeepMirrors = import.KeepMirrors;
  options.FreezeSource = import.FreezeSource;
  options.UnfreezeSource = import.UnfreezeSource;
  if (import.FreezeSource && !import.Sync) return Reject("--freeze-source 需与 --sync 一起使用", selected);
  if (import.UnfreezeSource && (import.Sync || import.DryRun)) {
    return Reject("--unfreeze-source 不能与 --sync 或 --dry-run 一起使用", selected);
  }
  // Empty text means the flag was not given, and "--shard=" counts the same; the option then keeps
  // its default. By the flag's description, 2/3 takes the rows 1, 4, 7 and so on.
  if (!import.Shard.empty()) {
    auto shard = migration::ParseShard(import.Shard);
    if (!shard) return Reject(shard.error().text(), selected);
    options.Shard = *shard;
  }
  if (!import.Jobs.empty()) {
    auto jobs = run::ParseJobs(import.Jobs);
    if (!jobs) return Reject(jobs.error().text(), selected);
    options.Jobs = *jobs;
  }
  if (!import.Order.empty() && import.Order != "list" && import.Order != "size") {
    return Reject("invalid argument \"" + import.Order + "\" for \"--order\" flag: want list or size", selected);
  }
  // Also refuses --sizes when --order is absent, since the empty order means list.
  if (!import.Sizes.empty() && import.Order != "size") return Reject("--sizes needs --order size", selected);
  options.LargestFirst = import.Order == "size";
  options.Sizes = import.Sizes;
  options.InheritedMembers = import.InheritedMembers;
  return Run(*selected);
}

}  // namespace

int EndWithFatal(const base::Fatal& fatal) {
  // Standard output is flushed first, so lines already printed come before the fatal one when both
  // streams go to the same place.
  std::fflush(stdout);
  std::string line = base::LogTimestamp() + " " + fatal.text;
  if (line.back() != '\n') line += '\n';
  WriteStderr(line);
  return 1;
}

// Every call builds a new spec with the same target, so --config sets one variable whether it
// stands before or after the command name.
FlagSpec ConfigFlag() {
  return {"config", 0, FlagKind::String, "config file (default is $HOME/.pelmar-cli.yaml)", &conf::CfgFile, nullptr};
}

// Cuts at the first blank: "completion [bash|zsh|fish]" gives "completion". Without a blank, find
// returns npos and the whole text is the name.
std::string CommandName(const std::string& use) { return use.substr(0, use.find(' ')); }

int Execute(int argc, char** argv) {
  Tree tree;
  return tree.Execute(argc, argv);
}

}  // namespace pelmar::app
