#!/usr/bin/env python3
"""Writes ordinary HTML of about the given size (default 50 MB) for the markup-scanner
bench: pages of headings, paragraphs, links, images, tables, forms, style attributes and
comments, with no active content, so that the whole file is read.
Usage: gen_html.py OUT [MEGABYTES]"""
import random
import sys

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud").split()


def text(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def page(rng, i):
    parts = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n',
             f'<title>Page {i} {text(rng, 3)}</title>\n',
             '<link rel="stylesheet" href="/css/site.css">\n',
             '<style>body { margin: 0; font: 14px/1.4 sans-serif } .nav a { color: #336 }</style>\n',
             '</head>\n<body>\n<div class="nav"><a href="/">Home</a> | <a href="/news/">News</a></div>\n']
    for s in range(rng.randint(3, 8)):
        parts.append(f'<h2 id="s{s}">{text(rng, 4)}</h2>\n')
        for _ in range(rng.randint(2, 5)):
            parts.append(f'<p class="body" style="text-align:left">{text(rng, rng.randint(20, 60))} '
                         f'<a href="https://example.com/{rng.randint(1, 9999)}/{rng.choice(WORDS)}.html">'
                         f'{text(rng, 2)}</a> {text(rng, 10)}.</p>\n')
        if rng.random() < 0.4:
            parts.append(f'<img src="/img/{rng.randint(1, 999)}.png" alt="{text(rng, 3)}" width="320" height="200">\n')
        if rng.random() < 0.3:
            rows = "".join(f"<tr><td>{text(rng, 2)}</td><td>{rng.randint(1, 1000)}</td></tr>\n"
                           for _ in range(rng.randint(3, 10)))
            parts.append(f'<table class="data">\n{rows}</table>\n')
        if rng.random() < 0.2:
            parts.append('<!-- generated section -->\n<form action="/search" method="get">'
                         '<input type="text" name="q" value=""><input type="submit" value="Go"></form>\n')
    parts.append('</body>\n</html>\n')
    return "".join(parts)


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1000 * 1000) if len(sys.argv) > 2 else 50 * 1000 * 1000
    rng = random.Random(1)
    written = 0
    with open(out, "w") as f:
        i = 0
        while written < size:
            p = page(rng, i)
            f.write(p)
            written += len(p)
            i += 1


if __name__ == "__main__":
    main()
