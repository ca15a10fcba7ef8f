#!/usr/bin/python3
"""Independent pre-tokenizers: the published expressions in their look-ahead form, run by the
third-party `regex` module with \\s read as the Unicode White_Space property.

  qwen35       NFC, then the Qwen-family expression
  glm4         the GPT-4-style expression of the GLM-4 family, text as it is
  deepseek-v3  the three published DeepSeek-V3 splits in turn (digits, CJK and kana, words),
               each cutting every piece of the one before, text as it is

usage: reference_pieces.py <kind> <texts.json> <out.json>
Reads a JSON array of texts, writes a JSON array of piece lists. A text holding a character
that is unassigned in the Unicode tables of this Python (the version the engine's libraries
use) but assigned in the newer tables of `regex` gets null instead: its pieces depend on the
Unicode version, not on the expression."""
import json
import sys
import unicodedata

import regex


def compile_published(pattern):
    # The property itself, not the module's own \s, which is a different set.
    pattern = pattern.replace(r"\s", r"\p{White_Space}").replace(r"\S", r"\P{White_Space}")
    return regex.compile(pattern, regex.V0)


STAGES = {
    "qwen35": [
        r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
        r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ],
    "glm4": [
        r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
        r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ],
    "deepseek-v3": [
        r"\p{N}{1,3}",
        "[一-龥぀-ゟ゠-ヿ]+",
        r"[!\"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+"
        r"| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    ],
}


def split(expression, text):
    out, p = [], 0
    for m in expression.finditer(text):
        if m.start() > p:
            out.append(text[p:m.start()])
        out.append(m.group())
        p = m.end()
    if p < len(text):
        out.append(text[p:])
    return out


def pieces(kind, expressions, text):
    if kind == "qwen35":
        text = unicodedata.normalize("NFC", text)
    current = [text] if text else []
    for expression in expressions:
        current = [piece for part in current for piece in split(expression, part)]
    return current


UNASSIGNED = regex.compile(r"\p{Cn}")


def version_dependent(text):
    return any(unicodedata.category(c) == "Cn" and not UNASSIGNED.match(c) for c in text)


def main():
    kind = sys.argv[1]
    expressions = [compile_published(p) for p in STAGES[kind]]
    with open(sys.argv[2], encoding="utf-8") as f:
        texts = json.load(f)
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        json.dump([None if version_dependent(t) else pieces(kind, expressions, t) for t in texts],
                  f, ensure_ascii=True)


if __name__ == "__main__":
    main()
