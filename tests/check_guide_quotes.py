#!/usr/bin/env python3
"""Checks that every line the troubleshooting guides quote from the program is still among its
texts.

  check_guide_quotes.py --sources DIR --docs FILE...

A quote is a line the program prints, written as the program prints it; `<...>` stands for a part
that differs from run to run (a path, a system message, a number). Quotes are marked:
  - in a .txt file: a line whose first non-blank characters are ">> ", the quote after them;
  - in a .md file: each line of a fenced block opened with ```printed (indented or not).
The program's texts are the string literals of the C++ sources under DIR (tests left out), with
adjacent literals joined. Lines are put together at run time ("[!] " + a failure's text), so each
fixed part of a quote must be one text, or the end of one text, whole texts, then the start of
another, in that order; a number in a quote may be one the program fills in. Each document must
hold at least one quote. Exits 1 naming each quote that
is not found.
"""

import argparse
import os
import re
import sys

PLACEHOLDER = "<...>"
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def literals(code):
    """The string literals of C++ `code`, decoded, with adjacent literals joined."""
    found = []
    joining = False  # only blanks and comments since the last literal
    i = 0
    while i < len(code):
        c = code[i]
        if code.startswith("//", i):
            i = code.find("\n", i)
            i = len(code) if i < 0 else i
            continue
        if code.startswith("/*", i):
            i = code.find("*/", i + 2)
            i = len(code) if i < 0 else i + 2
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', code[i:])
        if raw and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            end = code.find(")" + raw.group(1) + '"', i + raw.end())
            text = code[i + raw.end():end]
            i = end + len(raw.group(1)) + 2
        elif c == '"' or (c in "uUL8" and re.match(r'(?:u8|u|U|L)"', code[i:]) and
                          (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_"))):
            i = code.index('"', i) + 1
            text = []
            while code[i] != '"':
                if code[i] == "\\":
                    text.append(ESCAPES.get(code[i + 1], code[i + 1]))
                    i += 2
                else:
                    text.append(code[i])
                    i += 1
            text = "".join(text)
            i += 1
        elif c == "'":  # a character literal (or a digit separator): skip it
            end = i + 1
            while end < len(code) and code[end] != "'" and code[end] != "\n":
                end += 2 if code[end] == "\\" else 1
            if end < len(code) and code[end] == "'" and end - i <= 4:
                i = end + 1
            else:
                i += 1
            joining = False
            continue
        else:
            if not c.isspace():
                joining = False
            i += 1
            continue
        if joining:
            found[-1] += text
        else:
            found.append(text)
        joining = True
    return found


def program_texts(folder):
    texts = set()
    for root, _, files in os.walk(folder):
        for name in files:
            if not name.endswith((".cpp", ".h")) or "_test" in name:
                continue
            with open(os.path.join(root, name), encoding="utf-8") as f:
                texts.update(t for t in literals(f.read()) if t)
    return texts


def made_of(piece, texts):
    """Whether `piece` is within one text, or the end of one, whole ones, then the start of one."""
    if any(piece in t for t in texts):
        return True
    n = len(piece)
    # after[k]: the first k characters are the end of a text followed by whole texts.
    after = [False] * (n + 1)
    for k in range(1, n + 1):
        after[k] = any(t.endswith(piece[:k]) for t in texts)
    for k in range(1, n + 1):
        if after[k]:
            continue
        after[k] = any(after[k - len(t)] for t in texts
                       if 0 < len(t) <= k and piece[k - len(t):k] == t)
    if after[n]:
        return True
    return any(after[k] and any(t.startswith(piece[k:]) for t in texts) for k in range(1, n))


def fits(piece, texts):
    """Whether the fixed part `piece` of a quote is made of the texts, numbers in it standing for
    numbers the program fills in ("api status " and the status)."""
    if made_of(piece, texts):
        return True
    parts = [p for p in re.split(r"[0-9]+", piece) if p]
    return len(parts) > 0 and parts != [piece] and all(made_of(p, texts) for p in parts)


def quotes(path):
    """(line number, quote) for each quote marked in the document at `path`."""
    found = []
    fenced = None  # the info string of the open fenced block, if any
    with open(path, encoding="utf-8-sig") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if path.endswith(".md"):
                if line.lstrip().startswith("```"):
                    fenced = None if fenced is not None else line.lstrip()[3:].strip()
                elif fenced == "printed":
                    found.append((number, line.strip()))
            elif line.lstrip().startswith(">> "):
                found.append((number, line.lstrip()[3:].rstrip()))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--docs", nargs="+", required=True)
    args = parser.parse_args()
    texts = program_texts(args.sources)
    problems = []
    for doc in args.docs:
        marked = quotes(doc)
        if not marked:
            problems.append("%s: no quotes of the program's lines found" % doc)
        for number, quote in marked:
            pieces = [p for p in quote.split(PLACEHOLDER) if p]
            if not pieces or not all(fits(p, texts) for p in pieces):
                problems.append("%s:%d: not among the program's texts: %s" % (doc, number, quote))
        print("%s: %d quotes" % (doc, len(marked)), flush=True)
    for p in problems:
        print("FAILED:", p, flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
