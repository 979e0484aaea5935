"""Backdrop pictures of the camp and the program's window icon.

The camp is drawn as one bird's-eye SVG scene from a seeded layout: shipping
containers, market stalls, tents, trees and a fire in the middle of a dirt
plaza. rsvg-convert renders it; Pillow adds the dusk light, a little grain,
and writes progressive JPEGs. The three pictures are the scene by day, a
closer crop of the same scene, and the scene at dusk.

The window icon is the program's icon (the page icon's art) rendered at the
sizes the desktop needs, as PNG files for the icon theme and as raw RGBA rows
for the program to embed: the window hands them to the desktop as they are,
with nothing to decode at start.
"""

import io
import math
import random
import subprocess
from pathlib import Path

from PIL import Image, ImageChops, ImageFilter

from svg import COL, num

WIDTH, HEIGHT = 1600, 1000
PLAZA = (800, 520)
SEED = 1917


def rsvg(svg_text, width, height):
    png = subprocess.run(
        ["rsvg-convert", "-w", str(width), "-h", str(height)],
        input=svg_text.encode(),
        capture_output=True,
        check=True,
    ).stdout
    return Image.open(io.BytesIO(png)).convert("RGBA")


class Layout:
    """Places footprints without overlap; everything is seeded."""

    def __init__(self, rng):
        self.rng = rng
        self.boxes = []

    def free(self, x, y, r):
        return all(math.hypot(x - bx, y - by) > r + br for bx, by, br in self.boxes)

    def take(self, x, y, r):
        self.boxes.append((x, y, r))


def ring_points(rng, layout, count, r_min, r_max, radius, tries=400):
    out = []
    for _ in range(tries):
        if len(out) == count:
            break
        a = rng.uniform(0, 2 * math.pi)
        d = rng.uniform(r_min, r_max)
        x = PLAZA[0] + math.cos(a) * d * 1.45
        y = PLAZA[1] + math.sin(a) * d
        if -60 < x < WIDTH + 60 and -60 < y < HEIGHT + 60 and layout.free(x, y, radius):
            layout.take(x, y, radius)
            out.append((x, y, a))
    return out


def container(x, y, angle, colour, rng):
    w, h = 170, 66
    ribs = "".join(
        f'<path d="M{num(-w / 2 + i)} {-h / 2 + 3} V{h / 2 - 3}" stroke="{COL["ink"]}" stroke-width="2" opacity="0.22"/>'
        for i in range(8, w - 4, 8)
    )
    roof = ""
    if rng.random() < 0.35:  # a tarp over part of the roof
        tw = rng.uniform(50, 90)
        roof = (
            f'<rect x="{num(-w / 2 + rng.uniform(10, 60))}" y="{-h / 2 - 4}" width="{num(tw)}" height="{h + 8}" '
            f'fill="{rng.choice([COL["canblue1"], COL["teal1"], COL["tape1"]])}" opacity="0.95"/>'
        )
    elif rng.random() < 0.4:  # solar panels
        roof = "".join(
            f'<rect x="{-w / 2 + 14 + i * 36}" y="-22" width="30" height="44" fill="{COL["navy1"]}" '
            f'stroke="{COL["alu1"]}" stroke-width="2"/>'
            f'<path d="M{-w / 2 + 29 + i * 36} -22 V22 M{-w / 2 + 14 + i * 36} 0 H{-w / 2 + 44 + i * 36}" '
            f'stroke="{COL["navy0"]}" stroke-width="1.2"/>'
            for i in range(rng.randint(2, 4))
        )
    elif rng.random() < 0.6:  # a water tank and a few potted plants
        roof = (
            f'<circle cx="{num(rng.uniform(-50, 50))}" cy="0" r="19" fill="{COL["steel0"]}" '
            f'stroke="{COL["steel3"]}" stroke-width="2"/>'
                        + "".join(
                f'<circle cx="{num(-w / 2 + 14 + i * 15)}" cy="{num(h / 2 - 12)}" r="6" fill="{COL["grass1"]}" '
                f'stroke="{COL["grass3"]}" stroke-width="1.5"/>'
                for i in range(rng.randint(1, 4))
            )
        )
    return (
        f'<g transform="translate({num(x)} {num(y)}) rotate({num(angle)})">'
        f'<rect x="{-w / 2}" y="{-h / 2}" width="{w}" height="{h}" fill="{colour}"/>'
        f'{ribs}<rect x="{-w / 2}" y="{-h / 2}" width="{w}" height="{h}" fill="none" '
        f'stroke="{COL["ink"]}" stroke-width="3" opacity="0.6"/>'
        f'<rect x="{-w / 2 + 3}" y="{-h / 2 + 3}" width="{w - 6}" height="6" fill="#fff" opacity="0.18"/>'
        f"{roof}</g>"
    )


def stall(x, y, angle, colours):
    w, h = 92, 70
    stripes = "".join(
        f'<rect x="{-w / 2 + i * 11.5}" y="{-h / 2}" width="11.5" height="{h}" fill="{colours[i % 2]}"/>'
        for i in range(8)
    )
    return (
        f'<g transform="translate({num(x)} {num(y)}) rotate({num(angle)})">{stripes}'
        f'<path d="M{-w / 2} 0 H{w / 2}" stroke="{COL["ink"]}" stroke-width="2" opacity="0.3"/>'
        f'<rect x="{-w / 2}" y="{h / 2 - 10}" width="{w}" height="10" fill="{COL["ink"]}" opacity="0.18"/>'
        f'<rect x="{-w / 2}" y="{-h / 2}" width="{w}" height="{h}" fill="none" stroke="{COL["ink"]}" '
        f'stroke-width="2.5" opacity="0.5"/></g>'
    )


def tent(x, y, angle, colour, dark):
    return (
        f'<g transform="translate({num(x)} {num(y)}) rotate({num(angle)})">'
        f'<path d="M-40 -30 L40 -30 L40 0 L-40 0 Z" fill="{colour}"/>'
        f'<path d="M-40 0 L40 0 L40 30 L-40 30 Z" fill="{dark}"/>'
        f'<path d="M-46 0 H46" stroke="{COL["ink"]}" stroke-width="2.5" opacity="0.5"/>'
        f'<path d="M-40 -30 L-52 -42 M40 -30 L52 -42 M-40 30 L-52 42 M40 30 L52 42" stroke="{COL["rope0"]}" '
        f'stroke-width="1.5" opacity="0.8"/>'
        f'<path d="M-40 -30 L40 -30 L40 30 L-40 30 Z" fill="none" stroke="{COL["ink"]}" stroke-width="2" '
        f'opacity="0.45"/></g>'
    )


def tree(x, y, r, rng):
    greens = [COL["grass2"], COL["grass1"], COL["bottle2"], COL["green2"]]
    blobs = "".join(
        f'<circle cx="{num(x + rng.uniform(-r, r) * 0.5)}" cy="{num(y + rng.uniform(-r, r) * 0.5)}" '
        f'r="{num(r * rng.uniform(0.55, 0.8))}" fill="{rng.choice(greens)}"/>'
        for _ in range(6)
    )
    lit = f'<circle cx="{num(x - r * 0.25)}" cy="{num(y - r * 0.3)}" r="{num(r * 0.4)}" fill="{COL["grass0"]}" opacity="0.6"/>'
    return blobs + lit


def crate(x, y, angle, s):
    return (
        f'<g transform="translate({num(x)} {num(y)}) rotate({num(angle)})">'
        f'<rect x="{-s / 2}" y="{-s / 2}" width="{s}" height="{s}" fill="{COL["pallet1"]}" '
        f'stroke="{COL["pallet3"]}" stroke-width="2"/>'
        f'<path d="M{-s / 2} {-s / 2} L{s / 2} {s / 2} M{-s / 2} 0 H{s / 2}" stroke="{COL["pallet3"]}" '
        f'stroke-width="2"/></g>'
    )


def barrel(x, y, colour):
    return (
        f'<circle cx="{num(x)}" cy="{num(y)}" r="11" fill="{colour}" stroke="{COL["ink"]}" stroke-width="2" '
        f'opacity="0.95"/><circle cx="{num(x)}" cy="{num(y)}" r="6" fill="none" stroke="{COL["ink"]}" '
        f'stroke-width="1.5" opacity="0.4"/>'
    )


def person(x, y, rng):
    shirt = rng.choice([COL["canred1"], COL["canblue1"], COL["yellow1"], COL["green1"], COL["purple1"],
                        COL["orange1"], COL["cream0"]])
    hair = rng.choice([COL["beard2"], COL["ink"], COL["beard0"], COL["orange2"]])
    a = rng.uniform(0, 360)
    return (
        f'<g transform="translate({num(x)} {num(y)}) rotate({num(a)})">'
        f'<ellipse rx="11" ry="6.5" fill="{shirt}" stroke="{COL["ink"]}" stroke-width="1" stroke-opacity="0.4"/>'
        f'<circle r="5.2" fill="{hair}"/></g>'
    )


def scene(rng):
    """The camp at midday: returns (scene svg body, light sources for dusk)."""
    layout = Layout(rng)
    lights = []
    layout.take(*PLAZA, 150)
    ground = (
        '<defs>'
        '<filter id="grain" x="0" y="0" width="100%" height="100%">'
        '<feTurbulence type="fractalNoise" baseFrequency="0.012" numOctaves="4" seed="3"/>'
        '<feColorMatrix values="0 0 0 0 0.35  0 0 0 0 0.27  0 0 0 0 0.16  0 0 0 -1.6 1.05"/></filter>'
        '<filter id="fine" x="0" y="0" width="100%" height="100%">'
        '<feTurbulence type="fractalNoise" baseFrequency="0.35" numOctaves="2" seed="8"/>'
        '<feColorMatrix values="0 0 0 0 0.2  0 0 0 0 0.15  0 0 0 0 0.1  0 0 0 -1.3 0.75"/></filter>'
        '<filter id="soft"><feGaussianBlur stdDeviation="18"/></filter>'
        '<filter id="shade"><feGaussianBlur stdDeviation="5"/></filter>'
        '<radialGradient id="vignette" cx="0.5" cy="0.5" r="0.75">'
        '<stop offset="0.6" stop-color="#000" stop-opacity="0"/><stop offset="1" stop-color="#000" stop-opacity="0.45"/>'
        "</radialGradient>"
        f'<radialGradient id="plaza"><stop offset="0" stop-color="{COL["pallet1"]}"/>'
        f'<stop offset="1" stop-color="{COL["pallet2"]}" stop-opacity="0"/></radialGradient>'
        "</defs>"
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="{COL["mud1"]}"/>'
    )
    patches = "".join(
        f'<ellipse cx="{num(rng.uniform(0, WIDTH))}" cy="{num(rng.uniform(0, HEIGHT))}" '
        f'rx="{num(rng.uniform(80, 220))}" ry="{num(rng.uniform(50, 140))}" '
        f'fill="{rng.choice([COL["grass2"], COL["grass3"], COL["mud2"], COL["grass1"]])}" opacity="0.7"/>'
        for _ in range(26)
    )
    ground += f'<g filter="url(#soft)">{patches}</g>'
    # paths worn into the ground, from the plaza out to the edges
    paths = ""
    for a in (0.3, 1.9, 3.3, 4.6):
        ex = PLAZA[0] + math.cos(a) * 1200
        ey = PLAZA[1] + math.sin(a) * 800
        mx = (PLAZA[0] + ex) / 2 + rng.uniform(-120, 120)
        my = (PLAZA[1] + ey) / 2 + rng.uniform(-120, 120)
        paths += (
            f'<path d="M{PLAZA[0]} {PLAZA[1]} Q{num(mx)} {num(my)} {num(ex)} {num(ey)}" '
            f'stroke="{COL["pallet2"]}" stroke-width="{rng.randint(60, 90)}" fill="none" stroke-linecap="round"/>'
        )
    ground += f'<g filter="url(#soft)" opacity="0.85">{paths}<circle cx="{PLAZA[0]}" cy="{PLAZA[1]}" r="210" fill="url(#plaza)"/></g>'
    ground += f'<rect width="{WIDTH}" height="{HEIGHT}" filter="url(#grain)" opacity="0.7"/>'

    objects, shadows = [], []

    def add(markup, shadow=None):
        objects.append(markup)
        if shadow:
            shadows.append(shadow)

    palette = [COL[c] for c in ("canred2", "canblue2", "green2", "orange2", "rust1", "teal2", "steel2",
                                "yellow2", "brick1", "signblue1")]
    for x, y, a in ring_points(rng, layout, 16, 300, 440, 95):
        angle = math.degrees(a) + 90 + rng.uniform(-12, 12)
        colour = rng.choice(palette)
        add(container(x, y, angle, colour, rng),
            f'<g transform="translate({num(x + 14)} {num(y + 18)}) rotate({num(angle)})">'
            '<rect x="-85" y="-33" width="170" height="66"/></g>')
        lights.append((x + rng.uniform(-40, 40), y + rng.uniform(-20, 20), 70, "bulb1"))
    awnings = [(COL["canred1"], COL["cream0"]), (COL["canblue1"], COL["cream0"]), (COL["yellow1"], COL["cream0"]),
               (COL["green1"], COL["cream1"]), (COL["orange1"], COL["cream0"])]
    stalls = ring_points(rng, layout, 9, 175, 255, 56)
    for x, y, a in stalls:
        angle = math.degrees(a) + 90 + rng.uniform(-8, 8)
        add(stall(x, y, angle, rng.choice(awnings)),
            f'<g transform="translate({num(x + 10)} {num(y + 13)}) rotate({num(angle)})">'
            '<rect x="-46" y="-35" width="92" height="70"/></g>')
    for x, y, a in ring_points(rng, layout, 10, 470, 620, 52):
        angle = rng.uniform(-30, 30)
        pair = rng.choice([("orange1", "orange2"), ("green1", "green2"), ("canblue1", "canblue2"),
                           ("tape1", "tape2"), ("purple1", "purple2")])
        add(tent(x, y, angle, COL[pair[0]], COL[pair[1]]),
            f'<g transform="translate({num(x + 9)} {num(y + 11)}) rotate({num(angle)})">'
            '<rect x="-40" y="-30" width="80" height="60"/></g>')
        lights.append((x, y, 45, "flame0"))
    for x, y, _ in ring_points(rng, layout, 45, 150, 700, 16, tries=2000):
        if rng.random() < 0.55:
            add(crate(x, y, rng.uniform(0, 90), rng.uniform(18, 26)),
                f'<rect x="{num(x - 6)}" y="{num(y - 4)}" width="24" height="24"/>')
        else:
            add(barrel(x, y, rng.choice([COL["rust2"], COL["canblue2"], COL["steel2"], COL["green2"]])),
                f'<circle cx="{num(x + 6)}" cy="{num(y + 8)}" r="11"/>')
    for x, y, _ in ring_points(rng, layout, 8, 260, 560, 36, tries=2000) + ring_points(
        rng, layout, 40, 600, 900, 42, tries=3000
    ):
        r = rng.uniform(30, 50)
        add(tree(x, y, r, rng), f'<circle cx="{num(x + r * 0.45)}" cy="{num(y + r * 0.55)}" r="{num(r)}"/>')

    # laundry between a few neighbouring tents
    laundry = ""
    tents = [b for b in layout.boxes if b[2] == 52]
    for (x1, y1, _), (x2, y2, _) in zip(tents, tents[1:]):
        if math.hypot(x2 - x1, y2 - y1) > 260:
            continue
        laundry += f'<path d="M{num(x1)} {num(y1)} L{num(x2)} {num(y2)}" stroke="{COL["rope1"]}" stroke-width="1.5"/>'
        for i in range(1, 6):
            t = i / 6
            cx, cy = x1 + (x2 - x1) * t, y1 + (y2 - y1) * t
            cloth = rng.choice(["canblue0", "cream0", "canred0", "yellow0", "mint0", "pink0"])
            laundry += (
                f'<rect x="{num(cx - 6)}" y="{num(cy - 1)}" width="12" height="{rng.randint(9, 15)}" '
                f'fill="{COL[cloth]}" transform="rotate({num(rng.uniform(-8, 8))} {num(cx)} {num(cy)})"/>'
            )
    objects.append(laundry)

    # string lights between neighbouring stalls, and the fire
    strings = ""
    bulbs = ""
    for (x1, y1, _), (x2, y2, _) in zip(stalls, stalls[1:] + stalls[:1]):
        if math.hypot(x2 - x1, y2 - y1) > 420:
            continue
        mx, my = (x1 + x2) / 2, (y1 + y2) / 2 + 22
        strings += f'<path d="M{num(x1)} {num(y1)} Q{num(mx)} {num(my)} {num(x2)} {num(y2)}" />'
        for i in range(1, 8):
            t = i / 8
            bx = (1 - t) ** 2 * x1 + 2 * (1 - t) * t * mx + t * t * x2
            by = (1 - t) ** 2 * y1 + 2 * (1 - t) * t * my + t * t * y2
            colour = rng.choice(["bulb1", "canred0", "canblue0", "meadow0", "flame0"])
            bulbs += f'<circle cx="{num(bx)}" cy="{num(by)}" r="3.2" fill="{COL[colour]}"/>'
            lights.append((bx, by, 26, colour))
    fx, fy = PLAZA
    stones = "".join(
        f'<circle cx="{num(fx + math.cos(i / 12 * 2 * math.pi) * 34)}" cy="{num(fy + math.sin(i / 12 * 2 * math.pi) * 34)}" '
        f'r="8" fill="{COL["steel1"]}" stroke="{COL["ink"]}" stroke-width="2"/>'
        for i in range(12)
    )
    logs = "".join(
        f'<rect x="-34" y="-6" width="68" height="12" rx="6" fill="{COL["wood2"]}" stroke="{COL["ink"]}" '
        f'stroke-width="2" transform="translate({fx} {fy}) rotate({a})"/>'
        for a in (20, 80, 140)
    )
    fire = (
        f'<circle cx="{fx}" cy="{fy}" r="26" fill="{COL["ember1"]}"/>'
        f'<circle cx="{fx}" cy="{fy}" r="16" fill="{COL["flame1"]}"/>'
        f'<circle cx="{fx - 3}" cy="{fy - 3}" r="8" fill="{COL["flame0"]}"/>'
    )
    benches = "".join(
        f'<rect x="-40" y="-9" width="80" height="18" rx="3" fill="{COL["wood1"]}" stroke="{COL["ink"]}" '
        f'stroke-width="2" transform="translate({num(fx + math.cos(a) * 95)} {num(fy + math.sin(a) * 80)}) '
        f'rotate({num(math.degrees(a) + 90)})"/>'
        for a in (0.2, 1.8, 3.3, 4.7)
    )
    people = "".join(
        person(fx + math.cos(a) * d * 1.2, fy + math.sin(a) * d, rng)
        for a, d in ((rng.uniform(0, 6.28), rng.uniform(60, 280)) for _ in range(34))
    )
    lights.append((fx, fy, 260, "flame1"))

    body = (
        ground
        + f'<g filter="url(#shade)" fill="#000" opacity="0.38">{"".join(shadows)}</g>'
        + "".join(objects)
        + benches
        + stones
        + logs
        + fire
        + f'<g fill="none" stroke="{COL["ink"]}" stroke-width="1.5" opacity="0.7">{strings}</g>'
        + bulbs
        + people
        + f'<rect width="{WIDTH}" height="{HEIGHT}" filter="url(#fine)" opacity="0.25"/>'
        + f'<rect width="{WIDTH}" height="{HEIGHT}" fill="url(#vignette)"/>'
    )
    return body, lights


def svg_doc(body, view_box=f"0 0 {WIDTH} {HEIGHT}"):
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" viewBox="{view_box}">'
        f"{body}</svg>"
    )


def lights_doc(lights, view_box=f"0 0 {WIDTH} {HEIGHT}"):
    glows = "".join(
        f'<circle cx="{num(x)}" cy="{num(y)}" r="{num(r)}" fill="url(#g-{colour})"/>' for x, y, r, colour in lights
    )
    gradients = "".join(
        f'<radialGradient id="g-{c}"><stop offset="0" stop-color="{COL[c]}" stop-opacity="0.95"/>'
        f'<stop offset="0.35" stop-color="{COL[c]}" stop-opacity="0.45"/>'
        f'<stop offset="1" stop-color="{COL[c]}" stop-opacity="0"/></radialGradient>'
        for c in sorted({colour for *_, colour in lights})
    )
    return svg_doc(f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#000"/><defs>{gradients}</defs>{glows}', view_box)


def grain(image, amount, seed):
    noise = Image.frombytes("L", image.size, random.Random(seed).randbytes(image.size[0] * image.size[1]))
    noise = noise.filter(ImageFilter.GaussianBlur(0.6))
    grey = Image.new("L", image.size, 128)
    return Image.blend(image, Image.merge("RGB", [ImageChops.add(ch, ImageChops.subtract(noise, grey), 1, 0)
                                                  for ch in image.split()]), amount)


def dusk(day, lights):
    tint = Image.new("RGB", day.size, (92, 96, 150))
    dark = ImageChops.multiply(day, tint)
    dark = Image.blend(dark, Image.new("RGB", day.size, (20, 22, 48)), 0.25)
    return ImageChops.screen(dark, lights)


def jpeg(image):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=86, progressive=True, optimize=True, subsampling="4:2:0")
    return out.getvalue()


def backdrops():
    rng = random.Random(SEED)
    body, lights = scene(rng)
    close_box = f"{PLAZA[0] - 480} {PLAZA[1] - 300} 960 600"
    day = rsvg(svg_doc(body), WIDTH, HEIGHT).convert("RGB")
    close = rsvg(svg_doc(body, close_box), WIDTH, HEIGHT).convert("RGB")
    glow = rsvg(lights_doc(lights), WIDTH, HEIGHT).convert("RGB")
    return {
        "media/desk.jpg": jpeg(grain(day, 0.35, 1)),
        "media/desk-close.jpg": jpeg(grain(close, 0.35, 2)),
        "media/desk-dusk.jpg": jpeg(grain(dusk(day, glow), 0.35, 3)),
    }


# The sizes of the icon theme's fixed-size folders that the desktop looks in, from the panel's
# 16 pixels to a HiDPI launcher grid. The window is given all but the largest, as raw rows: GTK
# passes the X server at most 1 MiB of window icon and leaves a 512 pixel one out.
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
WINDOW_ICON_SIZES = ICON_SIZES[:-1]


def icon_file(size):
    """The file of one rendered size; the 256 pixel one keeps the name of
    the desktop bundle's double-density 128."""
    return "icons/128x128@2x.png" if size == 256 else f"icons/{size}x{size}.png"


def window_icons(icon_svg):
    sizes = {size: rsvg(icon_svg, size, size) for size in ICON_SIZES}

    def png(image):
        out = io.BytesIO()
        image.save(out, "PNG", optimize=True)
        return out.getvalue()

    out = {icon_file(size): png(image) for size, image in sizes.items()}
    out.update({f"window-icon-{size}.rgba": sizes[size].tobytes() for size in WINDOW_ICON_SIZES})
    return out


def write(kit_dir: Path, public_dir: Path, icon_svg: Path):
    for rel, data in backdrops().items():
        (public_dir / rel).parent.mkdir(parents=True, exist_ok=True)
        (public_dir / rel).write_bytes(data)
        print(f"wrote ui/public/{rel}")
    for rel, data in window_icons(icon_svg.read_text()).items():
        path = kit_dir / "out" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        print(f"wrote ui/kit/out/{rel}")
