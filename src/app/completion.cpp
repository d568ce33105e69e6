/*
 * Builds completion scripts for bash, zsh and fish as plain strings from descriptions of commands
 * and flags. CompletionScript picks a generator by shell name, and each generator appends shell
 * source piece by piece to one string. What a flag's value completes to is decided in one place,
 * ValuesOf, and each generator translates that answer into its own shell's syntax. The generated
 * code first works out which command has been typed, stepping over root flags and their values,
 * and then offers that command's flags or arguments. The caller's lists are never modified, and
 * nothing is printed or written to disk here.
 */
#include "app/completion.h"

#include <algorithm>
#include <map>

namespace pelmar::app {

namespace {

// What the value of a string flag is completed from.
enum class ValueKind { None, File, Directory, Choice, Text };

struct ValueCompletion {
  ValueKind kind = ValueKind::None;
  // For Text these are not choices but a placeholder such as "K/N", which the zsh script shows as
  // a hint; bash and fish ignore it.
  std::string words;  // the choices, blank-separated
};

// A string flag's value: a fixed choice where the command compares it with known words, a directory
// where it names one, nothing for free text, and a file otherwise (so a new flag that takes a path
// completes files).
ValueCompletion ValuesOf(const FlagSpec& flag) {
  // A boolean flag takes no value, so it gets kind None and the generators add no value completion
  // for it.
  if (flag.kind != FlagKind::String) return {};
  // Built once, on the first call, and keyed by the long name alone: a flag of the same name
  // completes the same way under every command.
  static const std::map<std::string, ValueCompletion> known = {
      {"gen", {ValueKind::Choice, "project user"}},    {"list", {ValueKind::Choice, "project user"}},
      {"check", {ValueKind::Choice, "config pelmar"}}, {"mod", {ValueKind::Choice, "recover"}},
      {"format", {ValueKind::Choice, "bundle"}},       {"from", {ValueKind::Directory, ""}},
      {"to", {ValueKind::Directory, ""}},          {"shard", {ValueKind::Text, "K/N"}},
      {"jobs", {ValueKind::Text, "N"}},               {"order", {ValueKind::Choice, "list size"}},
  };
  auto it = known.find(flag.name);
  return it == known.end() ? ValueCompletion{ValueKind::File, ""} : it->second;
}

// Quotes text for a single-quoted shell word.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single-quoted word cannot contain its own quote, so the word is closed, an escaped quote
    // added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Turns the program name into a valid shell function name by replacing everything but letters and
// digits: "pelmar-cli" gives "_pelmar_cli".
std::string FunctionName(const std::string& program) {
  std::string out = "_";
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char c : program) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Both spellings of each flag as one blank-separated word list, for example "--out -o" for a flag
// out with shorthand o.
std::string FlagWords(const FlagList& flags) {
  std::string out;
  for (const auto& flag : flags) {
    if (!out.empty()) out += ' ';
    out += "--" + flag.name;
    if (flag.shorthand) out += std::string(" -") + flag.shorthand;
  }
  return out;
}

// The spellings of a flag for a shell case pattern: "--name|-n".
std::string FlagPattern(const FlagSpec& flag) {
  std::string out = "--" + flag.name;
  if (flag.shorthand) out += std::string("|-") + flag.shorthand;
  return out;
}

// The separator depends on the use: a blank gives a word list, "|" gives the alternatives of a
// shell case pattern. No commands give an empty string.
std::string CommandNames(const std::vector<CompletionCommand>& commands, const std::string& separator) {
  std::string out;
  for (const auto& c : commands) out += (out.empty() ? "" : separator) + c.name;
  return out;
}

// Keeps the order, a before b, and any duplicates; ValueFlags relies on that order when it lets
// the first description win.
FlagList Join(const FlagList& a, const FlagList& b) {
  FlagList out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Every string flag once (first description wins), in order of appearance.
FlagList ValueFlags(const FlagList& flags) {
  FlagList out;
  for (const auto& flag : flags) {
    if (flag.kind != FlagKind::String) continue;
    if (std::none_of(out.begin(), out.end(), [&](const FlagSpec& f) { return f.name == flag.name; })) out.push_back(flag);
  }
  return out;
}

std::string Bash(const std::string& program, const FlagList& root_flags, const FlagList& persistent,
                 const std::vector<CompletionCommand>& commands) {
  const std::string fn = FunctionName(program);
  const std::string names = CommandNames(commands, " ");
  // The case on $prev runs before the command is known, so it needs the value flags of the root
  // and of every command together. ValueFlags then leaves one branch per name.
  FlagList all = Join(root_flags, persistent);
  for (const auto& c : commands) all = Join(all, c.flags);

  std::string out = "# bash completion for " + program + "\n";
  out += fn + "() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" prefix=\"\" i\n";
  out += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // "--flag=value" arrives as "--flag" "=" "value" while "=" breaks words, as one word otherwise.
  out += "    if [[ $cur == \"=\" ]]; then\n        cur=\"\"\n";
  // With "--from" "=" "par" the word before the cursor's is "=", so the flag is found one word
  // further back.
  out += "    elif [[ $prev == \"=\" ]] && (( COMP_CWORD > 1 )); then\n        prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n";
  // For the single word "--from=par" this gives prev "--from", prefix "--from=" and cur "par". The
  // prefix is put back in front of each match, since the match replaces the whole word.
  out += "    elif [[ $cur == --*=* ]]; then\n        prev=\"${cur%%=*}\"; prefix=\"$prev=\"; cur=\"${cur#*=}\"\n";
  out += "    fi\n";
  out += "    case \"$prev\" in\n";
  for (const auto& flag : ValueFlags(all)) {
    const ValueCompletion values = ValuesOf(flag);
    out += "        " + FlagPattern(flag) + ")\n            ";
    if (values.kind == ValueKind::Choice) {
      out += "COMPREPLY=( $(compgen -P \"$prefix\" -W " + Quote(values.words) + " -- \"$cur\") )";
    } else if (values.kind == ValueKind::Text) {
      out += "compopt +o default 2>/dev/null; COMPREPLY=()";  // free text: no file names either
    } else {
      // One match a line, so that names with blanks stay whole.
      out += "compopt -o filenames 2>/dev/null; local IFS=$'\\n'\n            ";
      out += std::string("COMPREPLY=( $(compgen -P \"$prefix\" ") + (values.kind == ValueKind::Directory ? "-d" : "-f") +
             " -- \"$cur\") )";
    }
    out += "\n            return;;\n";
  }
  out += "    esac\n";
  // Reached with a prefix when "--name=..." names a flag without value completion; command names
  // or flags would make no sense after the "=".
  out += "    [[ -n $prefix ]] && return\n";
  // The command is the first word that is neither a flag nor the value of a root flag.
  std::string root_value;
  // Flags of the commands themselves are not needed here, because the scan stops at the command
  // and they come after it.
  for (const auto& flag : ValueFlags(Join(root_flags, persistent))) {
    if (!root_value.empty()) root_value += '|';
    root_value += FlagPattern(flag);
  }
  out += "    for (( i=1; i<COMP_CWORD; i++ )); do\n        case \"${COMP_WORDS[i]}\" in\n";
  if (!root_value.empty()) {
    // Steps over the value. For "--config" "=" "x" i moves to "=", then to "x", and the loop's own
    // i++ passes it; for "--config" "x" the first step is left out.
    out += "            " + root_value + ") [[ ${COMP_WORDS[i+1]} == \"=\" ]] && (( i++ )); (( i++ ));;\n";
  }
  out += "            " + CommandNames(commands, "|") + ") cmd=\"${COMP_WORDS[i]}\"; break;;\n        esac\n    done\n";
  // Flags once the word starts with "-"; otherwise commands, the few known arguments, or whatever
  // readline offers by default (files).
  out += "    local words\n    if [[ $cur == -* ]]; then\n        case \"$cmd\" in\n";
  out += "            \"\") words=" + Quote(FlagWords(root_flags)) + ";;\n";
  for (const auto& c : commands) {
    // Once a command is typed its own flags and the persistent ones apply, no longer those of the
    // root alone.
    out += "            " + c.name + ") words=" + Quote(FlagWords(Join(c.flags, persistent))) + ";;\n";
  }
  out += "        esac\n    else\n        case \"$cmd\" in\n";
  out += "            \"\") words=" + Quote(names) + ";;\n";
  out += "            help) words=" + Quote(names) + ";;\n";
  out += "            completion) words='bash zsh fish';;\n";
  out += "            *) return;;\n        esac\n    fi\n";
  out += "    COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n";
  out += "}\n";
  out += "complete -o default -F " + fn + " " + program + "\n";
  return out;
}

// Brackets delimit the description in an _arguments spec and colons separate its fields, so these
// are escaped in usage texts, as is the backslash itself: "a[b]" becomes "a\[b\]".
std::string ZshEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One _arguments spec per line, such as '--order=[usage]:order:(list size)'. Every line ends in a
// continuation backslash, so the caller must append at least one more argument after the result.
std::string ZshFlagSpecs(const FlagList& flags) {
  std::string out;
  for (const auto& flag : flags) {
    std::string usage = "[";
    usage += ZshEscape(flag.usage);
    usage += ']';
    const ValueCompletion values = ValuesOf(flag);
    std::string value;
    if (values.kind == ValueKind::Choice) value = ":" + flag.name + ":(" + values.words + ")";
    if (values.kind == ValueKind::Directory) value = ":" + flag.name + ":_files -/";
    if (values.kind == ValueKind::File) value = ":" + flag.name + ":_files";
    // The single blank as action makes zsh show the placeholder as a message and offer no matches.
    if (values.kind == ValueKind::Text) value = ":" + values.words + ": ";
    // "--name=" takes the value in the same word after "=" or in the next word.
    const std::string long_form = "--" + flag.name + (flag.kind == FlagKind::String ? "=" : "");
    if (flag.shorthand) {
      // The list in parentheses excludes both spellings once either is on the line, so "-o" and
      // "--out" are not offered again after one was used.
      std::string exclusive = std::string("(-") + flag.shorthand + " --" + flag.name + ")";
      out += "                " + Quote(exclusive + "-" + flag.shorthand + usage + value) + " \\\n";
      out += "                " + Quote(exclusive + long_form + usage + value) + " \\\n";
    } else {
      out += "                " + Quote(long_form + usage + value) + " \\\n";
    }
  }
  return out;
}

std::string Zsh(const std::string& program, const FlagList& root_flags, const FlagList& persistent,
                const std::vector<CompletionCommand>& commands) {
  const std::string fn = FunctionName(program);
  std::string out = "#compdef " + program + "\n# zsh completion for " + program + "\n\n";
  // _arguments -C changes curcontext, so the function works on a local copy; state is local too
  // and receives "command" or "args" for the case below.
  out += fn + "() {\n    local curcontext=\"$curcontext\" state line\n    local -a commands\n    commands=(\n";
  // _describe splits each entry at its first unescaped colon, so a colon inside the short text
  // needs no escaping.
  for (const auto& c : commands) out += "        " + Quote(c.name + ":" + c.short_text) + "\n";
  out += "    )\n";
  // The root's flags may come before the command (after it, -A leaves every flag to the command);
  // `*::arg:->args` then leaves the command in words[1].
  out += "    _arguments -C -s -A '-*' \\\n" + ZshFlagSpecs(root_flags) + "        '1:command:->command' '*::arg:->args'\n";
  out += "    case $state in\n";
  out += "    command)\n        _describe -t commands 'command' commands\n        ;;\n";
  out += "    args)\n        case ${words[1]} in\n";
  for (const auto& c : commands) {
    out += "        " + c.name + ")\n            _arguments -s \\\n" + ZshFlagSpecs(Join(c.flags, persistent));
    if (c.name == "help") {
      out += "                '1:command:(" + CommandNames(commands, " ") + ")'\n            ;;\n";
    } else if (c.name == "completion") {
      out += "                '1:shell:(bash zsh fish)'\n            ;;\n";
    } else {
      out += "                '*:file:_files'\n            ;;\n";
    }
  }
  out += "        esac\n        ;;\n    esac\n}\n\n";
  // Autoloaded from fpath, the file's body runs as the first completion call and must pass its
  // arguments on to the function just defined. Sourced directly, it registers the function
  // instead.
  out += "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n    " + fn + " \"$@\"\nelse\n    compdef " + fn + " " +
         program + "\nfi\n";
  return out;
}

// One "complete" line for a flag. An empty condition leaves out -n, which makes the flag available
// whatever command was typed.
std::string FishFlag(const std::string& program, const std::string& condition, const FlagSpec& flag) {
  std::string out = "complete -c " + program;
  if (!condition.empty()) out += " -n " + Quote(condition);
  out += " -l " + flag.name;
  if (flag.shorthand) out += std::string(" -s ") + flag.shorthand;
  const ValueCompletion values = ValuesOf(flag);
  if (values.kind == ValueKind::Choice) out += " -x -a " + Quote(values.words);
  // The token may be "--from=partial": only the part after "=" names the directory.
  if (values.kind == ValueKind::Directory) {
    out += " -x -a " + Quote("(__fish_complete_directories (string replace -r -- '^-[^=]*=' '' (commandline -ct)))");
  }
  // -F brings file names back for this value, against the general -f that Fish writes at the top
  // of the script; -x elsewhere requires a value but keeps files out.
  if (values.kind == ValueKind::File) out += " -r -F";
  if (values.kind == ValueKind::Text) out += " -x";
  out += " -d " + Quote(flag.usage) + "\n";
  return out;
}

std::string Fish(const std::string& program, const FlagList& root_flags, const FlagList& persistent,
                 const std::vector<CompletionCommand>& commands) {
  // The extra underscore gives helper names such as "__pelmar_cli_command".
  const std::string fn = "_" + FunctionName(program);
  std::string out = "# fish completion for " + program + "\n";
  out += "complete -c " + program + " -f\n\n";
  // The command is the first word that is neither a flag nor the value of a root flag given apart.
  std::string root_value;
  for (const auto& flag : ValueFlags(Join(root_flags, persistent))) {
    if (!root_value.empty()) root_value += ' ';
    root_value += Quote("--" + flag.name);
    if (flag.shorthand) root_value += std::string(" '-") + flag.shorthand + "'";
  }
  out += "function " + fn + "_command\n";
  // commandline -opc yields the tokens before the cursor without the one being typed; the first is
  // the program itself and is dropped.
  out += "    set -l tokens (commandline -opc)\n    set -e tokens[1]\n    set -l skip 0\n";
  out += "    for token in $tokens\n";
  out += "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  out += "        switch $token\n";
  // Must precede the '-*' case, because fish takes the first match. In "--config x gen" the flag
  // sets skip, x is dropped and gen is echoed; "--config=x" falls to '-*', as its value is in the
  // same token.
  if (!root_value.empty()) out += "            case " + root_value + "\n                set skip 1\n";
  out += "            case '-*'\n";
  out += "            case '*'\n                echo $token\n                return 0\n";
  out += "        end\n    end\n    return 1\nend\n\n";
  out += "function " + fn + "_needs_command\n    not " + fn + "_command >/dev/null\nend\n\n";
  out += "function " + fn + "_using_command\n    set -l command (" + fn + "_command)\n";
  // set keeps the exit status of the command substitution, so the test runs only if a command was
  // found.
  out += "    and test \"$command\" = \"$argv[1]\"\nend\n\n";
  for (const auto& c : commands) {
    out += "complete -c " + program + " -n " + fn + "_needs_command -a " + c.name + " -d " + Quote(c.short_text) + "\n";
  }
  for (const auto& flag : root_flags) {
    // Left to the loop over the persistent flags below, which registers them without a condition;
    // here it would be offered twice before a command.
    if (flag.name == "config") continue;
    out += FishFlag(program, fn + "_needs_command", flag);
  }
  for (const auto& flag : persistent) out += FishFlag(program, "", flag);
  for (const auto& c : commands) {
    const std::string condition = fn + "_using_command " + c.name;
    for (const auto& flag : c.flags) out += FishFlag(program, condition, flag);
  }
  out += "complete -c " + program + " -n " + Quote(fn + "_using_command help") + " -a " +
         Quote(CommandNames(commands, " ")) + "\n";
  out += "complete -c " + program + " -n " + Quote(fn + "_using_command completion") + " -a 'bash zsh fish'\n";
  return out;
}

}  // namespace

// Shell names are compared exactly, so "Bash" or an empty name ends in the error, which quotes
// what was given. On success the result holds the whole script.
Result<std::string> CompletionScript(const std::string& shell, const std::string& program, const FlagList& root_flags,
                                     const FlagList& persistent_flags, const std::vector<CompletionCommand>& commands) {
  if (shell == "bash") return Bash(program, root_flags, persistent_flags, commands);
  if (shell == "zsh") return Zsh(program, root_flags, persistent_flags, commands);
  if (shell == "fish") return Fish(program, root_flags, persistent_flags, commands);
  return Fail("unsupported shell \"" + shell + "\" (use bash, zsh or fish)");
}

}  // namespace pelmar::app
