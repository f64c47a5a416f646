#!/usr/bin/env python3
"""Checks the project's pages: every relative link leads to a file or folder
of the tree, every anchor (#...) to a heading of the page it names, and
every path named in a layout table (a table whose first column is headed
"path") is in the tree; a path may be a pattern (launcher/*_test.cc).

    check_docs.py SOURCE_DIR
    check_docs.py --expect-problems FIXTURE_DIR EXPECTED_FILE

The second form checks the checker: on FIXTURE_DIR it must find exactly the
problems listed, one a line, in EXPECTED_FILE.
"""

import pathlib
import re
import sys

from findings import Findings

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
TABLE_ROW = re.compile(r"^\s*\|(.*)\|\s*$")
CODE_SPAN = re.compile(r"`([^`]+)`")
# The fixture of the checker's own test has faults on purpose.
SKIPPED_FOLDERS = {".git", "build", "fixtures"}


def pages(root):
    """Every Markdown page of the tree, the build's folders aside."""
    return sorted(page for page in root.rglob("*.md")
                  if not SKIPPED_FOLDERS & set(page.relative_to(root).parts[:-1]))


def prose_lines(text):
    """The lines of a page outside fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """The anchor a heading gets, as GitHub makes it."""
    text = CODE_SPAN.sub(r"\1", heading).strip().lower()
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    """The anchors of the headings of |page|; a repeated one gets -1, -2..."""
    found, seen = set(), {}
    for _, line in prose_lines(page.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if not match:
            continue
        name = slug(match.group(2))
        if name in seen:
            seen[name] += 1
            name = "%s-%d" % (name, seen[name])
        else:
            seen[name] = 0
        found.add(name)
    return found


def link_problems(root, page, number, target):
    where = "%s:%d" % (page.relative_to(root).as_posix(), number)
    if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
        return []
    path, _, anchor = target.partition("#")
    destination = (page.parent / path).resolve() if path else page
    if path and not destination.exists():
        return ["%s: link to %s, which is not in the tree" % (where, target)]
    if not destination.is_relative_to(root):
        return ["%s: link to %s, outside the tree" % (where, target)]
    if anchor and (destination.suffix != ".md" or anchor not in anchors(destination)):
        return ["%s: link to %s, whose page has no heading for #%s" % (where, target, anchor)]
    return []


def layout_problems(root, page, rows):
    """|rows|: the (line number, cells) of one table, its header first."""
    if not rows or rows[0][1][0].strip().lower() != "path":
        return []
    found = []
    for number, cells in rows[2:]:
        for named in CODE_SPAN.findall(cells[0]):
            if not any(root.glob(named.rstrip("/"))):
                found.append("%s:%d: the layout names %s, which is not in the tree"
                             % (page.relative_to(root).as_posix(), number, named))
    return found


def problems(root):
    root = root.resolve()
    found = []
    for page in pages(root):
        table = []
        for number, line in list(prose_lines(page.read_text(encoding="utf-8"))) + [(0, "")]:
            row = TABLE_ROW.match(line)
            if row:
                table.append((number, row.group(1).split("|")))
                continue
            found += layout_problems(root, page, table)
            table = []
            for target in LINK.findall(line):
                found += link_problems(root, page, number, target)
    return found


def main():
    findings = Findings()
    if len(sys.argv) == 4 and sys.argv[1] == "--expect-problems":
        found = problems(pathlib.Path(sys.argv[2]))
        expected = pathlib.Path(sys.argv[3]).read_text(encoding="utf-8").splitlines()
        findings.expect(sorted(found) == sorted(expected),
                        "on the fixture, found:\n  %s\nexpected:\n  %s" % ("\n  ".join(found), "\n  ".join(expected)))
        return findings.report("the checker finds exactly the fixture's %d problems" % len(expected))
    if len(sys.argv) != 2:
        print("usage: check_docs.py SOURCE_DIR | --expect-problems FIXTURE_DIR EXPECTED_FILE")
        return 2
    root = pathlib.Path(sys.argv[1])
    for problem in problems(root):
        findings.add(problem)
    return findings.report("every link and anchor of the %d pages leads somewhere, every layout path is in the tree"
                           % len(pages(root.resolve())))


if __name__ == "__main__":
    sys.exit(main())
