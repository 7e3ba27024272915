#!/usr/bin/env python3
"""Draws the tray icons: a shield in the state's colours with a white sign on it.

    connected  green shield, check mark
    error      red shield, exclamation mark
    stopped    grey shield, stop square

Writes resources/icons/<state>/<size>.ico for sizes 24, 32 and 128 (or under the directory given
as the only argument). Each file holds one 32-bit BMP image with alpha and its AND mask, the form
that every ICO reader understands. The output is deterministic, so running the script again gives
identical files. Only the standard library is used.
"""

import math
import os
import struct
import sys

SIZES = (24, 32, 128)

# (top of fill, bottom of fill, border) as RGB.
STATES = {
    "connected": ((125, 214, 96), (28, 138, 52), (18, 84, 30)),
    "error": ((246, 110, 96), (196, 32, 32), (116, 14, 14)),
    "stopped": ((196, 196, 196), (118, 118, 118), (64, 64, 64)),
}

WHITE = (255, 255, 255)
SHADOW = (0, 0, 0, 0.35)
SHADOW_OFFSET = (0.035, 0.05)

# The shield in coordinates where the icon spans [-1, 1] on both axes, y pointing down.
SHIELD_TOP = -0.80
SHIELD_HALF_WIDTH = 0.78
SHIELD_TIP = 0.95
CORNER_RADIUS = 0.2
INNER_SCALE = 0.82
MARGIN = 0.94


def in_shield(x, y):
    if y < SHIELD_TOP or y > SHIELD_TIP:
        return False
    if y <= 0:
        half = SHIELD_HALF_WIDTH
    else:
        # A parabolic taper meets the straight sides smoothly and ends in a point.
        half = SHIELD_HALF_WIDTH * (1 - (y / SHIELD_TIP) ** 2)
    if abs(x) > half:
        return False
    cx = SHIELD_HALF_WIDTH - CORNER_RADIUS
    cy = SHIELD_TOP + CORNER_RADIUS
    if abs(x) > cx and y < cy:
        return math.hypot(abs(x) - cx, y - cy) <= CORNER_RADIUS
    return True


def in_inner(x, y):
    return in_shield(x / INNER_SCALE, (y + 0.03) / INNER_SCALE)


def near_segment(x, y, a, b, radius):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) <= radius


def check_mark(x, y):
    return (near_segment(x, y, (-0.36, -0.04), (-0.10, 0.24), 0.11)
            or near_segment(x, y, (-0.10, 0.24), (0.38, -0.34), 0.11))


def exclamation(x, y):
    return near_segment(x, y, (0, -0.48), (0, 0.06), 0.115) or math.hypot(x, y - 0.32) <= 0.125


def stop_square(x, y):
    # A square with slightly rounded corners.
    half, r = 0.29, 0.07
    qx, qy = abs(x) - (half - r), abs(y + 0.04) - (half - r)
    return math.hypot(max(qx, 0), max(qy, 0)) <= r


GLYPHS = {"connected": check_mark, "error": exclamation, "stopped": stop_square}


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def sample(state, x, y):
    """The straight RGBA colour (alpha in 0..1) of one point of the icon."""
    top, bottom, border = STATES[state]
    glyph = GLYPHS[state]
    if not in_shield(x, y):
        return (0, 0, 0, 0.0)
    if not in_inner(x, y):
        return (*border, 1.0)
    colour = mix(top, bottom, (y - SHIELD_TOP) / (SHIELD_TIP - SHIELD_TOP))
    if x < 0:
        # The left half catches the light.
        colour = mix(colour, WHITE, 0.14)
    if glyph(x, y):
        return (*WHITE, 1.0)
    if glyph(x - SHADOW_OFFSET[0], y - SHADOW_OFFSET[1]):
        colour = mix(colour, SHADOW[:3], SHADOW[3])
    return (*colour, 1.0)


def render(state, size):
    """Rows of (r, g, b, a) bytes, top row first, supersampled for smooth edges."""
    n = 8 if size < 64 else 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = ((px + (sx + 0.5) / n) / size * 2 - 1) / MARGIN
                    y = ((py + (sy + 0.5) / n) / size * 2 - 1) / MARGIN
                    r, g, b, a = sample(state, x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] > 0:
                rgb = tuple(round(c / acc[3]) for c in acc[:3])
            else:
                rgb = (0, 0, 0)
            row.append((*rgb, round(alpha * 255)))
        rows.append(row)
    return rows


def ico_bytes(rows):
    size = len(rows)
    xor = bytearray()
    for row in reversed(rows):  # BMP rows run bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    # The BMP header states twice the height: the colour image followed by the mask.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "icons")
    for state in STATES:
        os.makedirs(os.path.join(out, state), exist_ok=True)
        for size in SIZES:
            path = os.path.join(out, state, f"{size}.ico")
            with open(path, "wb") as f:
                f.write(ico_bytes(render(state, size)))
            print(path)


if __name__ == "__main__":
    main()
