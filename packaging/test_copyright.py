#!/usr/bin/python3
"""The package's copyright file names every outside work that the program
embeds, under the licence that work is published with, and nothing that it
does not embed.

    /usr/bin/python3 packaging/test_copyright.py

The page's npm code is what the bundler puts into the page: the page is built
once more without minifying, into a scratch folder, where the bundler marks
each module it took in with a comment naming its path. Needs ui/node_modules
(the build's `npm ci`).
"""

import json
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
UI = ROOT / "ui"
COPYRIGHT = ROOT / "packaging/copyright.in"
# npm's licence names where Debian's copyright format has its own.
DEBIAN_NAMES = {"MIT": "Expat"}
# The bundler's own helpers come from virtual modules of its package.
VIRTUAL = {"vite": "vite"}


def stanzas(text):
    """The copyright file's paragraphs as {field: value}, continuation lines joined."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        out.append(fields)
    return out


def bundled_packages():
    """The npm packages whose modules end up in the built page."""
    with tempfile.TemporaryDirectory(prefix="quarnelith-page-") as out:
        subprocess.run(
            ["npx", "vite", "build", "--minify", "false", "--outDir", out, "--emptyOutDir", "--logLevel", "error"],
            cwd=UI, check=True)
        text = "\n".join(p.read_text() for p in Path(out).rglob("*.js"))
    own = re.findall(r"(?m)^// src/", text)
    assert own, "the bundler marked none of the page's own modules: its comment format changed"
    packages = set()
    for path in re.findall(r"(?m)^// node_modules/(\S+)$", text):
        parts = path.split("/")
        packages.add("/".join(parts[:2]) if parts[0].startswith("@") else parts[0])
    for name in re.findall(r"(?m)^// \\0([^/\s]+)/", text):
        packages.add(VIRTUAL[name])
    return packages


class Copyright(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.paragraphs = stanzas(COPYRIGHT.read_text())
        cls.files = {p["Files"]: p for p in cls.paragraphs if "Files" in p}

    def test_every_bundled_npm_package_and_only_those_under_its_licence(self):
        if not (UI / "node_modules/.package-lock.json").exists():
            self.skipTest("ui/node_modules is missing: the build's npm ci makes it")
        listed = {f.removeprefix("ui/node_modules/").removesuffix("/*")
                  for f in self.files if f.startswith("ui/node_modules/")}
        bundled = bundled_packages()
        self.assertEqual(listed, bundled)
        lock = json.loads((UI / "package-lock.json").read_text())["packages"]
        for name in sorted(bundled):
            with self.subTest(package=name):
                self.assertIn(f"node_modules/{name}", lock, "not pinned by ui/package-lock.json")
                published = json.loads((UI / "node_modules" / name / "package.json").read_text())["license"]
                self.assertEqual(self.files[f"ui/node_modules/{name}/*"]["License"],
                                 DEBIAN_NAMES.get(published, published))

    def test_the_published_faces_under_the_open_font_licence(self):
        own = {"viv-ovuz-orud.woff2"}
        for face in sorted(p.name for p in (UI / "public/kit/fonts").glob("*.woff2")):
            with self.subTest(face=face):
                path = f"ui/public/kit/fonts/{face}"
                if face in own:
                    self.assertNotIn(path, self.files)
                else:
                    self.assertEqual(self.files[path]["License"], "OFL-1.1")

    def test_each_licence_named_has_its_text(self):
        texts = {p["License"].split("\n")[0]: p["License"] for p in self.paragraphs if "Files" not in p and "License" in p}
        for paragraph in self.files.values():
            with self.subTest(files=paragraph["Files"]):
                name = paragraph["License"]
                self.assertIn(name, texts)
                self.assertGreater(len(texts[name].splitlines()), 1, f"{name} has no text")


if __name__ == "__main__":
    unittest.main()
