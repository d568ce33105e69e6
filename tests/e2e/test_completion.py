"""The shell completion scripts, each run in its own shell without a terminal: commands after the
root's --config in either form, the values of every flag, files and directories where a flag names one."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import CLI

# Types a line and a Tab into an interactive zsh on a pseudo-terminal; every match the completion
# system adds is printed as a "match:" line. Calls that only ask for matches (-O, -A, -D) are left
# alone; the others are added for real too, so that the completion functions see what they offered.
ZSH_DRIVER = r"""
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "cd ${(q)3}; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -C -d ${(q)2}"
zpty -w z 'PS1=""; RPS1=""; bindkey "^I" complete-word; zstyle ":completion:*" insert-tab false'
zpty -w z '_capture_mark() { print -r -- "<<""done>>" }'
zpty -w z 'comppostfuncs=(_capture_mark exit)'
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; local __h
  builtin compadd -A __hits "$@"; builtin compadd "$@"
  for __h in $__hits; do print -r -- "mat""ch:$IPREFIX$__h"; done
}'
zpty -w z "$4"$'\t'
zpty -r z out '*<<done>>*'
print -r -- "$out"
zpty -d z
"""

COMMANDS = {"backup", "completion", "help", "import", "init", "status", "version"}
FILES = {"backups", "restored", "config.yaml"}
DIRECTORIES = {"backups", "restored"}

# (line typed so far, the matches every shell offers)
CASES = [
    ("pelmar-cli --config config.yaml ", COMMANDS),
    ("pelmar-cli --config=config.yaml ", COMMANDS),
    ("pelmar-cli --config=config.yaml im", {"import"}),
    ("pelmar-cli --config ", FILES),
    ("pelmar-cli --config=co", {"config.yaml"}),
    ("pelmar-cli import --gen ", {"project", "user"}),
    ("pelmar-cli import --gen=", {"project", "user"}),
    ("pelmar-cli --config config.yaml import --list ", {"project", "user"}),
    ("pelmar-cli --config=config.yaml import --list u", {"user"}),
    ("pelmar-cli status --check ", {"config", "pelmar"}),
    ("pelmar-cli status --config x --check=p", {"pelmar"}),
    ("pelmar-cli backup -m ", {"recover"}),
    ("pelmar-cli backup --mod=", {"recover"}),
    ("pelmar-cli backup -f ", {"bundle"}),
    ("pelmar-cli backup --format ", {"bundle"}),
    ("pelmar-cli backup --from ", DIRECTORIES),
    ("pelmar-cli backup --to=", DIRECTORIES),
    ("pelmar-cli backup -m recover --from=b", {"backups"}),
    ("pelmar-cli backup --config ", FILES),
    ("pelmar-cli import --run --order ", {"list", "size"}),
    ("pelmar-cli import --run --sizes=", FILES),
    ("pelmar-cli help ", COMMANDS),
    ("pelmar-cli completion ", {"bash", "zsh", "fish"}),
]

# Flags whose value the commands compare with fixed words, that name a directory, or that are free text.
CHOICES = {"gen": {"project", "user"}, "list": {"project", "user"}, "check": {"config", "pelmar"},
           "mod": {"recover"}, "format": {"bundle"}, "from": DIRECTORIES, "to": DIRECTORIES, "shard": set(),
           "jobs": set(), "order": {"list", "size"}}


def bash_words(line):
    """The words bash hands a completion function: "=" breaks words, the last word may be empty."""
    words = []
    for token in line.split(" "):
        match = re.fullmatch(r"(--[^=]+)=(.*)", token)
        if match:
            words += [match.group(1), "="] + ([match.group(2)] if match.group(2) else [])
        else:
            words.append(token)
    return words


def normalise(matches):
    # zsh and fish keep "--flag=" in front of a value and a "/" behind a directory; bash does neither.
    return {re.sub(r"^--[a-z-]+=", "", m).rstrip("/") for m in matches if m}


class CompletionTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not CLI:
            raise unittest.SkipTest("PELMAR_CLI is not set")
        cls.tmp = tempfile.mkdtemp(prefix="pelmar-completion-")
        cls.cwd = os.path.join(cls.tmp, "work")
        for name in DIRECTORIES:
            os.makedirs(os.path.join(cls.cwd, name))
        with open(os.path.join(cls.cwd, "config.yaml"), "w", encoding="utf-8") as f:
            f.write("import: {}\n")
        cls.functions = os.path.join(cls.tmp, "zsh-functions")
        os.makedirs(cls.functions)
        cls.scripts = {}
        for shell in ("bash", "zsh", "fish"):
            script = subprocess.run([CLI, "completion", shell], capture_output=True, text=True, check=True,
                                    env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.tmp}).stdout
            path = os.path.join(cls.functions, "_pelmar-cli") if shell == "zsh" else os.path.join(cls.tmp, shell)
            with open(path, "w", encoding="utf-8") as f:
                f.write(script)
            cls.scripts[shell] = path
        # The completion system's function index, built once: every shell below loads it unchecked.
        cls.zsh_dump = os.path.join(cls.tmp, "zcompdump")
        if shutil.which("zsh"):
            subprocess.run(["zsh", "-f", "-c", 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -d "$2"',
                            "zsh", cls.functions, cls.zsh_dump], check=True, timeout=300,
                           env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.tmp})
        cls.zsh_driver = os.path.join(cls.tmp, "driver.zsh")
        with open(cls.zsh_driver, "w", encoding="utf-8") as f:
            f.write(ZSH_DRIVER)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def shell_env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "LANG": "C.UTF-8",
               "TERM": "dumb"}
        env.update(extra)
        return env

    def complete(self, shell, line):
        """The matches the shell's completion offers for the line, as a set of plain values."""
        if shell == "bash":
            words = bash_words(line)
            quoted = " ".join("'" + w + "'" for w in words)
            program = (f"source '{self.scripts['bash']}'; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; "
                       '_pelmar_cli; printf "%s\\n" "${COMPREPLY[@]}"')
            out = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=self.cwd, env=self.shell_env(),
                                 capture_output=True, text=True, timeout=60, check=True).stdout
            return normalise(out.split("\n"))
        if shell == "fish":
            program = f"source '{self.scripts['fish']}'; complete --do-complete=$LINE"
            out = subprocess.run(["fish", "--no-config", "-c", program], cwd=self.cwd,
                                 env=self.shell_env(LINE=line), capture_output=True, text=True, timeout=60,
                                 check=True).stdout
            return normalise(m.split("\t")[0] for m in out.split("\n"))
        out = subprocess.run(["zsh", "-f", self.zsh_driver, self.functions, self.zsh_dump, self.cwd, line], cwd=self.cwd,
                             env=self.shell_env(), capture_output=True, timeout=60).stdout
        text = out.decode("utf-8", "replace").replace("\r", "")
        return normalise(re.findall(r"match:([^\n]*)", text))

    def shells(self):
        for shell in ("bash", "zsh", "fish"):
            if shutil.which(shell):
                yield shell

    def test_commands_and_values_in_every_shell(self):
        for shell in self.shells():
            for line, expected in CASES:
                with self.subTest(shell=shell, line=line):
                    self.assertEqual(self.complete(shell, line), expected)

    def test_every_string_flag_completes_its_value(self):
        # Read from the help, so that a flag added later is held to the same rule: fixed words where the
        # command knows them, otherwise a path.
        flags = {}  # one command per flag name is enough: the scripts complete a value by the flag's name
        for command in sorted(COMMANDS - {"help", "completion"}):
            help_text = subprocess.run([CLI, command, "--help"], capture_output=True, text=True, check=True,
                                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp}).stdout
            for name in re.findall(r"--([a-z-]+) string", help_text):
                flags.setdefault(name, command)
        self.assertEqual(flags.get("gen"), "import")
        for shell in self.shells():
            for name, command in sorted(flags.items()):
                for line in (f"pelmar-cli {command} --{name} ", f"pelmar-cli {command} --{name}="):
                    with self.subTest(shell=shell, line=line):
                        self.assertEqual(self.complete(shell, line), CHOICES.get(name, FILES))


if __name__ == "__main__":
    unittest.main()
