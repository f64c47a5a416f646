#!/usr/bin/python3
"""The support page's tables of the diagnostic build's report and the
program's texts are the same: every text the launcher can trace has one row
in the table of messages, with a cause and what to do, and every line the
report can start with (the kFact texts) one in the table of the report's
lines, with what it tells; and every row is such a text.

    check_support_page.py SOURCE_DIR

The program's texts are read from its sources: the trace and fact texts
of launcher/literals.h and the start-failure messages of
launcher/start_failure.cc (in the ANSI code page there; the page shows them
as a reader's screen does). Blanks at either end, which a page cannot
show, are not compared.
"""

import pathlib
import re
import sys

from findings import Findings

PAGE = "docs/support.md"
TABLE_HEADER = "| message | cause | what to do |"
FACTS_HEADER = "| line | what it tells |"
# A C string literal, and a run of them that the compiler joins.
LITERAL = r'"(?:[^"\\]|\\.)*"'
TRACE_TEXT = re.compile(r"constexpr char (kTrace\w+)\[\] =\s*((?:%s\s*)+);" % LITERAL)
FACT_TEXT = re.compile(r"constexpr char (kFact\w+)\[\] =\s*((?:%s\s*)+);" % LITERAL)
START_FAILURE = re.compile(r"\{(\d+),\s*((?:%s\s*)+)\}" % LITERAL)


def c_text(literals):
    """The text of adjacent C string literals, decoded as the launcher's
    sources hold them (\\xNN: a byte of Windows-1252)."""
    joined = b"".join(re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                             part[1:-1].encode()).replace(b'\\"', b'"').replace(b"\\\\", b"\\")
                      for part in re.findall(LITERAL, literals))
    return joined.decode("cp1252")


def normalized(text):
    return " ".join(text.split())


def program_messages(source):
    """{message: where it comes from} of every text the launcher traces."""
    messages = {}
    literals = (source / "launcher/literals.h").read_text(encoding="utf-8")
    for name, text in TRACE_TEXT.findall(literals):
        messages[normalized(c_text(text))] = name
    failures = (source / "launcher/start_failure.cc").read_text(encoding="utf-8")
    for code, text in START_FAILURE.findall(failures):
        messages[normalized(c_text(text))] = "start failure %s" % code
    return messages


def report_facts(source):
    """{line start: name} of every kFact text of the report."""
    literals = (source / "launcher/literals.h").read_text(encoding="utf-8")
    return {normalized(c_text(text)): name for name, text in FACT_TEXT.findall(literals)}


def page_rows(page, header):
    """[(first cell, other cells...)] of the page's table under |header|."""
    lines = page.splitlines()
    if header not in lines:
        return None
    rows = []
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split(" | ")]
        message = cells[0][1:-1] if cells[0].startswith("`") and cells[0].endswith("`") else cells[0]
        rows.append((normalized(message), *cells[1:]))
    return rows


def check_table(findings, page, header, texts, what, cells):
    """One row of the table under |header| for each of |texts| ({text:
    where it comes from}), with |cells| cells, none empty, and no row for
    anything else, which the page calls |what|."""
    rows = page_rows(page, header)
    if rows is None:
        findings.add("%s has no table headed %r" % (PAGE, header))
        return
    on_page = [row[0] for row in rows]
    for text, where in sorted(texts.items(), key=lambda item: item[1]):
        findings.expect(on_page.count(text) == 1, "%s: %s has %d rows for %r, not 1" % (
            PAGE, where, on_page.count(text), text))
    for row in rows:
        findings.expect(row[0] in texts, "%s: a row for %r, which is no %s" % (PAGE, row[0], what))
        findings.expect(len(row) == cells and all(row[1:]), "%s: the row for %r lacks a cell (%s)" % (
            PAGE, row[0], header))


def main():
    if len(sys.argv) != 2:
        print("usage: check_support_page.py SOURCE_DIR", file=sys.stderr)
        return 2
    source = pathlib.Path(sys.argv[1])
    findings = Findings()
    messages = program_messages(source)
    findings.expect(any(where.startswith("kTrace") for where in messages.values()) and
                    any(where.startswith("start failure") for where in messages.values()),
                    "read no trace texts or no start-failure messages from the sources: %r" % messages)
    facts = report_facts(source)
    findings.expect(facts, "read no report lines (kFact texts) from the sources")
    page = (source / PAGE).read_text(encoding="utf-8")
    check_table(findings, page, TABLE_HEADER, messages, "text the launcher traces", 3)
    check_table(findings, page, FACTS_HEADER, facts, "line the report starts with", 2)
    return findings.report("%s: a row for each of the launcher's %d messages and %d report lines" % (
        PAGE, len(messages), len(facts)))


if __name__ == "__main__":
    sys.exit(main())
