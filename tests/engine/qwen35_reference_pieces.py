#!/usr/bin/python3
"""Independent Qwen35 pre-tokenizer: NFC, then the published expression in its look-ahead
form, run by the third-party `regex` module with \\s spelled as the Unicode White_Space set.

Reads a JSON array of texts from argv[1], writes a JSON array of piece lists to argv[2]. A
text holding a character that is unassigned in the Unicode tables of this Python (the version
the engine's libraries use) but assigned in the newer tables of `regex` gets null instead: its
pieces depend on the Unicode version, not on the expression."""
import json
import sys
import unicodedata

import regex

WS = ("\\t\\n\\x0b\\x0c\\r\\x20\\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f"
      "\\u205f\\u3000")
PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
    r"| ?[^WS\p{L}\p{M}\p{N}]+[\r\n]*|[WS]*[\r\n]+|[WS]+(?![^WS])|[WS]+"
).replace("WS", WS)
EXPRESSION = regex.compile(PATTERN, regex.V0)


def pieces(text):
    text = unicodedata.normalize("NFC", text)
    out, p = [], 0
    for m in EXPRESSION.finditer(text):
        if m.start() > p:
            out.append(text[p:m.start()])
        out.append(m.group())
        p = m.end()
    if p < len(text):
        out.append(text[p:])
    return out


UNASSIGNED = regex.compile(r"\p{Cn}")


def version_dependent(text):
    return any(unicodedata.category(c) == "Cn" and not UNASSIGNED.match(c) for c in text)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        texts = json.load(f)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump([None if version_dependent(t) else pieces(t) for t in texts], f, ensure_ascii=True)


if __name__ == "__main__":
    main()
