#!/usr/bin/env python3
"""Counts what libkvcfg's load and print change in real XML files.

    find /usr/share -name '*.xml' -size -1000k > files.txt
    mkdir out && kvcfg_roundtrip out < files.txt > results.tsv
    roundtrip_classes.py results.tsv [--list CLASS]

Each original and its printed form are put in canonical form by Python's
xml.etree (C14N 2.0, comments left out). Files whose canonical forms differ are
put in the smallest set of classes whose normalisations, applied to both trees,
make them equal:

  whitespace-text  white space between tags and comments dropped or added (the
                   loader drops such runs, the printer indents)
  eol              CR LF or CR read as other than one LF in text
  attr-norm        tab, LF or CR in an attribute value read as other than a blank
  pi-inside        processing instructions inside the root element dropped
  doctype-default  attribute defaults of the DOCTYPE not carried over
  other            none of these explains it

Files the loader refused are classed by the reason it logged; files that the
reference reader itself refuses (not well-formed, or needing an outside DTD) are
counted apart and take no further part.
"""
import collections
import itertools
import re
import sys
import xml.etree.ElementTree as ET

CLASSES = ["whitespace-text", "eol", "attr-norm", "pi-inside", "doctype-default"]


def load_tree(path):
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_pis=True))
    with open(path, "rb") as f:
        parser.feed(f.read())
    return parser.close()


def is_pi(el):
    return el.tag is ET.ProcessingInstruction


def blank(s):
    return s is None or s.strip(" \t\r\n") == ""


def normalise(el, which, other=None):
    """Applies the normalisations in `which` to the tree in place. `other` is the
    printed tree's matching element, for the DOCTYPE defaults."""
    if "pi-inside" in which:
        for c in list(el):
            if is_pi(c):
                # keep the tail text: it belongs to the element before
                idx = list(el).index(c)
                if c.tail:
                    if idx == 0:
                        el.text = (el.text or "") + c.tail
                    else:
                        prev = el[idx - 1]
                        prev.tail = (prev.tail or "") + c.tail
                el.remove(c)
    if "eol" in which:
        for attr in ("text", "tail"):
            v = getattr(el, attr)
            if v is not None:
                setattr(el, attr, v.replace("\r\n", "\n").replace("\r", "\n"))
        if not is_pi(el):
            for k, v in list(el.attrib.items()):
                el.attrib[k] = v.replace("\r\n", "\n").replace("\r", "\n")
    if "attr-norm" in which and not is_pi(el):
        for k, v in list(el.attrib.items()):
            el.attrib[k] = re.sub(r"[\t\n\r]", " ", v)
    if "whitespace-text" in which:
        # runs of white space between tags and comments are what the loader drops
        # and the printer's indentation adds: compared without them
        for attr in ("text", "tail"):
            v = getattr(el, attr)
            setattr(el, attr, None if blank(v) else v.strip(" \t\r\n"))
    if "doctype-default" in which and other is not None and not is_pi(el):
        for k in list(el.attrib):
            if k not in other.attrib:
                del el.attrib[k]
    others = [c for c in other if not is_pi(c)] if other is not None else None
    mine = [c for c in el if not is_pi(c)]
    for i, c in enumerate(el):
        o = None
        if others is not None and not is_pi(c):
            j = mine.index(c)
            o = others[j] if j < len(others) else None
        normalise(c, which, o)


def same(a, b):
    if a.tag != b.tag or a.attrib != b.attrib:
        return False
    if (a.text or "") != (b.text or "") or (a.tail or "") != (b.tail or ""):
        return False
    if len(a) != len(b):
        return False
    return all(same(x, y) for x, y in zip(a, b))


def classify(original, printed):
    for n in range(0, len(CLASSES) + 1):
        for which in itertools.combinations(CLASSES, n):
            if "doctype-default" in which:
                with open(original, "rb") as f:
                    if b"<!ATTLIST" not in f.read():
                        continue
            a = load_tree(original)
            b = load_tree(printed)
            # the printed tree first: the original's defaults are dropped against it
            normalise(b, which)
            normalise(a, which, b)
            if same(a, b):
                return "+".join(which) if which else "outside-root"
    return "other"


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    listing = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--list" else None
    counts = collections.Counter()
    total = 0
    for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
        parts = line.rstrip("\n").split("\t")
        status, path = parts[0], parts[1]
        total += 1
        try:
            ref = ET.canonicalize(from_file=path)
        except Exception:
            cls = "reference-reader-refuses"
        else:
            if status == "refused":
                reason = parts[3] if len(parts) > 3 else ""
                m = re.search(r"refused at line \d+: (.*)$", reason)
                if m:
                    reason = m.group(1)
                elif "encoding" in reason:
                    reason = "encoding other than UTF-8 with non-ASCII bytes"
                cls = "refused: " + (reason or "code " + parts[2])
            else:
                try:
                    mine = ET.canonicalize(from_file=parts[2])
                except Exception as e:
                    cls = "printed form not well-formed"
                else:
                    cls = "unchanged" if mine == ref else "changed: " + classify(path, parts[2])
        counts[cls] += 1
        if listing is not None and cls == listing:
            print(path)
    if listing is None:
        print("files\t%d" % total)
        for cls, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
            print("%s\t%d" % (cls, n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
