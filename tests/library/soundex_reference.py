"""American Soundex written plainly, the reference for the engine's own soundex."""


def soundex(text):
    """The code of the ASCII letters of `text`: h and w do not part two equal codes; '' for none."""
    codes = {**dict.fromkeys("bfpv", "1"), **dict.fromkeys("cgjkqsxz", "2"), **dict.fromkeys("dt", "3"),
             "l": "4", **dict.fromkeys("mn", "5"), "r": "6", **dict.fromkeys("hw", "h")}
    letters = [c for c in text if c.isascii() and c.isalpha()]
    if not letters:
        return ""
    out, last = letters[0].upper(), codes.get(letters[0].lower(), "0")
    for c in letters[1:]:
        d = codes.get(c.lower(), "0")
        if d == "h":
            continue
        if d != "0" and d != last:
            out += d
        last = d
    return (out + "000")[:4]
