#!/usr/bin/env python3
"""Checks that the guides quote the program as it is and say what the test script does.

  check_guide_quotes.py --sources DIR --docs FILE... [--test-all SCRIPT]

A quote is a line the program prints, written as the program prints it; `<...>` stands for a part
that differs from run to run (a path, a system message, a number). Quotes are marked:
  - in a .txt file: a line whose first non-blank characters are ">> ", the quote after them;
  - in a .md file: each line of a fenced block opened with ```printed (indented or not).
The program's texts are the string literals of the C++ sources under DIR (tests left out), with
adjacent literals joined. Lines are put together at run time ("[!] " + a failure's text), so each
fixed part of a quote must be one text, or the end of one text, whole texts, then the start of
another, in that order; a number in a quote may be one the program fills in.

A screen line is a line of an example screen, such as the first start (the prompt, the saved
settings, the banner, a status line), with example values where the program fills some in. Marked:
  - in a .txt file: a line whose first non-blank characters are "| ", the line after them;
  - in a .md file: each line of a fenced block opened with ```screen.
Each must be a quote as above, or begin with one whole text of the program (its line break and
trailing blanks left out, and not only punctuation) followed by an example value.

With --test-all, a line of a .md file that names `scripts/test-all` and the word "presets" is a
claim about what that script builds: the words in backquotes on it, other than
`scripts/test-all`, must be the presets of the script's `for preset in ...` loop, in its order.

Each document must hold at least one quote, screen line or claim. Exits 1 naming each line that
fails.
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


def is_quote(line, texts):
    pieces = [p for p in line.split(PLACEHOLDER) if p]
    return bool(pieces) and all(fits(p, texts) for p in pieces)


def is_screen_line(line, texts):
    """Whether `line` is a quote, or one whole text followed by an example value."""
    if is_quote(line, texts):
        return True
    return any(len(t) >= 4 and any(c.isalpha() for c in t) and line.startswith(t)
               for t in (text.rstrip() for text in texts))


def marked_lines(path):
    """(line number, kind, line) for each quote ("quote") and screen line ("screen") marked in the
    document at `path`, and each line of it ("line") for the claims."""
    found = []
    fenced = None  # the info string of the open fenced block, if any
    with open(path, encoding="utf-8-sig") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if path.endswith(".md"):
                found.append((number, "line", line))
                if line.lstrip().startswith("```"):
                    fenced = None if fenced is not None else line.lstrip()[3:].strip()
                elif fenced == "printed":
                    found.append((number, "quote", line.strip()))
                elif fenced == "screen":
                    found.append((number, "screen", line.strip()))
            elif line.lstrip().startswith(">> "):
                found.append((number, "quote", line.lstrip()[3:].rstrip()))
            elif line.lstrip().startswith("| "):
                found.append((number, "screen", line.lstrip()[2:].rstrip()))
    return found


def test_all_presets(script):
    """The presets that the `for preset in ...` loop of the script at `script` builds, in order."""
    with open(script, encoding="utf-8") as f:
        loop = re.search(r"^\s*for preset in ([^;\n]+);", f.read(), re.M)
    return loop.group(1).split() if loop else None


def claimed_presets(line):
    """The presets a line claims that scripts/test-all builds, or None when it claims none."""
    if "`scripts/test-all`" not in line or not re.search(r"\bpresets\b", line):
        return None
    return [w for w in re.findall(r"`([^`]+)`", line) if w != "scripts/test-all"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--docs", nargs="+", required=True)
    parser.add_argument("--test-all")
    args = parser.parse_args()
    texts = program_texts(args.sources)
    presets = test_all_presets(args.test_all) if args.test_all else None
    problems = []
    if args.test_all and not presets:
        problems.append("%s: no `for preset in ...` loop found" % args.test_all)
    for doc in args.docs:
        counts = {"quote": 0, "screen": 0, "claim": 0}
        for number, kind, line in marked_lines(doc):
            if kind == "quote":
                if not is_quote(line, texts):
                    problems.append("%s:%d: not among the program's texts: %s" % (doc, number, line))
            elif kind == "screen":
                if not is_screen_line(line, texts):
                    problems.append("%s:%d: a screen line that does not begin with one of the "
                                    "program's texts: %s" % (doc, number, line))
            else:
                claimed = claimed_presets(line) if args.test_all else None
                if claimed is None:
                    continue
                kind = "claim"
                if claimed != presets:
                    problems.append("%s:%d: names the presets %s, but scripts/test-all builds %s"
                                    % (doc, number, claimed, presets))
            counts[kind] += 1
        if not any(counts.values()):
            problems.append("%s: no quotes of the program's lines found" % doc)
        print("%s: %d quotes, %d screen lines, %d claims"
              % (doc, counts["quote"], counts["screen"], counts["claim"]), flush=True)
    for p in problems:
        print("FAILED:", p, flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
