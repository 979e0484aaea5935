"""The 18 die-cut stickers and the page icon.

A sticker is drawn on a 64 x 64 canvas in three layers: its cut outline (the
silhouette of the drawing grown by a thick round stroke) filled in sticker
cream; the same outline in ink at 30% shifted by (1.2, 2) beneath it as its
shadow; and the drawing on top in kit colours with ink outlines.
"""

from svg import COL, document, paint, star

# Outline strokes of the drawings: set through a class to keep files small.
STYLE = (
    "<style>.o{stroke:%s;stroke-width:2.4;stroke-linejoin:round;stroke-linecap:round}"
    ".t{stroke:%s;stroke-width:1.6;stroke-linejoin:round;stroke-linecap:round;fill:none}</style>"
)
CUT_WIDTH = 7


def can_drawing(body, label, band, emblem, highlight):
    return (
        f'<rect class="o" x="16" y="12" width="32" height="43" rx="3" fill="{{{body}1}}"/>'
        f'<rect x="17.2" y="21" width="29.6" height="24" fill="{{{label}}}"/>'
        '<path class="t" d="M16 21 H48 M16 45 H48"/>'
        f'<rect x="17.2" y="29" width="29.6" height="8" fill="{{{band}}}"/>'
        + emblem
        + f'<rect x="20" y="22.5" width="3" height="21" rx="1.5" fill="{{{highlight}}}" opacity="0.85"/>'
        f'<path d="M20 15 V19 M20 48 V52" stroke="{{{body}0}}" stroke-width="2" stroke-linecap="round"/>'
        '<path class="t" d="M16 51 Q32 57 48 51"/>'
        f'<ellipse class="o" cx="32" cy="12.5" rx="16" ry="4.5" fill="{{{body}0}}"/>'
        f'<ellipse cx="32" cy="12.5" rx="11.5" ry="2.6" fill="none" stroke="{{{body}3}}" stroke-width="1.2"/>'
        f'<path d="M33 11.5 h6" stroke="{{{body}2}}" stroke-width="2.2" stroke-linecap="round"/>'
    )


CAN_CUT = '<rect x="16" y="8" width="32" height="47" rx="5"/>'

ICONS = {
    "can": (
        CAN_CUT,
        can_drawing(
            "steel", "canred1", "cream0",
            '<path d="' + star(32, 33, 5.2, 2.2) + '" fill="{gold1}" class="o" style="stroke-width:1.2"/>',
            "canred0",
        ),
    ),
    "beans-can": (
        CAN_CUT,
        '<g transform="rotate(7 32 34)">'
        + can_drawing(
            "steel", "orange1", "cream0",
            '<ellipse cx="26" cy="33" rx="3" ry="2" fill="{brown1}" class="t" style="stroke-width:1"/>'
            '<ellipse cx="32.5" cy="32" rx="3" ry="2" transform="rotate(-25 32.5 32)" fill="{brown0}" '
            'class="t" style="stroke-width:1"/>'
            '<ellipse cx="39" cy="34" rx="3" ry="2" transform="rotate(20 39 34)" fill="{brown1}" '
            'class="t" style="stroke-width:1"/>',
            "orange0",
        )
        + "</g>",
    ),
    "golden-can": (
        CAN_CUT + '<circle cx="52" cy="14" r="5"/><circle cx="12" cy="44" r="4"/>',
        can_drawing(
            "gold", "gold0", "spark1",
            '<path d="' + star(32, 33, 5.2, 2.2) + '" fill="{gold2}" class="o" style="stroke-width:1.2"/>',
            "spark0",
        )
        + '<path d="M52 8 L53.5 12.5 L58 14 L53.5 15.5 L52 20 L50.5 15.5 L46 14 L50.5 12.5 Z" '
        'fill="{spark1}" class="t" style="stroke-width:1.2;fill:{spark1}"/>'
        '<path d="M12 39 L13 43 L17 44 L13 45 L12 49 L11 45 L7 44 L11 43 Z" fill="{spark1}" '
        'class="t" style="stroke-width:1.2;fill:{spark1}"/>',
    ),
    "campfire": (
        '<path d="M32 6 C42 17 47 24 45 34 L56 44 L53 55 L11 55 L8 44 L19 34 C17 24 23 16 32 6 Z"/>',
        '<g class="o" style="stroke-width:1.8">'
        '<ellipse cx="13" cy="50" rx="5" ry="3.5" fill="{steel1}"/>'
        '<ellipse cx="51" cy="50" rx="5" ry="3.5" fill="{steel2}"/>'
        '<ellipse cx="24" cy="53" rx="5" ry="3" fill="{steel2}"/>'
        '<ellipse cx="40" cy="53" rx="5" ry="3" fill="{steel1}"/></g>'
        '<rect class="o" x="12" y="41" width="40" height="8" rx="4" fill="{wood1}" transform="rotate(-16 32 45)"/>'
        '<rect class="o" x="12" y="41" width="40" height="8" rx="4" fill="{wood2}" transform="rotate(16 32 45)"/>'
        '<path class="o" d="M32 8 C40 18 46 24 43 34 C41 40 36 44 32 44 C26 44 21 40 20 34 '
        'C19 27 24 24 26 18 C28 24 30 22 32 8 Z" fill="{flame2}"/>'
        '<path d="M32 20 C37 27 39 31 38 36 C37 40 34 42 32 42 C29 42 26 40 26 36 C26 32 29 30 32 20 Z" '
        'fill="{flame1}"/>'
        '<path d="M32 29 C34.5 33 35.5 36 34.5 38.5 C34 40 33 41 32 41 C30.5 41 29.5 40 29.5 38.5 '
        'C29.5 36 31 34 32 29 Z" fill="{flame0}"/>'
        '<circle cx="46" cy="14" r="1.8" fill="{spark2}"/><circle cx="17" cy="19" r="1.4" fill="{spark2}"/>',
    ),
    "newspaper-stack": (
        '<path d="M9 15 L51 11 L56 44 L54 52 L10 54 L8 44 Z"/>',
        '<rect class="o" x="10" y="38" width="44" height="13" rx="2" fill="{cream2}" transform="rotate(-3 32 44)"/>'
        '<rect class="o" x="9" y="32" width="46" height="13" rx="2" fill="{cream1}" transform="rotate(3 32 38)"/>'
        '<g transform="rotate(-4 32 27)">'
        '<rect class="o" x="12" y="12" width="40" height="30" rx="1.5" fill="{paper}"/>'
        '<rect x="16" y="16" width="25" height="5" fill="{ink}"/>'
        '<rect x="43" y="16" width="5" height="5" fill="{canred1}"/>'
        '<path d="M16 25.5 H48 M16 30 H30 M16 34 H30 M16 38 H27" stroke="{steel3}" stroke-width="1.6" '
        'stroke-linecap="round"/>'
        '<rect x="33" y="28" width="15" height="10" fill="{canblue0}" class="t" style="stroke-width:1.2"/>'
        '<path d="M33 36 L38 32 L42 35 L48 30" class="t" style="stroke-width:1.2"/>'
        "</g>"
        '<path d="M31 9 V54" stroke="{rope2}" stroke-width="2.4" stroke-linecap="round"/>'
        '<path class="t" d="M27 8 Q31 12 35 8 M31 9 L28 14 M31 9 L34 14" style="stroke:{rope3}"/>',
    ),
    "ui-crew": (
        '<circle cx="19" cy="24" r="7"/><circle cx="45" cy="24" r="7"/><circle cx="32" cy="27" r="9"/>'
        '<path d="M6 50 Q6 36 19 35 L45 35 Q58 36 58 50 L58 52 L6 52 Z"/>'
        '<path d="M16 56 Q16 40 32 39 Q48 40 48 56 Z"/>',
        '<path class="o" d="M6 51 Q6 37 19 36 Q31 37 31 51 Z" fill="{green1}"/>'
        '<circle class="o" cx="19" cy="24" r="7" fill="{skin0}"/>'
        '<path class="o" d="M33 51 Q33 37 45 36 Q58 37 58 51 Z" fill="{canblue1}"/>'
        '<circle class="o" cx="45" cy="24" r="7" fill="{skin2}"/>'
        '<path d="M38 22 Q40 15 45 16 Q51 16 52 23 Q46 19 38 22 Z" fill="{beard2}" class="t" '
        'style="stroke-width:1.2;fill:{beard2}"/>'
        '<path class="o" d="M16 56 Q16 41 32 40 Q48 41 48 56 Z" fill="{canred1}"/>'
        '<circle class="o" cx="32" cy="28" r="9" fill="{skin1}"/>'
        '<path class="o" d="M22.5 27 Q23 17 32 17 Q41 17 41.5 27 Z" fill="{orange1}"/>'
        '<path d="M23 25.5 H41" stroke="{orange2}" stroke-width="2"/>'
        '<circle cx="29" cy="30" r="1.2" fill="{ink}"/><circle cx="35" cy="30" r="1.2" fill="{ink}"/>'
        '<path class="t" d="M29.5 34 Q32 35.5 34.5 34"/>',
    ),
    "ui-bell": (
        '<path d="M32 6 C22 8 18 18 18 28 L18 38 L11 46 L11 50 L26 50 Q32 60 38 50 L53 50 L53 46 L46 38 '
        'L46 28 C46 18 42 8 32 6 Z"/>',
        '<circle class="o" cx="32" cy="50" r="5" fill="{brass2}"/>'
        '<path class="o" d="M32 10 C22 10 18 18 18 28 L18 38 L12 45 L52 45 L46 38 L46 28 C46 18 42 10 32 10 Z" '
        'fill="{gold1}"/>'
        '<path d="M24 20 Q26 14 31 13.5" stroke="{gold0}" stroke-width="3" stroke-linecap="round" fill="none"/>'
        '<path d="M22 26 V36" stroke="{gold0}" stroke-width="3" stroke-linecap="round"/>'
        '<rect class="o" x="11" y="43" width="42" height="6" rx="3" fill="{gold2}"/>'
        '<circle class="o" cx="32" cy="9" r="3" fill="{gold2}"/>'
        '<path class="t" d="M9 20 Q6 26 9 32 M55 20 Q58 26 55 32"/>',
    ),
    "rw-toolbox": (
        '<rect x="8" y="11" width="48" height="42" rx="4"/>',
        '<path d="M22 22 V14 Q22 12 24 12 H40 Q42 12 42 14 V22" stroke="{ink}" stroke-width="6" fill="none" '
        'stroke-linejoin="round"/>'
        '<path d="M22 22 V14 H42 V22" stroke="{steel1}" stroke-width="2.4" fill="none" stroke-linejoin="round"/>'
        '<rect class="o" x="8" y="21" width="48" height="31" rx="3" fill="{canred1}"/>'
        '<rect class="o" x="8" y="21" width="48" height="10" rx="3" fill="{canred0}"/>'
        '<path d="M11 47 H53" stroke="{canred2}" stroke-width="2.5" stroke-linecap="round"/>'
        '<rect class="o" x="27" y="27" width="10" height="8" rx="1.5" fill="{steel0}" style="stroke-width:1.8"/>'
        '<circle cx="32" cy="31" r="1.3" fill="{ink}"/>'
        '<circle cx="13" cy="40" r="1.6" fill="{canred3}"/><circle cx="51" cy="40" r="1.6" fill="{canred3}"/>',
    ),
    "claw-hammer": (
        '<g transform="rotate(-38 32 32)"><rect x="27" y="18" width="10" height="42" rx="4"/>'
        '<path d="M13 10 H39 C47 9 53 13 55 22 L49 23 L38 21 L13 21 Z"/></g>',
        '<g transform="rotate(-38 32 32)">'
        '<rect class="o" x="28.5" y="18" width="7" height="40" rx="3" fill="{wood1}"/>'
        '<path d="M31 22 V54" stroke="{wood0}" stroke-width="1.6" stroke-linecap="round"/>'
        '<rect class="o" x="27.5" y="44" width="9" height="14" rx="3" fill="{rubber1}"/>'
        '<path d="M28 48 H36 M28 52 H36" stroke="{rubber0}" stroke-width="1.2"/>'
        '<path class="o" d="M38 12 C46 11 52 15 54 22 L49.5 22.5 C48 18.5 44 17 38 19 Z" fill="{steel2}"/>'
        '<rect class="o" x="24" y="12" width="16" height="8" rx="1" fill="{steel1}"/>'
        '<rect class="o" x="13" y="10" width="12" height="12" rx="1.5" fill="{steel1}"/>'
        '<path d="M15 12.5 H23" stroke="{alu0}" stroke-width="1.8" stroke-linecap="round"/>'
        "</g>",
    ),
    "ui-error": (
        '<path d="M22 8 L42 8 L56 22 L56 42 L42 56 L22 56 L8 42 L8 22 Z"/>',
        '<path class="o" d="M22.5 9 L41.5 9 L55 22.5 L55 41.5 L41.5 55 L22.5 55 L9 41.5 L9 22.5 Z" '
        'fill="{canred1}"/>'
        '<path d="M23.5 13 L40.5 13 L51 23.5 L51 40.5 L40.5 51 L23.5 51 L13 40.5 L13 23.5 Z" fill="none" '
        'stroke="{cream0}" stroke-width="1.6" opacity="0.85"/>'
        '<rect class="t" x="28.5" y="17" width="7" height="19" rx="3.5" fill="{cream0}" style="fill:{cream0}"/>'
        '<circle class="t" cx="32" cy="43.5" r="3.8" style="fill:{cream0}"/>',
    ),
    "rw-box-open": (
        '<path d="M4 22 L24 13 L32 17 L40 13 L60 22 L53 30 L53 52 L32 61 L11 52 L11 30 Z"/>',
        '<path class="o" d="M12 30 L32 22 L52 30 L32 38 Z" fill="{cardboard3}"/>'
        '<path class="o" d="M12 30 L32 38 L32 60 L12 52 Z" fill="{cardboard1}"/>'
        '<path class="o" d="M32 38 L52 30 L52 52 L32 60 Z" fill="{cardboard2}"/>'
        '<path d="M18 40.5 L26 43.7 L26 49 L18 45.8 Z" fill="{tape0}" opacity="0.9"/>'
        '<path class="o" d="M12 30 L5 22.5 L24 14 L32 22 Z" fill="{cardboard0}"/>'
        '<path class="o" d="M52 30 L59 22.5 L40 14 L32 22 Z" fill="{cardboard0}"/>'
        '<path d="M38 45 L47 41.5 M38 49 L44 46.5" stroke="{cardboard3}" stroke-width="1.4" '
        'stroke-linecap="round"/>',
    ),
    "ui-chat": (
        '<rect x="25" y="10" width="32" height="25" rx="9"/><path d="M50 33 L56 42 L42 34 Z"/>'
        '<rect x="7" y="21" width="34" height="25" rx="10"/><path d="M14 42 L10 54 L26 44 Z"/>',
        '<path class="o" d="M34 11 H48 Q56 11 56 19 V26 Q56 34 48 34 L47 34 L54 41 L41 34 H34 Q26 34 26 26 '
        'V19 Q26 11 34 11 Z" fill="{canblue0}"/>'
        '<path class="o" d="M17 22 H31 Q40 22 40 31 V35 Q40 44 31 44 H24 L11 52 L15 44 Q8 43 8 35 V31 '
        'Q8 22 17 22 Z" fill="{yellow0}"/>'
        '<circle cx="17" cy="33.5" r="2.2" fill="{ink}"/><circle cx="24" cy="33.5" r="2.2" fill="{ink}"/>'
        '<circle cx="31" cy="33.5" r="2.2" fill="{ink}"/>',
    ),
    "tin-can-phone": (
        '<g transform="rotate(-18 15 43)"><rect x="7" y="28" width="17" height="25" rx="3"/></g>'
        '<g transform="rotate(18 49 21)"><rect x="40" y="8" width="17" height="25" rx="3"/></g>'
        '<path d="M18 34 C26 10 34 54 44 28" fill="none" stroke-width="10"/>',
        '<path d="M18 34 C26 10 34 54 44 28" stroke="{rope2}" stroke-width="2" fill="none" stroke-linecap="round"/>'
        '<g transform="rotate(-18 15 43)">'
        '<rect class="o" x="7" y="31" width="16" height="22" rx="2" fill="{steel1}"/>'
        '<rect x="8.2" y="37" width="13.6" height="9" fill="{canblue1}"/>'
        '<path class="t" d="M7 37 H23 M7 46 H23"/>'
        '<ellipse class="o" cx="15" cy="31" rx="8" ry="2.8" fill="{steel0}"/></g>'
        '<g transform="rotate(18 49 21)">'
        '<rect class="o" x="41" y="11" width="16" height="22" rx="2" fill="{steel1}"/>'
        '<rect x="42.2" y="17" width="13.6" height="9" fill="{canred1}"/>'
        '<path class="t" d="M41 17 H57 M41 26 H57"/>'
        '<ellipse class="o" cx="49" cy="11" rx="8" ry="2.8" fill="{steel0}"/></g>',
    ),
    "ui-profile": (
        '<circle cx="32" cy="23" r="12"/><path d="M11 57 C11 43 19 38 32 38 C45 38 53 43 53 57 Z"/>',
        '<path class="o" d="M12 56 C12 43 20 39 32 39 C44 39 52 43 52 56 Z" fill="{canblue1}"/>'
        '<path class="o" d="M26 39.5 L32 47 L38 39.5" fill="{cream0}" style="stroke-width:1.8"/>'
        '<circle class="o" cx="32" cy="24" r="11" fill="{skin1}"/>'
        '<path class="o" d="M21 23 C21 14 26 12 32 12 C39 12 43 15 43 22 C38 21 33 18 31 15 C29 19 25 21 21 23 Z" '
        'fill="{beard1}" style="stroke-width:1.8"/>'
        '<circle cx="28" cy="26" r="1.3" fill="{ink}"/><circle cx="36" cy="26" r="1.3" fill="{ink}"/>'
        '<path class="t" d="M28.5 30.5 Q32 32.5 35.5 30.5"/>',
    ),
    "avatar-eyepatch": (
        '<circle cx="32" cy="34" r="18"/><path d="M13 27 C13 14 22 6 32 6 C42 6 51 14 51 27 Z"/>'
        '<path d="M15 35 C15 51 24 58 32 58 C40 58 49 51 49 35 Z"/>',
        '<circle class="o" cx="32" cy="33" r="16.5" fill="{skin1}"/>'
        '<path class="o" d="M16 33 C16 49 24 56 32 56 C40 56 48 49 48 33 C45 39 40 41 32 41 C24 41 19 39 16 33 Z" '
        'fill="{beard1}"/>'
        '<path class="t" d="M27.5 47 Q32 49.5 36.5 47"/>'
        '<path class="o" d="M14.5 26 C14.5 14 22 8 32 8 C42 8 49.5 14 49.5 26 Z" fill="{canred1}"/>'
        '<rect class="o" x="13" y="22" width="38" height="7" rx="3" fill="{canred2}"/>'
        '<path d="M20 12.5 V21 M26 9.5 V21 M32 8.5 V21 M38 9.5 V21 M44 12.5 V21" stroke="{canred2}" '
        'stroke-width="1.3"/>'
        '<circle class="o" cx="32" cy="7" r="4" fill="{cream1}"/>'
        '<path d="M17 34 L31 31.5 M33 31 L47 29" stroke="{ink}" stroke-width="1.6"/>'
        '<ellipse cx="25" cy="34" rx="5" ry="4.3" fill="{ink}"/>'
        '<circle cx="39" cy="34" r="1.8" fill="{ink}"/>'
        '<path class="t" d="M35.5 30 L42 29.5"/>',
    ),
    "ui-map": (
        '<path d="M8 16 L24 11 L40 17 L56 12 L56 50 L40 56 L24 50 L8 55 Z"/>',
        '<path class="o" d="M8 16 L24 11 L24 50 L8 55 Z" fill="{cream1}"/>'
        '<path class="o" d="M24 11 L40 17 L40 56 L24 50 Z" fill="{mint0}"/>'
        '<path class="o" d="M40 17 L56 12 L56 50 L40 56 Z" fill="{cream0}"/>'
        '<circle cx="30" cy="24" r="3" fill="{grass0}"/><circle cx="34" cy="27" r="2.5" fill="{grass1}"/>'
        '<path d="M8 36 Q16 34 24 38" stroke="{canblue0}" stroke-width="3" fill="none"/>'
        '<path d="M13 46 C18 38 22 42 28 34 S38 30 43 36 S49 30 48 24" stroke="{canred1}" stroke-width="2" '
        'fill="none" stroke-dasharray="3 2.5" stroke-linecap="round"/>'
        '<path d="M45 21 L51 27 M51 21 L45 27" stroke="{ink}" stroke-width="2.6" stroke-linecap="round"/>',
    ),
    "ui-play": (
        '<circle cx="32" cy="32" r="24"/>',
        '<circle class="o" cx="32" cy="32" r="23" fill="{green1}"/>'
        '<path d="M17 22 A17 17 0 0 1 29 14.5" stroke="{green0}" stroke-width="3" fill="none" '
        'stroke-linecap="round"/>'
        '<circle cx="32" cy="32" r="18.5" fill="none" stroke="{green2}" stroke-width="1.4"/>'
        '<path class="o" d="M26 19.5 L46 32 L26 44.5 Z" fill="{cream0}"/>',
    ),
    "ui-download": (
        '<rect x="9" y="37" width="46" height="19" rx="4"/><path d="M25 6 H39 V24 H48 L32 43 L16 24 H25 Z"/>',
        '<rect class="o" x="10" y="38" width="44" height="16" rx="3" fill="{steel1}"/>'
        '<rect x="16" y="42" width="32" height="4" rx="2" fill="{steel3}"/>'
        '<circle cx="46" cy="50" r="1.6" fill="{meadow0}"/>'
        '<path class="o" d="M26 8 H38 V25 H47 L32 42 L17 25 H26 Z" fill="{canblue1}"/>'
        '<path d="M29 11 V26" stroke="{canblue0}" stroke-width="2.5" stroke-linecap="round"/>',
    ),
}

assert len(ICONS) == 18


def sticker_layers(name, cut, drawing, prefix=""):
    """The three layers of one sticker as SVG markup, ids prefixed so that
    several stickers can share one document."""
    ident = f"{prefix}cut"
    ink, cream = COL["ink"], COL["sticker"]
    common = f'stroke-width="{CUT_WIDTH}" stroke-linejoin="round" stroke-linecap="round"'
    return (
        f'<defs><g id="{ident}">{cut}</g></defs>'
        f'<use href="#{ident}" transform="translate(1.2 2)" fill="{ink}" stroke="{ink}" {common} opacity="0.3"/>'
        f'<use href="#{ident}" fill="{cream}" stroke="{cream}" {common}/>'
        + paint(drawing)
    )


def sticker(name):
    cut, drawing = ICONS[name]
    style = STYLE % (COL["ink"], COL["ink"])
    return document(64, 64, style + sticker_layers(name, cut, drawing))


def icon_art(title):
    """The launcher's icon: kraft paper, a strip of tape, the can sticker
    enlarged and tilted 16 degrees to the left."""
    cut, drawing = ICONS["can"]
    style = STYLE % (COL["ink"], COL["ink"])
    body = paint(
        '<defs><linearGradient id="kraft" x1="0" y1="0" x2="1" y2="1">'
        '<stop offset="0" stop-color="{kraft0}"/><stop offset="1" stop-color="{kraft2}"/>'
        "</linearGradient></defs>"
        '<rect width="1024" height="1024" fill="url(#kraft)"/>'
        '<path d="M-20 250 L1044 140 L1056 300 L-8 410 Z" fill="{tape0}" opacity="0.8"/>'
        '<path d="M-20 250 L1044 140 M-8 410 L1056 300" stroke="{tape2}" stroke-width="6" opacity="0.7"/>'
    )
    body += (
        '<g transform="translate(512 512) rotate(-16) scale(13) translate(-32 -32)">'
        + sticker_layers("can", cut, drawing, prefix="icon-")
        + "</g>"
    )
    return document(1024, 1024, style + body, title=title)


def favicon():
    """The page's own icon."""
    return icon_art("Quarnelith - web icon")


def app_icon():
    """The program's icon in the desktop's icon theme, at any size."""
    return icon_art("Quarnelith")


def files():
    out = {f"kit/icons/{name}.svg": sticker(name) for name in ICONS}
    out["favicon.svg"] = favicon()
    return out
