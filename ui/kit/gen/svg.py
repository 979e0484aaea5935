"""Small helpers for writing the kit's SVG files by hand, deterministically."""

import math

from palette import NAMED, RAMPS


class Colours(dict):
    """Kit colours by short name for str.format: {ink}, {steel3}, {sign-cream}."""

    def __missing__(self, key):
        if key in NAMED:
            return NAMED[key]
        return RAMPS[key[:-1]][int(key[-1])]


COL = Colours()


def paint(template):
    """Fills {colour} names in a drawing template with the kit's values."""
    return template.format_map(COL)


def num(value):
    """A number written short: 3.0 -> 3, 2.50 -> 2.5."""
    text = f"{value:.2f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def document(width, height, body, title=None, view_box=None, extra=""):
    box = view_box or f"0 0 {num(width)} {num(height)}"
    head = (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{num(width)}" '
        f'height="{num(height)}" viewBox="{box}"{extra}>'
    )
    title_el = f"<title>{title}</title>" if title else ""
    return f"{head}{title_el}{body.strip()}</svg>\n"


def wobble_path(points):
    return "M" + " L".join(f"{num(x)} {num(y)}" for x, y in points) + " Z"


def periodic_edge(x0, y0, x1, y1, period, amplitude, steps_per_period=8):
    """Points along a straight edge displaced by a sine whose period divides the
    slice, so that repeated edge pieces meet without a seam."""
    length = math.hypot(x1 - x0, y1 - y0)
    nx, ny = -(y1 - y0) / length, (x1 - x0) / length
    count = max(1, round(length / period * steps_per_period))
    pts = []
    for i in range(count):
        t = i / count
        d = t * length
        off = amplitude * math.sin(2 * math.pi * d / period)
        pts.append((x0 + (x1 - x0) * t + nx * off, y0 + (y1 - y0) * t + ny * off))
    return pts


def star(cx, cy, outer, inner, points=5, rotation=-90):
    pts = []
    for i in range(points * 2):
        r = outer if i % 2 == 0 else inner
        a = math.radians(rotation + i * 180 / points)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return wobble_path(pts)


def crimped_circle(cx, cy, r_outer, r_inner, teeth):
    pts = []
    for i in range(teeth * 2):
        r = r_outer if i % 2 == 0 else r_inner
        a = 2 * math.pi * i / (teeth * 2)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return wobble_path(pts)
