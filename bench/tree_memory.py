#!/usr/bin/env python3
"""The proportional memory of a tree of processes, without the machine's
other copies of the same programs.

The proportional set size (PSS) splits each shared page among all the
processes of the machine that map it, so it shrinks while other programs map
the same libraries: on a shared machine, other copies of WebKit run beside
the one measured. Counted here, from the page frames the processes map
(/proc/PID/pagemap) and how many mappings each frame has (/proc/kpagecount):

- "without": the PSS the given processes would have if the machine's other
  copies of the same programs (processes outside the list that map one of
  the list's executables, or libwebkit2gtk or libjavascriptcoregtk) were not
  running: each page split only among the mappings that remain;
- "alone": the distinct pages of the given processes, each counted whole: as
  if they were the only users of every page, libraries and fonts included
  (an upper bound).

    python3 bench/tree_memory.py PID...     (root: frame numbers are hidden otherwise)

Prints "WITHOUT_KIB ALONE_KIB", or "unavailable" when the frame numbers or
their counts cannot be read. Swapped-out pages are left out.
"""
import os
import re
import struct
import sys
from collections import Counter

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1
MAPPING = re.compile(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$")
WEBKIT = ("libwebkit2gtk", "libjavascriptcoregtk")


def mappings(pid, with_rss_only):
    """(start, end, path) of each mapping of `pid`; with resident pages only when asked."""
    found = []
    current = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            match = MAPPING.match(line)
            if match:
                current = (int(match[1], 16), int(match[2], 16), match[3])
                if not with_rss_only:
                    found.append(current)
            elif with_rss_only and current and line.startswith("Rss:") and int(line.split()[1]) > 0:
                found.append(current)
    return found


BLOCK = 1 << 20  # bytes of page map read at once
STRETCH = 4096  # bytes of page map skipped at once when nothing in it is mapped
NOTHING = bytes(BLOCK)


def frames(pid, ranges):
    """The frame numbers of the resident pages of `pid` in `ranges`, one per mapped page."""
    result = []
    with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for start, end, _ in ranges:
            pagemap.seek(start // PAGE * 8)
            left = (end - start) // PAGE * 8
            while left > 0:
                block = pagemap.read(min(left, BLOCK))
                if not block:
                    break
                left -= len(block)
                if block == NOTHING[: len(block)]:
                    continue  # WebKit reserves gigabytes it never touches
                for at in range(0, len(block), STRETCH):
                    stretch = block[at : at + STRETCH]
                    if stretch == NOTHING[: len(stretch)]:
                        continue
                    for (entry,) in struct.iter_unpack("Q", stretch):
                        if entry & PRESENT:
                            result.append(entry & PFN_MASK)
    return result


def other_copies(ours, markers):
    """The processes outside `ours` that map one of `markers` (paths or library names)."""
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in ours:
            continue
        try:
            with open(f"/proc/{name}/maps") as maps:
                text = maps.read()
        except OSError:
            continue
        if any(marker in text for marker in markers):
            yield int(name)


def main():
    ours = {int(pid) for pid in sys.argv[1:]}
    own = Counter()  # frame -> mappings of it in the tree
    paths = set()
    markers = set(WEBKIT)
    for pid in ours:
        try:
            markers.add(os.path.realpath(f"/proc/{pid}/exe"))
            ranges = mappings(pid, with_rss_only=True)
            own.update(frames(pid, ranges))
            paths.update(path for _, _, path in ranges if path.startswith("/") and not path.endswith("(deleted)"))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue  # ended meanwhile, or not ours to read
    if set(own) <= {0}:  # none read, or frame numbers hidden (zero)
        print("unavailable")
        return
    # The other copies' mappings of the same files: only those can share pages with the tree.
    theirs = Counter()
    for pid in other_copies(ours, markers):
        try:
            shared = [m for m in mappings(pid, with_rss_only=False) if m[2] in paths]
            theirs.update(frame for frame in frames(pid, shared) if frame in own)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    try:
        counts = open("/proc/kpagecount", "rb")
    except OSError:
        print("unavailable")
        return
    without = 0.0
    with counts:
        for frame, mapped_here in own.items():
            counts.seek(frame * 8)
            (mapcount,) = struct.unpack("Q", counts.read(8))
            remaining = max(mapcount - theirs[frame], mapped_here)
            without += mapped_here / remaining
    print(f"{round(without * PAGE / 1024)} {len(own) * PAGE // 1024}")


if __name__ == "__main__":
    main()
