#!/usr/bin/env python3
"""Every quillmar.cfg keyword's name is spelled in one file of the program,
src/keyword_names.h: the table of keywords gives its rows those names, and
every message that names a keyword takes it from there. A name spelled
again in a string elsewhere is a second place to change when it changes,
and one that goes out of step unseen.

Usage: keyword_names.py SOURCE_DIR

Reads the names from the header, then every string literal of the program
(src/ outside the simulated PC, src/pc/, whose models keep their own words),
adjacent literals joined as the compiler joins them, and fails for each one
that holds a name as a word of its own. Comments may name keywords. Two
names are also words of the trade, and stand for themselves in a few
phrases that the check passes: a ROM code and its bytes, the ROM commands,
"ROM #" of the device messages; the MQTT broker and its password file.
Also fails where a row of the table in src/quillmar/keywords.cpp is not
named from the header, so that a keyword cannot bypass it.
"""

import os
import re
import sys

HOME = "src/keyword_names.h"
TABLE = "src/quillmar/keywords.cpp"
NOT_SCANNED = ("src/pc/",)
SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".inc")

# Where a name is a word of the trade, not the keyword.
TERMS = {
    "ROM": re.compile(r"(?<=\bMatch )ROM|(?<=\bSkip )ROM|(?<=\bRead )ROM|ROM(?= codes?\b| bytes?\b| pattern\b| #|\[)"),
    "MQTT": re.compile(r"MQTT(?= broker\b| password file\b)"),
}


def names_in_home(text):
    return re.findall(r'constexpr\s+char\s+k\w+\[\]\s*=\s*"([^"]+)"\s*;', text)


def literals(text):
    """The string literals of a C++ source, each run of adjacent ones joined,
    with the line where each run starts."""
    runs = []
    i, n, line = 0, len(text), 1
    joining = False  # only blanks and comments since the last literal
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i : i + 24])
        prefixed = re.match(r'(?:u8|u|U|L)?"', text[i : i + 3])
        word_before = i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")
        if raw and not word_before:
            close = ")" + raw.group(1) + '"'
            start = i + raw.end()
            end = text.find(close, start)
            end = n if end < 0 else end
            body, at = text[start:end], line
            line += text.count("\n", i, end)
            i = end + len(close)
        elif prefixed and not word_before:
            j = i + prefixed.end()
            parts = []
            while j < n and text[j] != '"' and text[j] != "\n":
                step = 2 if text[j] == "\\" else 1
                parts.append(text[j : j + step])
                j += step
            body, at = "".join(parts), line
            i = j + 1
        elif c == "'" and not word_before:
            # A character literal (a digit separator follows a digit).
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            joining = False
            continue
        else:
            i += 1
            joining = False
            continue
        if joining:
            runs[-1] = (runs[-1][0], runs[-1][1] + body)
        else:
            runs.append((at, body))
        joining = True
    return runs


def spelled(name, text):
    """Where `text` holds `name` as a word of its own and not as a term."""
    term = TERMS.get(name)
    terms = {m.start() for m in term.finditer(text)} if term else set()
    pattern = re.compile(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])")
    return [m.start() for m in pattern.finditer(text) if m.start() not in terms]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = sys.argv[1]
    with open(os.path.join(source, HOME), encoding="utf-8") as f:
        names = names_in_home(f.read())
    if len(names) < 6 or len(set(names)) != len(names):
        print(f"{HOME}: expected every keyword's name once, found {names}", file=sys.stderr)
        return 1

    faults = []
    with open(os.path.join(source, TABLE), encoding="utf-8") as f:
        table = f.read()
    rows = re.findall(r"^\s*\{\s*([^,{}]+?)\s*,\s*Match::", table, re.M)
    if len(rows) != len(names):
        faults.append(f"{TABLE}: {len(rows)} rows in the table, {len(names)} names in {HOME}")
    for row in rows:
        if not row.startswith("keyword::k"):
            faults.append(f"{TABLE}: a row is named {row}, not by its name in {HOME}")

    scanned = 0
    for folder, subfolders, files in os.walk(os.path.join(source, "src")):
        subfolders.sort()
        for file in sorted(files):
            path = os.path.join(folder, file)
            relative = os.path.relpath(path, source).replace(os.sep, "/")
            if relative == HOME or relative.startswith(NOT_SCANNED) or not file.endswith(SUFFIXES):
                continue
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                runs = literals(f.read())
            scanned += 1
            for line, text in runs:
                for name in names:
                    if spelled(name, text):
                        faults.append(f'{relative}:{line}: spells {name} in "{text}"; '
                                      f"take it from {HOME}")
    if scanned < 10:
        faults.append(f"only {scanned} files of the program found under {source}/src")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"{len(names)} keyword names, each spelled once ({HOME}), over {scanned} files")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
