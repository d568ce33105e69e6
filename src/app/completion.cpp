#include "app/completion.h"

namespace pelmar::app {

namespace {

// Quotes text for a single-quoted shell word.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string FunctionName(const std::string& program) {
  std::string out = "_";
  for (char c : program) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

std::string FlagWords(const FlagList& flags) {
  std::string out;
  for (const auto& flag : flags) {
    if (!out.empty()) out += ' ';
    out += "--" + flag.name;
    if (flag.shorthand) out += std::string(" -") + flag.shorthand;
  }
  return out;
}

// Flags that take a value, so that the next word is not completed as a command or flag.
std::string ValueFlagPattern(const FlagList& flags) {
  std::string out;
  for (const auto& flag : flags) {
    if (flag.kind != FlagKind::String) continue;
    if (!out.empty()) out += '|';
    out += "--" + flag.name;
    if (flag.shorthand) out += std::string("|-") + flag.shorthand;
  }
  return out;
}

FlagList Join(const FlagList& a, const FlagList& b) {
  FlagList out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string Bash(const std::string& program, const FlagList& root_flags, const FlagList& persistent,
                 const std::vector<CompletionCommand>& commands) {
  const std::string fn = FunctionName(program);
  std::string names;
  FlagList all = Join(root_flags, persistent);
  for (const auto& c : commands) {
    names += (names.empty() ? "" : " ") + c.name;
    all = Join(all, c.flags);
  }
  std::string out = "# bash completion for " + program + "\n";
  out += fn + "() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" i\n";
  out += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "    case \"$prev\" in\n        " + ValueFlagPattern(all) + ")\n";
  out += "            COMPREPLY=( $(compgen -f -- \"$cur\") )\n            return;;\n    esac\n";
  out += "    for (( i=1; i<COMP_CWORD; i++ )); do\n        case \"${COMP_WORDS[i]}\" in\n";
  out += "            " + std::string([&] {
           std::string p;
           for (const auto& c : commands) p += (p.empty() ? "" : "|") + c.name;
           return p;
         }()) +
         ") cmd=\"${COMP_WORDS[i]}\"; break;;\n        esac\n    done\n";
  out += "    local words\n    case \"$cmd\" in\n";
  out += "        \"\") words=" + Quote(names + " " + FlagWords(root_flags)) + ";;\n";
  for (const auto& c : commands) {
    std::string words = FlagWords(Join(c.flags, persistent));
    if (c.name == "help") words = names + " " + words;
    if (c.name == "completion") words = "bash zsh fish " + words;
    out += "        " + c.name + ") words=" + Quote(words) + ";;\n";
  }
  out += "    esac\n";
  out += "    COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n";
  out += "}\n";
  out += "complete -o default -F " + fn + " " + program + "\n";
  return out;
}

std::string ZshFlagSpecs(const FlagList& flags) {
  std::string out;
  for (const auto& flag : flags) {
    std::string usage;
    for (char c : flag.usage) {
      if (c == '[' || c == ']' || c == ':' || c == '\\') usage += '\\';
      usage += c;
    }
    std::string value = flag.kind == FlagKind::String ? ":" + flag.name + ":_files" : "";
    if (flag.shorthand) {
      std::string exclusive = std::string("(-") + flag.shorthand + " --" + flag.name + ")";
      out += "                " + Quote(exclusive + "-" + flag.shorthand + "[" + usage + "]" + value) + " \\\n";
      out += "                " + Quote(exclusive + "--" + flag.name + "[" + usage + "]" + value) + " \\\n";
    } else {
      out += "                " + Quote("--" + flag.name + "[" + usage + "]" + value) + " \\\n";
    }
  }
  return out;
}

std::string Zsh(const std::string& program, const FlagList& root_flags, const FlagList& persistent,
                const std::vector<CompletionCommand>& commands) {
  const std::string fn = FunctionName(program);
  std::string out = "#compdef " + program + "\n# zsh completion for " + program + "\n\n";
  out += fn + "() {\n    local curcontext=\"$curcontext\" state line\n    local -a commands\n    commands=(\n";
  for (const auto& c : commands) out += "        " + Quote(c.name + ":" + c.short_text) + "\n";
  out += "    )\n";
  // The root's flags may come before the command; `*::arg:->args` then leaves the command in words[1].
  out += "    _arguments -C -s \\\n" + ZshFlagSpecs(root_flags) + "        '1:command:->command' '*::arg:->args'\n";
  out += "    case $state in\n";
  out += "    command)\n        _describe -t commands 'command' commands\n        ;;\n";
  out += "    args)\n        case ${words[1]} in\n";
  for (const auto& c : commands) {
    out += "        " + c.name + ")\n            _arguments -s \\\n" + ZshFlagSpecs(Join(c.flags, persistent));
    if (c.name == "help") {
      out += "                '1:command:(";
      for (std::size_t i = 0; i < commands.size(); ++i) out += (i ? " " : "") + commands[i].name;
      out += ")'\n            ;;\n";
    } else if (c.name == "completion") {
      out += "                '1:shell:(bash zsh fish)'\n            ;;\n";
    } else {
      out += "                '*:file:_files'\n            ;;\n";
    }
  }
  out += "        esac\n        ;;\n    esac\n}\n\n";
  out += "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n    " + fn + " \"$@\"\nelse\n    compdef " + fn + " " +
         program + "\nfi\n";
  return out;
}

std::string FishFlag(const std::string& program, const std::string& condition, const FlagSpec& flag) {
  std::string out = "complete -c " + program;
  if (!condition.empty()) out += " -n " + Quote(condition);
  out += " -l " + flag.name;
  if (flag.shorthand) out += std::string(" -s ") + flag.shorthand;
  if (flag.kind == FlagKind::String) out += " -r";
  out += " -d " + Quote(flag.usage) + "\n";
  return out;
}

std::string Fish(const std::string& program, const FlagList& root_flags, const FlagList& persistent,
                 const std::vector<CompletionCommand>& commands) {
  std::string out = "# fish completion for " + program + "\n";
  out += "complete -c " + program + " -f\n";
  std::string names;
  for (const auto& c : commands) names += (names.empty() ? "" : " ") + c.name;
  for (const auto& c : commands) {
    out += "complete -c " + program + " -n '__fish_use_subcommand' -a " + c.name + " -d " + Quote(c.short_text) + "\n";
  }
  for (const auto& flag : root_flags) {
    if (flag.name == "config") continue;
    out += FishFlag(program, "__fish_use_subcommand", flag);
  }
  for (const auto& flag : persistent) out += FishFlag(program, "", flag);
  for (const auto& c : commands) {
    const std::string condition = "__fish_seen_subcommand_from " + c.name;
    for (const auto& flag : c.flags) out += FishFlag(program, condition, flag);
  }
  out += "complete -c " + program + " -n '__fish_seen_subcommand_from help' -a " + Quote(names) + "\n";
  out += "complete -c " + program + " -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n";
  return out;
}

}  // namespace

Result<std::string> CompletionScript(const std::string& shell, const std::string& program, const FlagList& root_flags,
                                     const FlagList& persistent_flags, const std::vector<CompletionCommand>& commands) {
  if (shell == "bash") return Bash(program, root_flags, persistent_flags, commands);
  if (shell == "zsh") return Zsh(program, root_flags, persistent_flags, commands);
  if (shell == "fish") return Fish(program, root_flags, persistent_flags, commands);
  return Fail("unsupported shell \"" + shell + "\" (use bash, zsh or fish)");
}

}  // namespace pelmar::app
