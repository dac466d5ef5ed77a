#!/usr/bin/env python3
"""Sets the call cases' lines from our layer beside those from Win32 and fails on any difference
that the table below does not explain.   usage: compare.py <ours.txt> <win32.txt>"""
import re
import sys

# Each accepted difference: a pattern of the case's key, and why the device differs from the
# desktop Windows that answered. Nothing else may differ.
ACCEPTED = [
    (r"^list (order|star|pattern|no match|empty folder) dot-entry \.\.?$",
     "CE lists neither . nor .. in a folder"),
    (r"^list empty folder( end)?$",
     "an empty folder has no entry on CE: FindFirstFileW fails with 2 (desktop reports . and ..)"),
    (r"^(mkdir trailing dot (as written|trimmed)|attr trailing space)$",
     "CE keeps a name's trailing dots and spaces as written; desktop Windows drops them"),
    (r"^bad (name|folder) 3A ",
     "a CE name cannot hold ':' (no drive letters, no streams): 123 as for < > \" |; the Win32 "
     "that answers takes it as a stream of the name before it, or a folder as missing (3)"),
    (r"^copy onto hidden$",
     "CopyFileW onto a hidden file fails with 5 as documented; the Win32 that answers here "
     "overwrites it"),
]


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
        reason = next((r for p, r in ACCEPTED if re.search(p, key)), None)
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
