"""The game panel's three spot illustrations, 256 x 192, in grey-metal and
cream tones with ink outlines."""

from svg import COL, document, paint

STYLE = (
    "<style>.o{stroke:%s;stroke-width:3;stroke-linejoin:round;stroke-linecap:round}"
    ".t{stroke:%s;stroke-width:2;stroke-linejoin:round;stroke-linecap:round;fill:none}</style>"
)

GROUND = '<ellipse cx="128" cy="172" rx="108" ry="13" fill="{ink}" opacity="0.18"/>'

LOADING_CART = (
    GROUND
    + '<path class="t" d="M14 120 H52 M6 138 H44 M20 156 H50" style="stroke:{steel2};stroke-width:4"/>'
    # boxes and a can riding in the cart
    '<rect class="o" x="80" y="56" width="52" height="44" rx="2" fill="{cardboard1}" transform="rotate(-6 106 78)"/>'
    '<path d="M95 57 L99 99" stroke="{tape1}" stroke-width="7" transform="rotate(-6 106 78)"/>'
    '<rect class="o" x="128" y="40" width="50" height="60" rx="2" fill="{cardboard0}" transform="rotate(5 153 70)"/>'
    '<path class="t" d="M136 52 H170 M136 60 H160" transform="rotate(5 153 70)" style="stroke:{cardboard3}"/>'
    '<rect class="o" x="176" y="62" width="30" height="38" rx="3" fill="{steel1}"/>'
    '<rect x="177.5" y="72" width="27" height="18" fill="{canred1}"/>'
    '<ellipse class="o" cx="191" cy="62" rx="15" ry="4.5" fill="{steel0}"/>'
    # the wire basket
    '<path class="o" d="M64 92 L218 92 L206 144 L82 144 Z" fill="{cream0}" fill-opacity="0.35"/>'
    '<path class="t" d="M90 92 L96 144 M116 92 L118 144 M142 92 L142 144 M168 92 L166 144 M194 92 L188 144 '
    'M68 109 H214 M74 126 H210" style="stroke:{steel3};stroke-width:2.2"/>'
    '<path class="o" d="M64 92 L218 92 L206 144 L82 144 Z" fill="none"/>'
    '<path class="o" d="M82 144 L76 156 H206" fill="none" style="stroke-width:4"/>'
    '<path class="o" d="M218 92 L226 70 H244" fill="none" style="stroke-width:4"/>'
    '<rect class="o" x="238" y="64" width="12" height="10" rx="3" fill="{canred1}"/>'
    '<circle class="o" cx="94" cy="164" r="9" fill="{rubber1}"/><circle cx="94" cy="164" r="3" fill="{steel0}"/>'
    '<circle class="o" cx="190" cy="164" r="9" fill="{rubber1}"/><circle cx="190" cy="164" r="3" fill="{steel0}"/>'
)

SERVER_DOWN = (
    GROUND
    # a cabinet of stacked tin boxes
    + '<rect class="o" x="70" y="34" width="96" height="132" rx="5" fill="{steel2}"/>'
    '<rect class="o" x="78" y="44" width="80" height="30" rx="2" fill="{steel0}"/>'
    '<rect class="o" x="78" y="82" width="80" height="30" rx="2" fill="{steel1}"/>'
    '<rect class="o" x="78" y="120" width="80" height="30" rx="2" fill="{steel0}"/>'
    '<path class="t" d="M88 54 H124 M88 62 H116 M88 92 H124 M88 100 H112 M88 130 H124 M88 138 H118" '
    'style="stroke:{steel3}"/>'
    '<circle class="o" cx="146" cy="59" r="5" fill="{led-off}" style="stroke-width:2"/>'
    '<circle class="o" cx="146" cy="97" r="5" fill="{canred1}" style="stroke-width:2"/>'
    '<circle class="o" cx="146" cy="135" r="5" fill="{led-off}" style="stroke-width:2"/>'
    # an unplugged cable and its plug
    '<path d="M160 140 C186 150 190 112 206 126 C214 133 206 158 222 160" stroke="{ink}" stroke-width="7" '
    'fill="none" stroke-linecap="round"/>'
    '<path d="M160 140 C186 150 190 112 206 126 C214 133 206 158 222 160" stroke="{rubber0}" stroke-width="3" '
    'fill="none" stroke-linecap="round"/>'
    '<rect class="o" x="218" y="152" width="18" height="14" rx="3" fill="{steel1}"/>'
    '<path class="t" d="M236 155 H244 M236 163 H244" style="stroke-width:3"/>'
    # a wisp of smoke and a spark
    '<path class="o" d="M112 30 C100 24 104 10 116 12 C118 2 134 2 136 12 C148 10 152 24 140 28 Z" '
    'fill="{cream1}" style="stroke-width:2.4"/>'
    '<path d="M190 40 L196 52 L188 54 L196 68" class="t" style="stroke:{gold2};stroke-width:3"/>'
    '<path class="t" d="M40 76 L52 88 M52 76 L40 88" style="stroke:{steel3};stroke-width:3"/>'
)

WELCOME_BACK = (
    GROUND
    # a container shelter with its door open
    + '<rect class="o" x="38" y="46" width="150" height="118" rx="3" fill="{steel1}"/>'
    '<path class="t" d="M56 52 V158 M74 52 V158 M92 52 V158 M150 52 V158 M168 52 V158" '
    'style="stroke:{steel3};stroke-width:2.4"/>'
    '<rect class="o" x="100" y="78" width="44" height="86" fill="{ink}"/>'
    '<rect x="104" y="82" width="36" height="82" fill="{gold2}" opacity="0.55"/>'
    '<path class="o" d="M144 78 L176 70 L176 170 L144 164 Z" fill="{steel0}"/>'
    '<circle cx="170" cy="120" r="3" fill="{steel3}"/>'
    '<path class="o" d="M30 46 H196 L188 34 H38 Z" fill="{cream1}"/>'
    '<path class="t" d="M52 40 H176" style="stroke:{cream2};stroke-width:3;stroke-dasharray:10 6"/>'
    # a hanging bulb
    '<path class="t" d="M122 46 V60"/>'
    '<circle class="o" cx="122" cy="66" r="6" fill="{bulb1}" style="stroke-width:2"/>'
    '<circle cx="122" cy="66" r="14" fill="{bulb0}" opacity="0.35"/>'
    # the mat, a crate seat and a can with a plant
    '<path class="o" d="M92 164 H152 L160 176 H84 Z" fill="{canred1}"/>'
    '<path class="t" d="M100 170 H144" style="stroke:{cream0};stroke-dasharray:4 4"/>'
    '<rect class="o" x="196" y="128" width="40" height="38" rx="2" fill="{pallet1}"/>'
    '<path class="t" d="M196 141 H236 M196 153 H236" style="stroke:{pallet3}"/>'
    '<rect class="o" x="14" y="140" width="20" height="26" rx="2" fill="{steel0}"/>'
    '<path class="o" d="M24 140 C16 126 10 120 14 112 C22 118 24 128 24 140 C26 124 32 116 38 116 '
    'C38 126 30 132 24 140 Z" fill="{grass1}" style="stroke-width:2.2"/>'
)


def spot(drawing):
    style = STYLE % (COL["ink"], COL["ink"])
    return document(256, 192, style + paint(drawing))


def files():
    return {
        "kit/frames/spot-loading-cart.svg": spot(LOADING_CART),
        "kit/frames/spot-server-down.svg": spot(SERVER_DOWN),
        "kit/frames/spot-welcome-back.svg": spot(WELCOME_BACK),
    }
