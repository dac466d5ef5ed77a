#!/usr/bin/env python3
"""Sets the call cases' lines from our layer beside those from Win32 and fails on any difference
that the table below does not explain.   usage: compare.py <ours.txt> <win32.txt>"""
import re
import sys

# Each accepted difference: a pattern of the case's key, what our answer must then be (a pattern
# of our row, or None where we must give no row at all), and why the device differs from the
# desktop Windows that answered. A listed case whose own answer is not the one given here is
# unexplained too, so that the table cannot hide a change of ours. Nothing else may differ.
ACCEPTED = [
    (r"^list (order|star|pattern|no match|empty folder) dot-entry \.\.?$", None,
     "CE lists neither . nor .. in a folder"),
    (r"^list empty folder$", r"^first=invalid error=2$",
     "an empty folder has no entry on CE: FindFirstFileW fails with 2 (desktop reports . and ..)"),
    (r"^list empty folder end$", None,
     "an empty folder has no entry on CE: FindFirstFileW fails with 2 (desktop reports . and ..)"),
    (r"^mkdir trailing dot as written$", r"^result=16 ",
     "CE keeps a name's trailing dots and spaces as written; desktop Windows drops them"),
    (r"^(mkdir trailing dot trimmed|attr trailing space)$", r"^result=4294967295 error=2$",
     "CE keeps a name's trailing dots and spaces as written; desktop Windows drops them"),
    (r"^bad name 3A find$", r"^result=0 error=2$",
     "a CE name cannot hold ':' (no drive letters, no streams): a search pattern holding one "
     "finds nothing (2); the Win32 that answers takes it as a stream of the name before it"),
    (r"^bad (name|folder) 3A ", r"error=123$",
     "a CE name cannot hold ':' (no drive letters, no streams): 123 as for < > \" |; the Win32 "
     "that answers takes it as a stream of the name before it, or a folder as missing (3)"),
    (r"^copy onto hidden$", r"^result=0 error=5$",
     "CopyFileW onto a hidden file fails with 5 as documented; the Win32 that answers here "
     "overwrites it"),
]


def explained(key, ours):
    """The reason that covers this difference, or None."""
    for pattern, answer, reason in ACCEPTED:
        if not re.search(pattern, key):
            continue
        if answer is None:
            return reason if ours is None else None
        return reason if ours is not None and re.search(answer, ours) else None
    return None


def read(path):
    rows = {}
    order = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if not line:
                continue
            key, _, value = line.partition(" | ")
            if key in rows:  # the same case with other flags
                n = 2
                while f"{key} ({n})" in rows:
                    n += 1
                key = f"{key} ({n})"
            rows[key] = value
            order.append(key)
    return rows, order


def main():
    ours, order = read(sys.argv[1])
    theirs, their_order = read(sys.argv[2])
    keys = order + [k for k in their_order if k not in ours]
    agreeing = accepted = 0
    unexplained = []
    used = set()
    for key in keys:
        a, b = ours.get(key), theirs.get(key)
        if a == b:
            agreeing += 1
            continue
        reason = explained(key, a)
        if reason:
            accepted += 1
            used.add(reason)
            continue
        unexplained.append((key, a, b))
    for key, a, b in unexplained[:40]:
        print(f"differs: {key}\n   ours:  {a}\n   win32: {b}")
    print(f"oracle: {len(keys)} cases compared, {agreeing} agree, {accepted} listed as CE "
          f"differences, {len(unexplained)} unexplained")
    for reason in sorted(used):
        print(f"  CE difference: {reason}")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
