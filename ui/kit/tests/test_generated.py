#!/usr/bin/python3
"""The committed kit files are what their sources give, and the stylesheet
carries the tokens and frame geometry that the page and the art rely on."""

import re
import sys
import unittest
from pathlib import Path

KIT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(KIT))
sys.path.insert(0, str(KIT / "gen"))

import build  # noqa: E402
import palette  # noqa: E402
import sign_font  # noqa: E402

KIT_CSS = (KIT.parent / "public/kit/kit.css").read_text()


def rule(selector):
    """The declarations of the first rule whose selector list is exactly `selector`."""
    match = re.search(r"(?m)^" + re.escape(selector) + r"\s*\{([^}]*)\}", KIT_CSS)
    assert match, f"no rule for {selector}"
    return match.group(1)


class Generated(unittest.TestCase):
    def test_committed_outputs_match_their_sources(self):
        stale = [
            str(path.relative_to(KIT.parent.parent))
            for path, data in build.generated().items()
            if not path.exists() or path.read_bytes() != data
        ]
        self.assertEqual(stale, [], "run ui/kit/build.py and commit the result")

    def test_sign_source_refuses_malformed_blocks(self):
        cases = [
            ("glyph A\n#####\n#...\n", "five cells"),
            ("glyph A\n" + "#####\n" * 9, "eight at most"),
            ("glyph A\n#####\n\nglyph A\n#####\n", "drawn twice"),
            ("glyph AB\n#####\n", "one character"),
            ("#####\n", None),  # a comment line outside a glyph is allowed
        ]
        for text, message in cases:
            with self.subTest(text=text):
                if message is None:
                    self.assertEqual(sign_font.parse_source(text), {})
                else:
                    with self.assertRaisesRegex(ValueError, message):
                        sign_font.parse_source(text)

    def test_outline_of_cells_touching_at_a_corner_stays_two_loops(self):
        rows = ["#....", ".#...", ".....", ".....", ".....", ".....", "....."]
        contours = sign_font.outline(rows)
        self.assertEqual(sorted(len(c) for c in contours), [4, 4])

    def test_outline_with_a_hole(self):
        rows = ["###..", "#.#..", "###..", ".....", ".....", ".....", "....."]
        self.assertEqual(len(sign_font.outline(rows)), 2)


class Tokens(unittest.TestCase):
    def test_named_colours_and_every_ramp_shade(self):
        for name, value in palette.NAMED.items():
            self.assertIn(f"--k-{name}: {value};", KIT_CSS)
        self.assertEqual(len(palette.RAMPS), 43)
        for material, shades in palette.RAMPS.items():
            for shade, value in enumerate(shades):
                self.assertIn(f"--k-{material}-{shade}: {value};", KIT_CSS)

    def test_ramps_the_kit_rules_use(self):
        fixed = {
            "red": ("#cd6b5d", "#c4443a", "#9b3e39", "#723838"),
            "green": ("#74a96e", "#4c9650", "#417c4a", "#386344"),
            "steel": ("#c3c6c1", "#a4acb3", "#8a939a", "#717b82"),
            "cardboard": ("#d6b788", "#c49a64", "#a1845e", "#7f6f58"),
            "cream": ("#fffbe9", "#f4ecd8", "#d9d5c8", "#c1c0b5"),
        }
        for material, shades in fixed.items():
            self.assertEqual(palette.RAMPS[material], shades)


class Frames(unittest.TestCase):
    """Content insets and nine-slice geometry of the frame classes."""

    CASES = [
        (".k-cardboard", "border: 22px", "panel-cardboard.svg) 40 fill / 40px round"),
        (".k-chalk", "border: 26px", "panel-chalk.svg) 30 fill / 30px stretch"),
        (".k-signboard", "border-width: 18px 20px 20px", "panel-sign.svg) 24 fill / 24px round"),
        (".k-tin", "border-width: 18px 20px 21px", "panel-tin.svg) 24 fill / 24px round"),
        (".k-receipt", "border-width: 14px 16px 18px 14px", "panel-receipt.svg) 12 fill / 12px round"),
        (".k-field", "border-width: 9px 12px 13px", "field.svg) 10 fill / 10px stretch"),
        (".k-bar", "border-width: 4px 5px 7px 4px", "bar-track.svg) 9 fill / 9px stretch"),
        (".k-btn", "border-width: 10px 14px 18px", "btn-primary.svg) 16 12 16 12 fill"),
    ]

    def test_insets_and_slices(self):
        for selector, inset, art in self.CASES:
            with self.subTest(selector=selector):
                body = rule(selector)
                self.assertIn(inset, body)
                self.assertIn(art, body)

    def test_pressed_buttons_sink_by_six_and_disabled_wins(self):
        self.assertIn("border-width: 16px 14px 12px", rule(".k-btn:active:not(:disabled)"))
        disabled = rule('.k-btn:disabled,\n.k-btn[aria-disabled="true"]')
        self.assertIn("btn-disabled.svg", disabled)
        self.assertIn("border-width: 10px 14px 18px", disabled)

    def test_animations_only_without_a_motion_preference(self):
        outside = re.sub(r"@media \(prefers-reduced-motion: no-preference\) \{.*?\n\}", "", KIT_CSS, flags=re.S)
        self.assertNotRegex(outside, r"(?m)^\s*(transition|animation)\s*:")
        self.assertIn("transition: width 0.3s steps(8, end)", KIT_CSS)


if __name__ == "__main__":
    unittest.main()
