"""Builds the sign face, Viv Ovuz Orud, from its text source of cell bitmaps.

The face sits on a grid of eight cells per em (1000 units, 125 a cell): seven
rows stand on the baseline and one hangs below it. Every glyph advances six
cells and the spaces four, so lettering set at a multiple of 8 px puts every
cell on whole pixels. Lower-case letters map onto the capitals.
"""

import io
import re
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

CELL = 125
UNITS_PER_EM = 8 * CELL
ROWS_ABOVE = 7
ADVANCE = 6 * CELL
SPACE_ADVANCE = 4 * CELL
FAMILY = "Viv Ovuz Orud"
VERSION = "Version 1.000"
# Fixed so that the same source always gives the same bytes.
TIMESTAMP = 3_850_000_000  # seconds since 1904, in 2026

SPACES = {0x20, 0xA0}


def parse_source(text):
    """Returns {codepoint: rows} in source order; rows are lists of '#'/'.' strings."""
    glyphs = {}
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        line = line.rstrip()
        if not line:
            current = None
            continue
        if current is None and line.startswith("#"):
            continue  # a comment: rows only follow a "glyph" line
        if line.startswith("glyph "):
            name = line[6:].strip()
            match = re.fullmatch(r"U\+([0-9A-Fa-f]{4,6})", name)
            if len(name) != 1 and not match:
                raise ValueError(f"line {number}: glyph takes one character or U+XXXX")
            code = int(match.group(1), 16) if match else ord(name)
            if code in glyphs:
                raise ValueError(f"line {number}: {name} drawn twice")
            glyphs[code] = current = []
            continue
        if current is None:
            raise ValueError(f"line {number}: a row outside a glyph")
        if not re.fullmatch(r"[#.]{5}", line) or len(current) == ROWS_ABOVE + 1:
            raise ValueError(f"line {number}: rows are five cells of '#' or '.', eight at most")
        current.append(line)
    return glyphs


def glyph_name(code):
    names = {0x20: "space", 0xA0: "uni00A0", 0xA2: "cent", 0xD7: "multiply"}
    if code in names:
        return names[code]
    char = chr(code)
    if char.isalnum():
        return char
    return f"uni{code:04X}"


def outline(rows):
    """Traces the union of the inked cells into closed contours.

    Each inked cell contributes its four edges, clockwise (TrueType fills
    clockwise contours); edges shared by two inked cells cancel, and what is
    left is chained into loops. Where two loops touch at a corner, the walk
    turns right so each loop stays simple.
    """
    inked = set()
    for r, row in enumerate(rows):
        y = ROWS_ABOVE - 1 - r
        for x, cell in enumerate(row):
            if cell == "#":
                inked.add((x, y))
    edges = set()
    for x, y in inked:
        corners = [(x, y), (x, y + 1), (x + 1, y + 1), (x + 1, y)]
        for i in range(4):
            a, b = corners[i], corners[(i + 1) % 4]
            if (b, a) in edges:
                edges.remove((b, a))
            else:
                edges.add((a, b))
    outgoing = {}
    for a, b in edges:
        outgoing.setdefault(a, []).append(b)
    contours = []
    while outgoing:
        start = min(outgoing)
        loop = [start]
        prev_dir = None
        point = start
        while True:
            targets = outgoing[point]
            if len(targets) == 1 or prev_dir is None:
                nxt = targets[0]
            else:
                # turn right of the incoming direction first
                dx, dy = prev_dir
                order = [(dy, -dx), (dx, dy), (-dy, dx)]
                nxt = next(
                    (point[0] + ox, point[1] + oy)
                    for ox, oy in order
                    if (point[0] + ox, point[1] + oy) in targets
                )
            targets.remove(nxt)
            if not targets:
                del outgoing[point]
            prev_dir = (nxt[0] - point[0], nxt[1] - point[1])
            point = nxt
            if point == start:
                break
            loop.append(point)
        contours.append(drop_straight_points(loop))
    return contours


def drop_straight_points(loop):
    kept = []
    n = len(loop)
    for i, p in enumerate(loop):
        a, c = loop[i - 1], loop[(i + 1) % n]
        if (p[0] - a[0]) * (c[1] - p[1]) != (p[1] - a[1]) * (c[0] - p[0]):
            kept.append(p)
    return kept


def draw(contours):
    pen = TTGlyphPen(None)
    for contour in contours:
        pen.moveTo((contour[0][0] * CELL, contour[0][1] * CELL))
        for x, y in contour[1:]:
            pen.lineTo((x * CELL, y * CELL))
        pen.closePath()
    return pen.glyph()


def notdef():
    pen = TTGlyphPen(None)
    for (x0, y0, x1, y1), clockwise in (((0, 0, 5, 7), True), ((1, 1, 4, 6), False)):
        pts = [(x0, y0), (x0, y1), (x1, y1), (x1, y0)]
        if not clockwise:
            pts.reverse()
        pen.moveTo((pts[0][0] * CELL, pts[0][1] * CELL))
        for x, y in pts[1:]:
            pen.lineTo((x * CELL, y * CELL))
        pen.closePath()
    return pen.glyph()


def build(source_text):
    """Returns the face as WOFF2 bytes."""
    drawn = parse_source(source_text)
    order = [".notdef"] + [glyph_name(c) for c in drawn]
    glyphs = {".notdef": notdef()}
    metrics = {".notdef": (ADVANCE, 0)}
    cmap = {}
    for code, rows in drawn.items():
        name = glyph_name(code)
        glyphs[name] = draw(outline(rows)) if rows else TTGlyphPen(None).glyph()
        advance = SPACE_ADVANCE if code in SPACES else ADVANCE
        metrics[name] = (advance, 0)
        cmap[code] = name
        if "A" <= chr(code) <= "Z":
            cmap[code + 32] = name
    fb = FontBuilder(UNITS_PER_EM, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    for name, glyph in glyphs.items():
        glyph.recalcBounds(fb.font["glyf"])
        metrics[name] = (metrics[name][0], getattr(glyph, "xMin", 0))
    fb.setupHorizontalMetrics(metrics)
    ascent, descent = ROWS_ABOVE * CELL, -CELL
    fb.setupHorizontalHeader(ascent=ascent, descent=descent, lineGap=0)
    fb.setupNameTable(
        {
            "familyName": FAMILY,
            "styleName": "Regular",
            "uniqueFontIdentifier": f"{FAMILY} Regular 1.000",
            "fullName": f"{FAMILY} Regular",
            "psName": "VivOvuzOrud-Regular",
            "version": VERSION,
        }
    )
    fb.setupOS2(
        sTypoAscender=ascent,
        sTypoDescender=descent,
        sTypoLineGap=0,
        usWinAscent=ascent,
        usWinDescent=-descent,
        sxHeight=ROWS_ABOVE * CELL,
        sCapHeight=ROWS_ABOVE * CELL,
        usWeightClass=400,
        achVendID="QRNL",
        fsType=0,
        fsSelection=0x40 | 0x80,
        version=4,
    )
    fb.setupPost(isFixedPitch=0, underlinePosition=-CELL, underlineThickness=CELL)
    fb.setupHead(unitsPerEm=UNITS_PER_EM, fontRevision=1.0, created=TIMESTAMP, modified=TIMESTAMP)
    font = fb.font
    font.recalcTimestamp = False
    font.flavor = "woff2"
    out = io.BytesIO()
    font.save(out, reorderTables=True)
    return out.getvalue()


def write(kit_dir: Path, public_dir: Path):
    source = (kit_dir / "fonts" / "viv-ovuz-orud.txt").read_text()
    return {public_dir / "kit" / "fonts" / "viv-ovuz-orud.woff2": build(source)}
