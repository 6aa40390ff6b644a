"""Prints the table of code points that messages show escaped (core/util/quote.cpp).

A code point is unprintable when its Unicode general category is Cc, Cf, Cs,
Co, Cn, Zl, Zp or Zs (the blank U+0020 excepted), the rule of str.isprintable.
The table is pinned to one Unicode version, so that messages do not depend on
the interpreter that builds or runs the library; run this with an interpreter
of that version when moving to a newer one, and update the counts in
core/tests/util/quote_test.cpp.
"""

import sys
import unicodedata

VERSION = "14.0.0"


def ranges():
    out = []
    for cp in range(0x110000):
        if chr(cp).isprintable():
            continue
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def main():
    if unicodedata.unidata_version != VERSION:
        sys.exit(f"needs Unicode {VERSION}, this interpreter has {unicodedata.unidata_version}")
    items = [f"{{0x{lo:X}, 0x{hi:X}}}," for lo, hi in ranges()]
    print(f"// Unicode {VERSION}: {len(items)} ranges.")
    line = " "
    for item in items:
        if len(line) + 1 + len(item) > 120:
            print(line)
            line = " "
        line += " " + item
    print(line)
    printable = [cp for cp in range(0x110000) if chr(cp).isprintable()]
    print(f"// printable: {len(printable)} code points, sum {sum(printable)}")


if __name__ == "__main__":
    main()
