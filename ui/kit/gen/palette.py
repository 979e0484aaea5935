"""The kit's colours: named colours and the material ramps.

Every material has four shades, 0 the lightest to 3 the darkest. The
stylesheet publishes them as --k-<material>-<shade>; the art generators draw
with the same values, so a frame and the rules around it always agree.
"""

NAMED = {
    "ink": "#221b16",
    "sticker": "#f4ecd8",
    "paper": "#f4f1e8",
    "sign-plank": "#2f5c80",
    "sign-cream": "#f6e7a8",
    "sign-shadow": "#0e1a26",
    "led": "#ffb347",
    "led-off": "#3a2a1c",
}

RAMPS = {
    "cardboard": ("#d6b788", "#c49a64", "#a1845e", "#7f6f58"),
    "kraft": ("#d9b98a", "#bf9563", "#9a7148", "#6e5034"),
    "tape": ("#e9e2c6", "#d4caa6", "#b5aa86", "#8c8266"),
    "rust": ("#d28a5a", "#b3643a", "#8a472a", "#5e311f"),
    "steel": ("#c3c6c1", "#a4acb3", "#8a939a", "#717b82"),
    "alu": ("#e3e6e4", "#c9cfcf", "#a9b1b3", "#878f93"),
    "wood": ("#c98f5a", "#a86f40", "#83532f", "#5c3a22"),
    "pallet": ("#dcc08c", "#c1a06b", "#9b7d50", "#725b3a"),
    "brick": ("#c9735a", "#a85642", "#843f31", "#5d2c24"),
    "red": ("#cd6b5d", "#c4443a", "#9b3e39", "#723838"),
    "canred": ("#e4574a", "#c8372d", "#9e2823", "#6f1d1b"),
    "orange": ("#f0a050", "#dc7d2c", "#b15d1f", "#7f4218"),
    "yellow": ("#f6dc6a", "#e8c23a", "#c49a22", "#8f6f19"),
    "gold": ("#f3cf5e", "#dcae34", "#b38624", "#7f5f1c"),
    "brass": ("#dcc27a", "#bfa052", "#967c3a", "#6b582a"),
    "copper": ("#e0946a", "#c3714a", "#985436", "#6b3b27"),
    "green": ("#74a96e", "#4c9650", "#417c4a", "#386344"),
    "bottle": ("#7fbf8c", "#4f9a66", "#35744c", "#234f35"),
    "grass": ("#9cc06a", "#79a24a", "#5a7f37", "#3e5a28"),
    "blue": ("#7aa7d6", "#4f82bd", "#3a6496", "#2a476b"),
    "canblue": ("#6fb0e0", "#3d8bc8", "#2c6a9e", "#1f4a70"),
    "signblue": ("#4f7fa6", "#2f5c80", "#234764", "#173047"),
    "navy": ("#4d5a7a", "#37425e", "#272f45", "#191e2d"),
    "teal": ("#6cbab2", "#3f9990", "#2f7770", "#22544f"),
    "mint": ("#bfe6cf", "#98d0b0", "#72ad8d", "#52846a"),
    "purple": ("#a58bc4", "#8267a8", "#644f85", "#46385e"),
    "pink": ("#f0a8b8", "#dd8198", "#b86077", "#8a4558"),
    "skin": ("#f2c9a0", "#dca77c", "#b8845d", "#8a6043"),
    "beard": ("#a57a52", "#835c3b", "#63432a", "#432d1d"),
    "brown": ("#a9825c", "#8a6542", "#6b4c31", "#4b3524"),
    "mud": ("#8c7a63", "#6f5f4b", "#544737", "#3b3227"),
    "glass": ("#e4f3f6", "#bfe0e8", "#93c1cd", "#6a98a6"),
    "bag": ("#cfc3a2", "#b3a57f", "#918461", "#6b6147"),
    "rubber": ("#5c5a58", "#444240", "#2f2d2c", "#1d1c1b"),
    "chalk": ("#4a5a4c", "#3a483c", "#2c372e", "#1f2721"),
    "rope": ("#e1c894", "#c8aa6e", "#a3864f", "#776139"),
    "denim": ("#7d95b8", "#5a7398", "#435776", "#2f3e55"),
    "flame": ("#ffd266", "#ffa033", "#f06a1f", "#b8421a"),
    "spark": ("#fff6c2", "#ffe680", "#ffcc40", "#e0a020"),
    "ember": ("#ff8a4a", "#e0582c", "#b03a22", "#7a2618"),
    "bulb": ("#fff8d8", "#ffeea0", "#ffdb5c", "#e6b530"),
    "meadow": ("#8fd17a", "#63b055", "#4a8d40", "#356a30"),
    "cream": ("#fffbe9", "#f4ecd8", "#d9d5c8", "#c1c0b5"),
}

assert len(RAMPS) == 43


def ramp(material, shade):
    return RAMPS[material][shade]


def c(name):
    """A colour by short name: 'ink', or 'steel3' for a ramp shade."""
    if name in NAMED:
        return NAMED[name]
    return RAMPS[name[:-1]][int(name[-1])]


INK = NAMED["ink"]
STICKER = NAMED["sticker"]
