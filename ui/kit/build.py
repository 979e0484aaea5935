#!/usr/bin/python3
"""Generates the page's look from the readable sources beside this file.

    ui/kit/build.py            write every generated file
    ui/kit/build.py --check    fail when a committed file differs from what
                               its source gives (nothing is written)
    ui/kit/build.py --pictures also render the backdrops and the window
                               icon (needs rsvg-convert)

Outputs are committed, so building the page needs none of this. The stylesheet,
the SVG art and the sign face come from pure Python and are checked by the
kit's tests; the pictures go through rsvg-convert and JPEG encoding, so they
are written only on request.
"""

import argparse
import sys
from pathlib import Path

KIT = Path(__file__).resolve().parent
UI = KIT.parent
PUBLIC = UI / "public"
sys.path.insert(0, str(KIT / "gen"))

import frames  # noqa: E402
import kit_css  # noqa: E402
import sign_font  # noqa: E402
import spots  # noqa: E402
import stickers  # noqa: E402

# The page stylesheet reaches the burlap tile through a url() of its own, so
# the bundler emits it under assets/; this copy must keep the same bytes.
BURLAP_FOR_PAGE = UI / "src" / "styles" / "tex-burlap.svg"
# The program's icon at any size, for the icon theme; the PNG sizes are rendered from it.
APP_ICON = KIT / "out" / "icons" / "icon.svg"


def generated():
    """Every pure-Python output: {path: bytes}."""
    out = {}
    for produce in (frames.files, stickers.files, spots.files):
        for rel, text in produce().items():
            out[PUBLIC / rel] = text.encode()
    out[BURLAP_FOR_PAGE] = out[PUBLIC / "kit/frames/tex-burlap.svg"]
    out[APP_ICON] = stickers.app_icon().encode()
    out.update(sign_font.write(KIT, PUBLIC))
    out[PUBLIC / "kit/kit.css"] = kit_css.build(KIT / "css").encode()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--pictures", action="store_true")
    args = parser.parse_args()
    outputs = generated()
    if args.check:
        stale = [p for p, data in outputs.items() if not p.exists() or p.read_bytes() != data]
        for path in stale:
            print(f"out of date: {path.relative_to(UI.parent)}")
        if stale:
            print("run ui/kit/build.py and commit the result")
            return 1
        print(f"{len(outputs)} generated files up to date")
        return 0
    for path, data in outputs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists() or path.read_bytes() != data:
            path.write_bytes(data)
            print(f"wrote {path.relative_to(UI.parent)}")
    if args.pictures:
        import pictures

        pictures.write(KIT, PUBLIC, APP_ICON)
    return 0


if __name__ == "__main__":
    sys.exit(main())
