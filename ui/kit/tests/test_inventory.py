#!/usr/bin/python3
"""Inventory of a built page folder: what the program embeds as its assets.

    KIT_DIST=ui/dist /usr/bin/python3 -m unittest ui/kit/tests/test_inventory.py

KIT_DIST names the folder to check (default: ui/dist). It must hold exactly
the served files: their paths and counts per folder, one blob shared by the
two burlap paths, the pictures' sizes and progressive encoding, the sign
face's metrics, and the published faces with their licences beside the kit.
"""

import hashlib
import io
import os
import re
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from fontTools.ttLib import TTFont

KIT = Path(__file__).resolve().parent.parent
DIST = Path(os.environ.get("KIT_DIST", KIT.parent / "dist")).resolve()
SVG_NS = "{http://www.w3.org/2000/svg}"

FRAMES = {
    "panel-cardboard.svg", "panel-chalk.svg", "panel-sign.svg", "panel-tin.svg", "panel-receipt.svg",
    "field.svg", "ctl-field-off.svg",
    "btn-primary.svg", "btn-secondary.svg", "btn-go.svg", "btn-danger.svg", "btn-disabled.svg",
    "btn-primary-pressed.svg", "btn-secondary-pressed.svg", "btn-go-pressed.svg", "btn-danger-pressed.svg",
    "cap-gold.svg", "cap-red.svg", "ctl-cap-dark.svg", "bar-track.svg",
    "fx-dither-1.svg", "fx-dither-2.svg", "fx-dither-3.svg", "tex-burlap.svg",
    "spot-loading-cart.svg", "spot-server-down.svg", "spot-welcome-back.svg",
}
ICONS = {
    f"{name}.svg"
    for name in (
        "can", "campfire", "newspaper-stack", "ui-crew", "ui-bell", "rw-toolbox", "claw-hammer", "ui-error",
        "rw-box-open", "ui-chat", "tin-can-phone", "ui-profile", "avatar-eyepatch", "beans-can", "golden-can",
        "ui-map", "ui-play", "ui-download",
    )
}
GLYPHS = {"close.svg", "can.svg", "settings.svg"}
FONTS = {"viv-ovuz-orud.woff2", "shantell-sans.woff2", "vt323.woff2"}
MEDIA = {"desk.jpg", "desk-close.jpg", "desk-dusk.jpg"}

# Canvas of each piece of art: nine-slice frames are three slices a side.
CANVAS = {
    "panel-cardboard.svg": (120, 120), "panel-chalk.svg": (90, 90), "panel-sign.svg": (72, 72),
    "panel-tin.svg": (72, 72), "panel-receipt.svg": (36, 36), "field.svg": (30, 30),
    "ctl-field-off.svg": (30, 30), "bar-track.svg": (27, 27), "tex-burlap.svg": (32, 32),
    "cap-gold.svg": (64, 64), "cap-red.svg": (64, 64), "ctl-cap-dark.svg": (64, 64),
    "spot-loading-cart.svg": (256, 192), "spot-server-down.svg": (256, 192), "spot-welcome-back.svg": (256, 192),
}


def served():
    return sorted(p.relative_to(DIST).as_posix() for p in DIST.rglob("*") if p.is_file())


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def jpeg_frame(data):
    """(start-of-frame marker, width, height) of a JPEG, from its segments."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    i = 2
    while i < len(data):
        assert data[i] == 0xFF, f"bad segment at {i}"
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2 : i + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height = int.from_bytes(data[i + 5 : i + 7], "big")
            width = int.from_bytes(data[i + 7 : i + 9], "big")
            return marker, width, height
        i += 2 + length
    raise AssertionError("no frame header")


def svg_size(path):
    root = ET.parse(path).getroot()
    assert root.tag == f"{SVG_NS}svg", path
    return float(root.get("width")), float(root.get("height")), root


class ServedFiles(unittest.TestCase):
    def setUp(self):
        if not DIST.is_dir():
            self.skipTest(f"{DIST} does not exist: build the page first or set KIT_DIST")

    def test_paths_and_counts_per_folder(self):
        paths = served()
        by_folder = {}
        for p in paths:
            folder, _, name = p.rpartition("/")
            by_folder.setdefault(folder, set()).add(name)
        expected = {
            "": {"index.html", "favicon.svg"},
            "kit": {"kit.css"},
            "kit/frames": FRAMES,
            "kit/icons": ICONS,
            "kit/glyphs": GLYPHS,
            "kit/fonts": FONTS,
            "media": MEDIA,
        }
        for folder, names in expected.items():
            with self.subTest(folder=folder or "/"):
                self.assertEqual(by_folder.get(folder, set()), names)
        self.assertEqual(set(by_folder), set(expected) | {"assets"}, "no other folders")
        self.assertEqual(len(paths), 61)

    def test_assets_hold_the_scripts_the_stylesheet_and_the_burlap(self):
        names = sorted(p.name for p in (DIST / "assets").iterdir())
        kinds = sorted(Path(n).suffix for n in names)
        self.assertEqual(kinds, [".css", ".js", ".js", ".svg"], names)
        burlap = [n for n in names if n.endswith(".svg")]
        self.assertRegex(burlap[0], r"^tex-burlap-[A-Za-z0-9_-]{8}\.svg$")
        css = next(DIST / "assets" / n for n in names if n.endswith(".css"))
        self.assertIn(burlap[0], css.read_text(), "the page stylesheet reaches the burlap under assets/")

    def test_sixty_distinct_contents_and_the_two_burlap_paths_share_one(self):
        files = [DIST / p for p in served()]
        self.assertEqual(len({digest(f) for f in files}), 60)
        burlap = next((DIST / "assets").glob("tex-burlap-*.svg"))
        self.assertEqual(burlap.read_bytes(), (DIST / "kit/frames/tex-burlap.svg").read_bytes())

    def test_backdrops_are_progressive_1600_by_1000(self):
        for name in sorted(MEDIA):
            with self.subTest(name=name):
                marker, width, height = jpeg_frame((DIST / "media" / name).read_bytes())
                self.assertEqual(marker, 0xC2, "progressive (SOF2)")
                self.assertEqual((width, height), (1600, 1000))

    def test_art_canvases(self):
        cases = [("kit/icons/" + n, (64, 64)) for n in sorted(ICONS)]
        cases += [("kit/glyphs/" + n, (7, 7)) for n in sorted(GLYPHS)]
        cases += [("kit/frames/" + n, size) for n, size in sorted(CANVAS.items())]
        cases += [("kit/frames/" + n, (72, 56)) for n in sorted(FRAMES) if n.startswith("btn-")]
        cases += [("kit/frames/" + n, (4, 4)) for n in sorted(FRAMES) if n.startswith("fx-dither-")]
        cases += [("favicon.svg", (1024, 1024))]
        for rel, size in cases:
            with self.subTest(file=rel):
                width, height, _ = svg_size(DIST / rel)
                self.assertEqual((width, height), size)

    def test_favicon_is_titled(self):
        _, _, root = svg_size(DIST / "favicon.svg")
        self.assertEqual(root.findtext(f"{SVG_NS}title"), "Quarnelith - web icon")

    def test_nothing_reaches_outside_the_page(self):
        texts = {p: (DIST / p).read_text() for p in served() if p.endswith((".svg", ".css"))}
        for path, text in texts.items():
            with self.subTest(file=path):
                without_ns = text.replace('xmlns="http://www.w3.org/2000/svg"', "")
                found = re.search(r"(?i)(https?:|//[a-z]|@import)", without_ns)
                self.assertIsNone(found, found and without_ns[max(0, found.start() - 60) : found.end() + 60])
        kit_css = texts["kit/kit.css"]
        for ref in re.findall(r"url\(\s*['\"]?([^'\")]+)", kit_css):
            if ref.startswith("data:"):
                continue
            with self.subTest(url=ref):
                self.assertTrue((DIST / "kit" / ref).is_file(), f"kit.css names {ref}, which is not served")


class Faces(unittest.TestCase):
    def setUp(self):
        if not DIST.is_dir():
            self.skipTest(f"{DIST} does not exist")

    def face(self, name):
        return TTFont(io.BytesIO((DIST / "kit/fonts" / name).read_bytes()))

    def test_sign_face_metrics(self):
        font = self.face("viv-ovuz-orud.woff2")
        self.assertEqual(font.flavor, "woff2")
        self.assertEqual(font["name"].getDebugName(1), "Viv Ovuz Orud")
        self.assertEqual(font["name"].getDebugName(5), "Version 1.000")
        self.assertEqual(font["head"].unitsPerEm, 1000)
        self.assertEqual(len(font.getGlyphOrder()), 65)
        cmap = font.getBestCmap()
        printable = {c for c in range(0x20, 0x7F) if chr(c) not in "@\\^`{|}~"}
        self.assertEqual(set(cmap), printable | {0xA0, 0xA2, 0xD7})
        for code, glyph in sorted(cmap.items()):
            with self.subTest(char=chr(code)):
                advance = font["hmtx"][glyph][0]
                self.assertEqual(advance, 500 if code in (0x20, 0xA0) else 750)
                if "a" <= chr(code) <= "z":
                    self.assertEqual(glyph, cmap[code - 32], "lower case maps onto the capitals")

    def test_sign_face_draws_on_whole_cells(self):
        font = self.face("viv-ovuz-orud.woff2")
        glyf = font["glyf"]
        for name in font.getGlyphOrder():
            coords = glyf[name].getCoordinates(glyf)[0] if glyf[name].numberOfContours else []
            with self.subTest(glyph=name):
                self.assertTrue(all(x % 125 == 0 and y % 125 == 0 for x, y in coords))
                self.assertTrue(all(-125 <= y <= 875 and 0 <= x <= 750 for x, y in coords))

    def test_published_faces_and_their_licences(self):
        cases = [
            ("shantell-sans.woff2", "Shantell Sans", ("wght", 300, 800), "shantell-sans.LICENSE.txt"),
            ("vt323.woff2", "VT323", None, "vt323.LICENSE.txt"),
        ]
        for file, family, axis, licence in cases:
            with self.subTest(face=file):
                font = self.face(file)
                self.assertEqual(font.flavor, "woff2")
                self.assertTrue(font["name"].getDebugName(1).startswith(family))
                names = " ".join(str(n) for n in font["name"].names if n.nameID in (13, 14))
                self.assertRegex(names, r"(?i)(openfontlicense|scripts\.sil\.org/OFL|Open Font License)")
                if axis:
                    found = [(a.axisTag, a.minValue, a.maxValue) for a in font["fvar"].axes]
                    self.assertIn(axis, found)
                text = (KIT / "fonts" / licence).read_text()
                self.assertIn("SIL OPEN FONT LICENSE Version 1.1", text)
                self.assertIn(family.split()[0], text)


class WindowIcon(unittest.TestCase):
    """The icon theme takes a PNG at every size and the scalable SVG of the
    same art; the program embeds the raw rows of all but the largest."""

    SIZES = (16, 24, 32, 48, 64, 128, 256, 512)

    def test_every_size_as_its_png_and_the_windows_as_raw_rows(self):
        from PIL import Image

        out = KIT / "out"
        for size in self.SIZES:
            name = "128x128@2x.png" if size == 256 else f"{size}x{size}.png"
            with self.subTest(size=size), Image.open(out / "icons" / name) as png:
                self.assertEqual(png.size, (size, size))
                raw = out / f"window-icon-{size}.rgba"
                self.assertEqual(raw.exists(), size != 512)
                if raw.exists():
                    self.assertEqual(png.convert("RGBA").tobytes(), raw.read_bytes())
        with Image.open(out / "icons/128x128.png") as png:
            self.assertEqual(png.size, (128, 128))

    def test_the_scalable_icon_is_the_page_icons_art(self):
        def drawing(path):
            _, _, root = svg_size(path)
            title = root.find(f"{SVG_NS}title")
            root.remove(title)
            return title.text, ET.tostring(root)

        app_title, app_art = drawing(KIT / "out/icons/icon.svg")
        _, page_art = drawing(KIT.parent / "public/favicon.svg")
        self.assertEqual(app_title, "Quarnelith")
        self.assertEqual(app_art, page_art)


if __name__ == "__main__":
    unittest.main()
