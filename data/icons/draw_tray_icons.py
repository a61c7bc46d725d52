#!/usr/bin/env python3
"""Draws the tray indicator's icons (plain SVG) into this folder.

Two arrows chasing each other round a circle; a dark-panel variant in a light
colour; a pause variant with the arrows dimmed under two bars; a badge variant
with a red dot; and the frames of one clockwise turn while folders sync. The program's own
icon (the desktop entry's "qvsync", written one folder up, outside the tray's
icons) is the same arrows in white on a blue rounded square.
Run it again after changing the drawing; the files it writes are committed.
"""
import math
import os

SIZE = 22
CENTRE = SIZE / 2
RADIUS = 7
FRAMES = 8  # frames of one turn; frame 0 is the icon at rest


def point(angle_deg, radius=RADIUS):
    a = math.radians(angle_deg)
    return CENTRE + radius * math.cos(a), CENTRE + radius * math.sin(a)


def arrow(start_deg, end_deg, colour):
    """An arc drawn clockwise (y grows downwards) with a head at its end."""
    x0, y0 = point(start_deg)
    x1, y1 = point(end_deg)
    arc = (f'<path d="M {x0:.2f} {y0:.2f} A {RADIUS} {RADIUS} 0 0 1 {x1:.2f} {y1:.2f}" '
           f'fill="none" stroke="{colour}" stroke-width="2.2" stroke-linecap="round"/>')
    # The head points along the clockwise tangent at the arc's end.
    tangent = math.radians(end_deg + 90)
    tip = (x1 + 2.6 * math.cos(tangent), y1 + 2.6 * math.sin(tangent))
    outer = point(end_deg, RADIUS + 2.6)
    inner = point(end_deg, RADIUS - 2.6)
    head = (f'<polygon points="{tip[0]:.2f},{tip[1]:.2f} {outer[0]:.2f},{outer[1]:.2f} '
            f'{inner[0]:.2f},{inner[1]:.2f}" fill="{colour}"/>')
    return arc + head


def icon(colour, rotation=0.0, paused=False, badge=False):
    arrows = arrow(200, 320, colour) + arrow(20, 140, colour)
    body = f'<g transform="rotate({rotation:.1f} {CENTRE} {CENTRE})"'
    body += ' opacity="0.45">' if paused else '>'
    body += arrows + '</g>'
    if paused:
        body += (f'<rect x="8" y="7" width="2.2" height="8" rx="0.6" fill="{colour}"/>'
                 f'<rect x="11.8" y="7" width="2.2" height="8" rx="0.6" fill="{colour}"/>')
    if badge:
        body += '<circle cx="17.5" cy="4.5" r="4" fill="#d72d2d" stroke="#ffffff" stroke-width="1"/>'
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
            f'viewBox="0 0 {SIZE} {SIZE}">{body}</svg>\n')


def application_icon():
    """The desktop entry's icon: the arrows in white on a blue tile."""
    tile = '<rect x="1" y="1" width="20" height="20" rx="4.5" fill="#1262d2"/>'
    arrows = '<g transform="translate(11 11) scale(0.78) translate(-11 -11)">'
    arrows += arrow(200, 320, "#ffffff") + arrow(20, 140, "#ffffff") + '</g>'
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" '
            f'viewBox="0 0 {SIZE} {SIZE}">{tile}{arrows}</svg>\n')


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    files = {}
    for dark, colour in (("", "#2e3436"), ("-dark", "#eeeeec")):
        for pause in ("", "-pause"):
            for badge in ("", "-badge"):
                files[f"qvsync-tray{dark}{pause}{badge}.svg"] = icon(colour, paused=bool(pause),
                                                                     badge=bool(badge))
        for frame in range(1, FRAMES):
            files[f"qvsync-tray{dark}-sync-{frame}.svg"] = icon(colour, rotation=360.0 * frame / FRAMES)
    files[os.path.join("..", "qvsync.svg")] = application_icon()
    for name, text in files.items():
        with open(os.path.join(here, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
