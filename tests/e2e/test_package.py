"""Installation and the Debian package: the installed file set, the one project version reaching the
program, the package and the manual page, and the manual page against the command tree's own help."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import CLI, info

INSTALLED = {
    "bin/pelmar-cli",
    "share/man/man1/pelmar-cli.1.gz",
    "share/bash-completion/completions/pelmar-cli",
    "share/zsh/vendor-completions/_pelmar-cli",
    "share/fish/vendor_completions.d/pelmar-cli.fish",
    "share/doc/pelmar-cli/README.md",
    "share/doc/pelmar-cli/LICENSE",
}
COMPLETIONS = {
    "bash": "share/bash-completion/completions/pelmar-cli",
    "zsh": "share/zsh/vendor-completions/_pelmar-cli",
    "fish": "share/fish/vendor_completions.d/pelmar-cli.fish",
}


def files_below(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


class PackageTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not CLI:
            raise unittest.SkipTest("PELMAR_CLI is not set")
        cls.build = os.path.dirname(os.path.abspath(CLI))
        if not os.path.exists(os.path.join(cls.build, "CMakeCache.txt")):
            raise unittest.SkipTest("PELMAR_CLI is not inside a CMake build tree")
        with open(os.path.join(cls.build, "CMakeCache.txt"), encoding="utf-8") as f:
            cls.version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)
        cls.tmp = tempfile.mkdtemp(prefix="pelmar-package-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", cls.build, "--prefix", cls.prefix], check=True, capture_output=True)
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.tmp, "LANG": "C.UTF-8"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_installed(self, *args):
        return subprocess.run([os.path.join(self.prefix, "bin", "pelmar-cli"), *args], env=self.env,
                              capture_output=True, text=True, check=True).stdout

    def test_install_puts_every_file_in_its_standard_place(self):
        self.assertEqual(files_below(self.prefix), INSTALLED)
        self.assertTrue(self.run_installed("version").endswith(info(f"Pelmar-cli 当前版本：{self.version}")))
        for shell, path in COMPLETIONS.items():
            with self.subTest(shell=shell), open(os.path.join(self.prefix, path), encoding="utf-8") as f:
                self.assertEqual(f.read(), self.run_installed("completion", shell))
        with open(os.path.join(self.prefix, "share/doc/pelmar-cli/LICENSE"), encoding="utf-8") as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License"), licence[:40])
        self.assertIn("Copyright (c) The pelmar-cli developers", licence)

    def test_manual_page_names_every_command_and_flag_of_the_help(self):
        with gzip.open(os.path.join(self.prefix, "share/man/man1/pelmar-cli.1.gz"), "rt", encoding="utf-8") as f:
            page = f.read()
        self.assertRegex(page.splitlines()[0], r'^\.TH PELMAR\\-CLI 1 .*"pelmar\\-cli ' + re.escape(self.version) + '"')
        root_help = self.run_installed("--help")
        commands = re.findall(r"^  ([a-z]+) +\S", root_help.split("Available Commands:")[1].split("\n\n")[0], re.M)
        self.assertIn("import", commands)
        for command in [""] + commands:
            help_text = self.run_installed(*([command] if command else []), "--help")
            if command:
                self.assertIn(f".SS {command}\n", page)
            # "  -m, --mod string   usage": the value's type is one word, the usage follows two blanks or more.
            flags = re.findall(r"^ +(?:-(\w), )?--([\w-]+)(?: (\w+))?  ", help_text, re.M)
            self.assertTrue(flags, help_text)
            for short, name, value in flags:
                with self.subTest(command=command, flag=name):
                    entry = rf"\fB\-\-{name.replace('-', chr(92) + '-')}\fR" + (rf" \fI{value}\fR" if value else "")
                    if short:
                        entry = rf"\fB\-{short}\fR, " + entry
                    self.assertIn(entry + "\n", page)

    def test_debian_package_holds_the_same_files(self):
        for tool in ("cpack", "dpkg-deb"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        out = os.path.join(self.tmp, "deb")
        # Compression and the shared-library scan only cost time here; the file set is what is checked.
        subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(self.build, "CPackConfig.cmake"),
                        "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none", "-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF"],
                       cwd=self.tmp, check=True, capture_output=True)
        packages = [name for name in os.listdir(out) if name.endswith(".deb")]
        self.assertEqual(len(packages), 1, packages)
        self.assertTrue(packages[0].startswith(f"pelmar-cli_{self.version}_"), packages[0])
        package = os.path.join(out, packages[0])
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True, text=True).stdout
        files = {line.split()[-1][len("./usr/"):] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, INSTALLED)
        fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Version", "Depends"], check=True,
                                capture_output=True, text=True).stdout
        self.assertEqual(fields, f"Package: pelmar-cli\nVersion: {self.version}\nDepends: git\n")


if __name__ == "__main__":
    unittest.main()
