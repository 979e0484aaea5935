"""Nine-slice frame art, caps, the bar track, dither masks, the burlap tile
and the 7 x 7 glyphs.

Each frame's canvas is three slices wide and high, so the corner pieces, the
edge pieces and the centre are one slice each. Edges that the stylesheet
repeats ("round") carry only detail whose period divides the slice; the
centre is flat, because "fill" stretches it over the whole box.
"""

import random

from svg import COL, document, num, paint, periodic_edge, crimped_circle, wobble_path

STROKE = 'stroke="{ink}" stroke-linejoin="round" stroke-linecap="round"'


def rounded_outline(size, inset, period, amplitude):
    """A closed wobbly square outline whose wobble repeats every `period`."""
    a, b = inset, size - inset
    pts = (
        periodic_edge(a, a, b, a, period, amplitude)
        + periodic_edge(b, a, b, b, period, amplitude)
        + periodic_edge(b, b, a, b, period, amplitude)
        + periodic_edge(a, b, a, a, period, amplitude)
    )
    return wobble_path(pts)


def panel_cardboard():
    s = 120
    edge = rounded_outline(s, 4, 40, 0.7)
    fold = rounded_outline(s, 13, 40, 0.4)
    # strips of tape over two corners
    tape = (
        '<g opacity="0.92">'
        '<path d="M-2 22 L22 -2 L36 12 L12 36 Z" fill="{tape0}"/>'
        '<path d="M-2 22 L22 -2 M12 36 L36 12" stroke="{tape2}" stroke-width="1.2" fill="none"/>'
        '<path d="M98 122 L122 98 L108 84 L84 108 Z" fill="{tape0}"/>'
        '<path d="M122 98 L98 122 M84 108 L108 84" stroke="{tape2}" stroke-width="1.2" fill="none"/>'
        "</g>"
    )
    body = (
        f'<path d="{edge}" transform="translate(1.5 2.5)" fill="{{ink}}" opacity="0.35"/>'
        f'<path d="{edge}" fill="{{cardboard0}}" {STROKE} stroke-width="2.5"/>'
        f'<path d="{fold}" fill="none" stroke="{{cardboard2}}" stroke-width="1.5" '
        'stroke-dasharray="6 4" opacity="0.8"/>'
        '<path d="M8 40 L8 80 M112 40 L112 80 M40 112 L80 112" stroke="{cardboard1}" '
        'stroke-width="1" opacity="0.6"/>' + tape
    )
    return document(s, s, paint(body))


def panel_chalk():
    s = 90
    rng = random.Random(7)
    grain = "".join(
        f'<path d="M{num(x)} {num(y)} h{num(w)}" stroke="{{wood3}}" stroke-width="0.8" opacity="0.5"/>'
        for x, y, w in [(rng.uniform(4, 30), rng.choice([5, 8, 11]), rng.uniform(8, 20)) for _ in range(4)]
    )
    nails = "".join(f'<circle cx="{x}" cy="{y}" r="2.2" fill="{{steel1}}" stroke="{{ink}}" stroke-width="1"/>'
        for x, y in [(8, 8), (82, 8), (8, 82), (82, 82)]
    )
    smudge = (
        '<path d="M22 24 q6 -3 12 0" stroke="{chalk0}" stroke-width="3" fill="none" opacity="0.5"/>'
        '<path d="M60 68 q5 2 9 -1" stroke="{chalk0}" stroke-width="2" fill="none" opacity="0.45"/>'
    )
    body = (
        '<rect x="1" y="2" width="88" height="87" rx="4" fill="{ink}" opacity="0.35"/>'
        f'<rect x="1" y="1" width="87" height="87" rx="4" fill="{{wood1}}" {STROKE} stroke-width="2"/>'
        '<rect x="3" y="3" width="83" height="4" fill="{wood0}" opacity="0.7"/>'
        + grain
        + '<rect x="14" y="14" width="61" height="61" fill="{chalk1}" stroke="{wood3}" stroke-width="2"/>'
        + '<rect x="15" y="15" width="59" height="3" fill="{chalk3}" opacity="0.6"/>'
        + smudge
        + nails
    )
    return document(s, s, paint(body))


def panel_sign():
    s = 72
    edge = rounded_outline(s, 3, 24, 0.5)
    bolts = "".join(
        f'<circle cx="{x}" cy="{y}" r="2.6" fill="{{steel0}}" stroke="{{ink}}" stroke-width="1.2"/>'
        f'<path d="M{x - 1.4} {y} h2.8" stroke="{{steel3}}" stroke-width="0.9"/>'
        for x, y in [(10, 10), (62, 10), (10, 62), (62, 62)]
    )
    planks = "".join(
        f'<path d="M4 {y} H68" stroke="{{signblue2}}" stroke-width="1" opacity="0.7"/>' for y in (4.5,)
    )
    body = (
        f'<path d="{edge}" transform="translate(1 2)" fill="{{sign-shadow}}" opacity="0.6"/>'
        f'<path d="{edge}" fill="{{sign-plank}}" {STROKE} stroke-width="2.5"/>'
        '<rect x="6" y="6" width="60" height="60" rx="3" fill="none" stroke="{sign-cream}" stroke-width="2"/>'
        '<rect x="8.5" y="8.5" width="55" height="55" rx="2" fill="none" stroke="{signblue3}" '
        'stroke-width="1" opacity="0.8"/>'
        + planks
        + bolts
    )
    return document(s, s, paint(body))


def panel_tin():
    s = 72
    rivets = "".join(
        f'<circle cx="{x}" cy="{y}" r="2.3" fill="{{alu0}}" stroke="{{steel3}}" stroke-width="1"/>'
        for x, y in [(9, 9), (63, 9), (9, 63), (63, 63), (36, 7), (36, 65), (7, 36), (65, 36)]
    )
    body = (
        '<rect x="2" y="3.5" width="69" height="68" rx="6" fill="{ink}" opacity="0.35"/>'
        f'<rect x="1.5" y="1.5" width="69" height="68" rx="6" fill="{{steel1}}" {STROKE} stroke-width="2.5"/>'
        '<rect x="4" y="4" width="64" height="63" rx="4" fill="{steel0}"/>'
        '<rect x="13" y="13" width="46" height="46" fill="{alu1}"/>'
        '<path d="M4 13 H68 M4 59 H68 M13 4 V67 M59 4 V67" stroke="{steel2}" stroke-width="0.8" opacity="0.55"/>'
        '<path d="M5 66 H67" stroke="{steel3}" stroke-width="1.5" opacity="0.6"/>'
        + rivets
    )
    return document(s, s, paint(body))


def panel_receipt():
    s = 36
    teeth = []
    for i in range(6):
        x = i * 6
        teeth += [(x, 31), (x + 3, 35)]
    bottom = " ".join(f"L{num(x)} {num(y)}" for x, y in reversed(teeth + [(36, 31)]))
    shape = f"M0 1 L36 1 L36 31 {bottom} Z"
    body = (
        f'<path d="{shape}" fill="{{cream0}}"/>'
        '<path d="M0 1.5 H36" stroke="{cream2}" stroke-width="1"/>'
        '<path d="M0 3.5 H36" stroke="{cream1}" stroke-width="1" stroke-dasharray="2 2" opacity="0.8"/>'
        '<path d="M0.5 1 V31 M35.5 1 V31" stroke="{cream2}" stroke-width="1"/>'
    )
    return document(s, s, paint(body))


def field(fill, edge, shade):
    body = (
        f'<rect x="1" y="1" width="28" height="28" rx="3" fill="{fill}" stroke="{edge}" stroke-width="2"/>'
        f'<path d="M3.5 4 H26.5" stroke="{shade}" stroke-width="2" stroke-linecap="round" opacity="0.7"/>'
        f'<path d="M3 27 H27" stroke="{edge}" stroke-width="1.5" opacity="0.6"/>'
    )
    return document(30, 30, body)


BUTTONS = {
    "primary": ("gold", "{ink}"),
    "secondary": ("cardboard", "{ink}"),
    "go": ("green", "{ink}"),
    "danger": ("red", "{ink}"),
    "disabled": ("steel", "{steel3}"),
}


def button(material, outline, pressed):
    """A 72 x 56 button on its base; pressed, the face sinks by 6 units."""
    m = lambda shade: COL[f"{material}{shade}"]
    sink = 6 if pressed else 0
    top, bottom = 2 + sink, 46 + sink
    outline = paint(outline)
    body = (
        f'<rect x="1.5" y="3" width="69" height="52" rx="8" fill="{COL["ink"]}" opacity="0.3"/>'
        f'<rect x="1.5" y="1.5" width="69" height="52" rx="8" fill="{m(3)}" stroke="{outline}" stroke-width="2.5"/>'
        f'<rect x="3" y="{top}" width="66" height="{bottom - top}" rx="7" fill="{m(1)}" '
        f'stroke="{outline}" stroke-width="2"/>'
        f'<path d="M9 {top + 3.5} H63" stroke="{m(0)}" stroke-width="2.5" stroke-linecap="round" opacity="0.9"/>'
        f'<path d="M8 {bottom - 3} H64" stroke="{m(2)}" stroke-width="2" stroke-linecap="round" opacity="0.8"/>'
    )
    if not pressed:
        body += (
            f'<path d="M6 {bottom + 2} H66" stroke="{m(2)}" stroke-width="1.5" opacity="0.6"/>'
        )
    return document(72, 56, body)


CAPS = {"cap-gold": "gold", "cap-red": "canred", "ctl-cap-dark": "rubber"}


def cap(material):
    m = lambda shade: COL[f"{material}{shade}"]
    edge = crimped_circle(32, 32, 30, 27.5, 21)
    body = (
        f'<path d="{edge}" transform="translate(1 2)" fill="{COL["ink"]}" opacity="0.35"/>'
        f'<path d="{edge}" fill="{m(2)}" stroke="{COL["ink"]}" stroke-width="2" stroke-linejoin="round"/>'
        f'<circle cx="32" cy="32" r="23" fill="{m(1)}" stroke="{m(3)}" stroke-width="1.5"/>'
        f'<circle cx="32" cy="32" r="18.5" fill="none" stroke="{m(2)}" stroke-width="1.2" opacity="0.8"/>'
        f'<path d="M18 24 A16 16 0 0 1 30 14.5" stroke="{m(0)}" stroke-width="3" fill="none" '
        'stroke-linecap="round" opacity="0.9"/>'
    )
    return document(64, 64, body)


def bar_track():
    body = paint(
        '<rect x="0.5" y="0.5" width="26" height="26" rx="4" fill="{rubber1}" stroke="{ink}" stroke-width="1.5"/>'
        '<rect x="3" y="3" width="21" height="18" rx="2" fill="{rubber3}"/>'
        '<path d="M3 4 H24" stroke="{ink}" stroke-width="1.5" opacity="0.8"/>'
        '<path d="M2.5 23.5 H24.5" stroke="{rubber0}" stroke-width="1.5" opacity="0.7"/>'
    )
    return document(27, 27, body)


def dither(level):
    """A 4 x 4 ordered-dither mask tile: 1, 2 or 3 quarters of its pixels set."""
    bayer = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
    cells = "".join(
        f'<rect x="{x}" y="{y}" width="1" height="1"/>'
        for y in range(4)
        for x in range(4)
        if bayer[y][x] < level * 4
    )
    return document(4, 4, f'<g fill="#000">{cells}</g>', extra=' shape-rendering="crispEdges"')


def burlap():
    """A 16 x 16 woven tile drawn at 32 x 32: threads three pixels wide with a
    pixel of gap, warp and weft crossing over and under in turn. Every pixel
    is its own square, so the weave stays crisp when the workspace scales it."""
    rng = random.Random(19)
    light, mid, dark = COL["kraft1"], COL["kraft2"], COL["brown2"]
    gap = COL["mud3"]
    rects = []
    for y in range(16):
        for x in range(16):
            in_gap_x, in_gap_y = x % 4 == 3, y % 4 == 3
            warp_on_top = ((x // 4) + (y // 4)) % 2 == 0
            if in_gap_x and in_gap_y:
                colour = gap
            elif in_gap_y or (not in_gap_x and warp_on_top):
                # a vertical thread: lit in its middle column
                colour = light if x % 4 == 1 else mid
            else:
                colour = light if y % 4 == 1 else dark
            if rng.random() < 0.12:
                colour = mid if colour == light else COL["kraft0"] if colour == mid else colour
            rects.append(f'<rect x="{x}" y="{y}" width="1" height="1" fill="{colour}"/>')
    return document(32, 32, "".join(rects), view_box="0 0 16 16",
                    extra=' shape-rendering="crispEdges"')


GLYPHS = {
    "close": [
        "##...##",
        "###.###",
        ".#####.",
        "..###..",
        ".#####.",
        "###.###",
        "##...##",
    ],
    "can": [
        ".#####.",
        "#.....#",
        "#######",
        "#.###.#",
        "#.###.#",
        "#######",
        ".#####.",
    ],
    "settings": [
        "..#.#..",
        ".#####.",
        "###.###",
        "##...##",
        "###.###",
        ".#####.",
        "..#.#..",
    ],
}


def glyph(rows):
    cells = "".join(
        f'<rect x="{x}" y="{y}" width="1" height="1"/>'
        for y, row in enumerate(rows)
        for x, cell in enumerate(row)
        if cell == "#"
    )
    return document(7, 7, f'<g fill="#000">{cells}</g>', extra=' shape-rendering="crispEdges"')


def files():
    out = {
        "kit/frames/panel-cardboard.svg": panel_cardboard(),
        "kit/frames/panel-chalk.svg": panel_chalk(),
        "kit/frames/panel-sign.svg": panel_sign(),
        "kit/frames/panel-tin.svg": panel_tin(),
        "kit/frames/panel-receipt.svg": panel_receipt(),
        "kit/frames/field.svg": field(COL["cream0"], COL["ink"], COL["cream2"]),
        "kit/frames/ctl-field-off.svg": field(COL["steel0"], COL["steel3"], COL["steel1"]),
        "kit/frames/bar-track.svg": bar_track(),
        "kit/frames/tex-burlap.svg": burlap(),
    }
    for kind, (material, outline) in BUTTONS.items():
        out[f"kit/frames/btn-{kind}.svg"] = button(material, outline, pressed=False)
        if kind != "disabled":
            out[f"kit/frames/btn-{kind}-pressed.svg"] = button(material, outline, pressed=True)
    for name, material in CAPS.items():
        out[f"kit/frames/{name}.svg"] = cap(material)
    for level in (1, 2, 3):
        out[f"kit/frames/fx-dither-{level}.svg"] = dither(level)
    for name, rows in GLYPHS.items():
        out[f"kit/glyphs/{name}.svg"] = glyph(rows)
    return out
