#!/usr/bin/env python3
"""Holds the platform layer to the README's rooms (its "Rooms of the platform layer" table).

Two checks, each reported as file:line with what is wrong:
- every #include of a room's sources names its own room, a room its row allows, or a public
  header of one of those (a public header counts as the room that implements it, together with
  the rooms of the public headers it includes);
- every function a public header declares is defined in the room that the table gives the
  header, and in no other.

Exit status 0 when the code and the table agree, 1 when they do not, 2 for a table it cannot read.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PLATFORM = ROOT / "Updater" / "platform"
INCLUDE = PLATFORM / "include"
SRC = PLATFORM / "src"
README = ROOT / "README.md"

# Declared for the platform's start-up code to call and defined by each program.
DEFINED_BY_THE_PROGRAM = {"WinMain"}

IDENT = r"[A-Za-z_]\w*"
INCLUDE_LINE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"]+)[>"]', re.M)


class Table:
    def __init__(self, rooms, owner, uses):
        self.rooms = rooms  # room names, as folders of src/
        self.owner = owner  # public header ("ce/window.h") -> room
        self.uses = uses  # room -> rooms it may include besides itself


def unreadable(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def read_table():
    text = README.read_text(encoding="utf-8")
    m = re.search(r"^### Rooms of the platform layer$(.*?)(?=^#)", text, re.M | re.S)
    if not m:
        unreadable(f"{rel(README)}: no section 'Rooms of the platform layer'")
    start = text[: m.start(1)].count("\n") + 1
    rows = []
    for n, line in enumerate(m.group(1).split("\n")):
        if line.startswith("|"):
            rows.append((start + n, [c.strip() for c in line.strip().strip("|").split("|")]))
    if len(rows) < 3:
        unreadable(f"{rel(README)}:{start}: the rooms' table is missing")
    head = rows[0][1]
    try:
        col_room, col_headers, col_uses = (head.index(h) for h in
                                           ("Folder", "Public headers", "May include"))
    except ValueError:
        unreadable(f"{rel(README)}:{rows[0][0]}: the rooms' table wants the columns Folder, "
                   "Public headers and May include")
    rooms, owner, uses = [], {}, {}
    for line, cells in rows[2:]:
        if len(cells) != len(head):
            unreadable(f"{rel(README)}:{line}: a row of {len(cells)} cells in a table of "
                       f"{len(head)} columns")
        names = re.findall(r"`([^`]+)/`", cells[col_room])
        if len(names) != 1:
            unreadable(f"{rel(README)}:{line}: a row names one folder")
        room = names[0]
        rooms.append(room)
        for header in re.findall(r"`([^`]+\.h)`", cells[col_headers]):
            if header in owner:
                unreadable(f"{rel(README)}:{line}: {header} is given to {owner[header]}/ already")
            owner[header] = room
        uses[room] = set(re.findall(r"`([^`]+)/`", cells[col_uses]))
    for room, used in uses.items():
        for u in sorted(used - set(rooms)):
            unreadable(f"{rel(README)}: {room}/ may include {u}/, which the table does not list")
    return Table(rooms, owner, uses)


def blank(text):
    """The text with comments, string and character literals and preprocessor lines made
    blank, every line kept where it was."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 2 if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n" else 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or c == "'" and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            raw = c == '"' and re.search(r"R$", text[max(0, i - 3):i]) is not None
            if raw:
                m = re.match(r'"([^(]*)\(', text[i:])
                end = text.find(")" + m.group(1) + '"', i) if m else -1
                j = n if end < 0 else end + len(m.group(1)) + 2
            else:
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j += 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statements(code):
    """The statements and brace openings at namespace and class scope, as (kind, text, offset,
    scope): kind ';' for a statement, '{' for what a brace opens; scope is the innermost class
    name or None, anonymous True inside an unnamed namespace."""
    stack = []  # ('ns', anonymous) | ('class', name) | ('body', None)
    start = 0
    for m in re.finditer(r"[;{}]", code):
        text = code[start:m.start()]
        offset = start
        start = m.end()
        c = m.group()
        outer = all(k in ("ns", "class") for k, _ in stack)
        anonymous = any(k == "ns" and v for k, v in stack)
        scope = next((v for k, v in reversed(stack) if k == "class"), None)
        if c == "}":
            if stack:
                stack.pop()
            continue
        if c == ";":
            if outer:
                yield ";", text, offset, scope, anonymous
            continue
        head = text.strip()
        if not outer:
            stack.append(("body", None))
        elif re.match(r"^(inline\s+)?namespace\b", head) or re.match(r'^extern\s*"', head):
            stack.append(("ns", re.match(r"^(inline\s+)?namespace\s*$", head) is not None))
        elif (mc := re.search(r"\b(?:class|struct|union)\s+(?:\w+\s+)*?(" + IDENT + r")\s*"
                              r"(?:final\s*)?(?::[^()]*)?$", head)) and "(" not in head:
            stack.append(("class", mc.group(1)))
        elif (re.match(r"^(enum|typedef|using)\b", head) or "(" not in head or
              "=" in re.sub(r"operator\s*\S+?\s*\(", "(", head).split("(", 1)[0]):
            stack.append(("body", None))  # an enum, an initializer
        else:
            yield "{", text, offset, scope, anonymous
            stack.append(("body", None))


def callee(text):
    """The (qualified) name before the first parenthesis at top level, and the text before it."""
    m = re.search(r"(~?" + IDENT + r"(?:\s*::\s*~?" + IDENT + r")*|operator\s*\S+?)\s*\(", text)
    if not m:
        return None, ""
    return re.sub(r"\s+", "", m.group(1)), text[: m.start()]


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def declarations(path):
    """The functions a public header declares without defining them: (name, line), name
    qualified by its class for a member."""
    text = path.read_text(encoding="utf-8")
    code = blank(text)
    for kind, stmt, offset, scope, _ in statements(code):
        if kind != ";":
            continue
        lead = re.match(r"\s*(?:(?:public|protected|private)\s*:\s*)*", stmt).end()
        body = stmt[lead:].strip()
        if "(" not in body or re.match(r"^(using|typedef|friend|static_assert|template)\b",
                                       body):
            continue
        if "<" in body.split("(", 1)[0]:
            continue  # a member of a template type (std::function<void(int)> f), no function
        if "=" in body.split("(", 1)[0]:
            continue  # a variable with an initializer
        if re.search(r"=\s*(0|default|delete)\s*$", body):
            continue
        name, before = callee(body)
        if not name:
            continue
        # A macro at file scope (CE_DECLARE_HANDLE(HWND)) has no type before its name; a
        # constructor has none either but is named as its class.
        if not before.strip() and name.lstrip("~") != scope:
            continue
        qualified = f"{scope}::{name}" if scope else name
        yield qualified, line_of(text, offset + lead)


def definitions(room_dir, classes):
    """Functions defined at namespace scope, outside an unnamed namespace: name -> [(file,
    line)], a member under Class::Member, anything else under its own name."""
    found = {}
    for path in sorted(room_dir.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = path.read_text(encoding="utf-8")
        code = blank(text)
        for kind, stmt, offset, _, anonymous in statements(code):
            defaulted = kind == ";" and re.search(r"\)\s*=\s*default\s*$", stmt)
            if (kind != "{" and not defaulted) or anonymous or re.match(r"^\s*static\b", stmt):
                continue
            name, before = callee(stmt)
            if not name or not before.strip() and "::" not in name:
                continue
            parts = name.split("::")
            member = len(parts) > 1 and parts[-2] in classes
            key = "::".join(parts[-2:]) if member else parts[-1]
            where = (path, line_of(text, offset + len(stmt) - len(stmt.lstrip())))
            found.setdefault(key, []).append(where)
    return found


def rel(path):
    return path.relative_to(ROOT)


def main():
    table = read_table()
    problems = []

    folders = sorted(p.name for p in SRC.iterdir() if p.is_dir())
    for f in folders:
        if f not in table.rooms:
            problems.append(f"{rel(SRC / f)}: a folder the README's rooms' table does not list")
    for r in table.rooms:
        if r not in folders:
            problems.append(f"{rel(README)}: the rooms' table lists {r}/, which is no folder of "
                            f"{rel(SRC)}")

    headers = sorted(p.relative_to(INCLUDE).as_posix() for p in INCLUDE.rglob("*.h"))
    for h in table.owner:
        if h not in headers:
            problems.append(f"{rel(README)}: the rooms' table names {h}, which is no header of "
                            f"{rel(INCLUDE)}")

    # The rooms a public header brings: its own and those of the public headers it includes.
    includes = {h: [(m.group(1), line_of((INCLUDE / h).read_text(encoding="utf-8"), m.start()))
                    for m in INCLUDE_LINE.finditer((INCLUDE / h).read_text(encoding="utf-8"))
                    if m.group(1) in headers] for h in headers}
    brings = {}

    def rooms_of(h, seen=()):
        if h not in brings:
            got = {table.owner[h]} if h in table.owner else set()
            for inc, _ in includes[h]:
                if inc not in seen:
                    got |= rooms_of(inc, seen + (h,))
            brings[h] = got
        return brings[h]

    def check_include(path, line, room, target):
        if target in headers:
            needed = rooms_of(target)
        elif target.split("/")[0] in table.rooms and (SRC / target).is_file():
            needed = {target.split("/")[0]}
        else:
            return  # the host's and the libraries' headers
        allowed = table.uses.get(room, set()) | {room}
        for r in sorted(needed - allowed):
            problems.append(f"{rel(path)}:{line}: {room}/ includes {target}, which is {r}/'s; "
                            f"its row of the README's rooms' table allows "
                            f"{', '.join(f'{u}/' for u in sorted(allowed))}")

    for h in headers:
        if h in table.owner:
            for inc, line in includes[h]:
                check_include(INCLUDE / h, line, table.owner[h], inc)

    for room in table.rooms:
        for path in sorted((SRC / room).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            text = path.read_text(encoding="utf-8")
            for m in INCLUDE_LINE.finditer(text):
                check_include(path, line_of(text, m.start()), room, m.group(1))

    classes = set()
    for path in list(INCLUDE.rglob("*.h")) + list(SRC.rglob("*")):
        if path.suffix in (".cpp", ".h"):
            classes |= set(re.findall(r"\b(?:class|struct|union)\s+(" + IDENT + r")",
                                      blank(path.read_text(encoding="utf-8"))))
    defined = {room: definitions(SRC / room, classes) for room in table.rooms}
    for h in headers:
        decls = list(declarations(INCLUDE / h))
        if not decls:
            continue
        room = table.owner.get(h)
        if room is None:
            problems.append(f"{rel(INCLUDE / h)}:{decls[0][1]}: declares {decls[0][0]} but no "
                            f"row of the README's rooms' table names the header")
            continue
        for name, line in decls:
            if name in DEFINED_BY_THE_PROGRAM:
                continue
            where = {r: defined[r][name] for r in table.rooms if name in defined[r]}
            elsewhere = "; ".join(f"{rel(p)}:{n}" for r, ws in where.items() if r != room
                                  for p, n in ws)
            if room not in where:
                problems.append(f"{rel(INCLUDE / h)}:{line}: {name} is declared for {room}/ "
                                f"but " + (f"defined at {elsewhere}" if elsewhere
                                           else "defined in no room"))
            elif elsewhere:
                problems.append(f"{rel(INCLUDE / h)}:{line}: {name} is {room}/'s but also "
                                f"defined at {elsewhere}")

    for p in problems:
        print(p)
    if problems:
        print(f"rooms: {len(problems)} disagreement(s) between the code and the README's "
              f"rooms' table")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
