"""The HTML report as a browser shows it: headless Chromium renders the page (its DOM after the
page's own script ran, and a screenshot kept as a test artefact), and a small tree of the DOM for
the checks. The browser reads a local file only; a proxy that leads nowhere keeps whatever it might
try on its own from leaving the machine."""

import os
import shutil
import subprocess
import tempfile
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def output_dir():
    """Where screenshots are kept: the build's test output directory when ctest gives it."""
    path = os.environ.get("PELMAR_TEST_OUTPUT") or os.path.join(tempfile.gettempdir(), "pelmar-test-output")
    os.makedirs(path, exist_ok=True)
    return path


def _argv(profile, width, height):
    argv = [chromium(), "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--user-data-dir=" + profile, "--hide-scrollbars", "--window-size=%d,%d" % (width, height),
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-domain-reliability", "--no-pings", "--proxy-server=http://127.0.0.1:9",
            "--disable-dev-shm-usage"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # the sandbox refuses to start as root
    return argv


def render(path, shot_name, width=1280, height=2400):
    """Renders the page at path: returns the DOM as the page's script left it, and keeps a
    screenshot at width (and one at a phone's width) under output_dir() named after shot_name."""
    url = "file://" + os.path.abspath(path)
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    try:
        dom = subprocess.run(_argv(profile, width, height) + ["--dump-dom", url], capture_output=True,
                             timeout=120, stdin=subprocess.DEVNULL, check=True).stdout.decode("utf-8")
        for w, suffix in ((width, ""), (390, "-phone")):
            shot = os.path.join(output_dir(), "%s%s.png" % (shot_name, suffix))
            subprocess.run(_argv(profile, w, height) + ["--screenshot=" + shot, url], capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL, check=True)
            with open(shot, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    raise AssertionError("no screenshot at " + shot)
        return dom
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class Node:
    def __init__(self, tag, attrs, parent=None):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def all(self, tag=None, **attrs):
        """Every element below (depth first) with this tag and these attribute values; class_
        matches one of the element's classes."""
        found = []
        for child in self.children:
            if isinstance(child, str):
                continue
            ok = tag is None or child.tag == tag
            for name, value in attrs.items():
                if name == "class_":
                    ok = ok and value in child.attrs.get("class", "").split()
                else:
                    ok = ok and child.attrs.get(name.replace("_", "-")) == value
            if ok:
                found.append(child)
            found += child.all(tag, **attrs)
        return found

    def one(self, tag=None, **attrs):
        found = self.all(tag, **attrs)
        if len(found) != 1:
            raise AssertionError("%d elements %s %s" % (len(found), tag, attrs))
        return found[0]


class _Builder(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {})
        self.at = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.at)
        self.at.children.append(node)
        if tag not in VOID:
            self.at = node

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Node(tag, attrs, self.at))

    def handle_endtag(self, tag):
        node = self.at
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.at = node.parent

    def handle_data(self, data):
        self.at.children.append(data)


def parse(html):
    builder = _Builder()
    builder.feed(html)
    builder.close()
    return builder.root


def page_facts(dom, times=True):
    """What a page shows, as plain values: totals, the marks of the time line, the failure groups
    with their rows, the bars, the sync section and every row of the table. times=False leaves out
    what depends on when tasks ran (the time line's positions, durations, times)."""
    root = parse(dom)
    facts = {}
    totals = root.one("section", id="totals")
    facts["totals"] = {}
    for total in totals.all("div", class_="total"):
        dd = total.all("dd")[0]
        facts["totals"][total.attrs["data-key"]] = dd.attrs.get("data-v", dd.text())
    marks = root.all("g", class_="mark")
    facts["marks"] = sorted((m.attrs["data-row"], m.attrs["data-result"]) for m in marks)
    facts["groups"] = [
        (g.attrs["data-job"], g.one("pre").text(), [tuple(td.text() for td in tr.all("td")) for tr in g.all("tr", )
                                                     if tr.all("td")])
        for g in root.all("section", class_="failure-group")]
    facts["largest"] = [li.text() for li in root.one("section", id="largest").all("li")]
    if times:
        facts["slowest"] = [li.attrs["data-row"] for li in root.one("section", id="slowest").all("li")]
    sync = root.all("section", id="sync")
    facts["sync"] = sync[0].text() if sync else None
    table = root.one("table", id="all")
    heads = [th.attrs["data-field"] for th in table.all("th")]
    facts["columns"] = heads
    timed = {"start", "end", "seconds"}
    rows = []
    for tr in table.one("tbody").all("tr"):
        cells = [td.text() for td in tr.all("td")]
        rows.append(tuple(c for h, c in zip(heads, cells) if times or h not in timed))
    facts["rows"] = rows
    facts["scripts"] = len(root.all("script"))
    facts["filter_shown"] = "hidden" not in root.one("div", id="filter").attrs
    return facts
