"""The release report (NAME.release.txt beside the program): what was
shipped, signed by whom, the diagnostic build beside it, and what they
were built from. It names the release file by its name and digest, and no
path of the publisher's machine, so that it may be published.
"""

import datetime
import pathlib

import build_record
import pe_image

SUFFIX = ".release.txt"
# The line that names the release file.
RELEASE_FILE_LABEL = "release file"
# The statement beside it (build_record.statement()).
STATEMENT_SUFFIX = ".intoto.json"


def text(signed, unsigned, packages, done, release_file, diagnostic, record, digests):
    """The report of the signed program |signed| and its diagnostic build
    |diagnostic|, built as |unsigned| (both), with the packages of the
    folder |packages|, signed as |done| (signing.Signed) says, from
    |record|; |digests| {path: SHA-256} of the programs and the release
    file."""
    facts = done.verdict.facts
    file_version, product_version, texts = pe_image.version_block(pe_image.read(signed))
    rows = [("file", signed.name), ("size", "%d bytes" % signed.stat().st_size),
            ("SHA-256", digests[signed]), ("unsigned SHA-256", digests[unsigned[0]]),
            ("version", "%s (product %s)" % (file_version, product_version))]
    rows += [(key, texts[key]) for key in sorted(texts)] + [("", "")]
    rows += [("diagnostic build", "%s, %d bytes, SHA-256 %s" % (diagnostic.name, diagnostic.stat().st_size,
                                                                 digests[diagnostic])),
             ("unsigned SHA-256", digests[unsigned[1]]), ("", "")]
    sizes = {name: (pathlib.Path(packages) / name).stat().st_size for name in build_record.PACKAGES}
    rows += build_record.report_rows(record, sizes)
    rows += [("", ""), ("signed by", facts["signer"]), ("issued by", facts["issuer"]),
             ("certificate start", facts["certificate_starts"]), ("certificate end", facts["certificate_ends"]),
             ("digest", facts["digest"]), ("timestamp", facts["timestamp_time"]),
             ("timestamped by", facts["timestamp_authority"]), ("timestamp root", facts["timestamp_root"])]
    rows.append(("timestamp server", "%s, answered in %.2f s" % (done.server, done.seconds)))
    rows += [("", ""), ("made", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
             (RELEASE_FILE_LABEL, "%s, SHA-256 %s" % (pathlib.Path(release_file).name, digests[release_file])),
             ("statement", signed.stem + STATEMENT_SUFFIX)]
    # Every value starts in one column, a blank at least after the longest
    # label; a row without a label goes on the one above.
    width = max(len(label or "") for label, value in rows) + 2
    lines = ["Release of %s" % signed.name, ""]
    lines += [(label + ":").ljust(width) + str(value) if label else " " * width + value if label is None else ""
              for label, value in rows]
    return "\n".join(lines) + "\n"
