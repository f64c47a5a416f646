"""What a title's program records of its own build, and the statement a
release publishes beside it: release.py writes both, verify.py reads the
record and writes its rebuild's, check_image.py finds it in a build.

The record is a resource of the program (type BUILD, name RECORD), so the
publisher's signature covers it: the sources' commit, and any change to the
files the build reads that was not committed; the toolchain, as Debian's
packages and the tools themselves name their versions; the [title] texts
the build was given; and the SHA-256 of each package and of the icon. It
holds nothing that differs between two builds of the same inputs (no time,
no machine's path, no user), so the builds stay byte for byte the same, and
verify.py can rebuild the program from what it carries.
"""

import dataclasses
import datetime
import hashlib
import json
import pathlib
import re
import struct
import urllib.parse

import pe_image
import pefile
import processes

# The record's resource, as the resource script names it.
RESOURCE_TYPE = "BUILD"
RESOURCE_NAME = "RECORD"
FORMAT = "launcher build record 3"
# The files a title's build reads, as git pathspecs from the sources' top:
# the build's own files, the launcher's code (its tests excepted), and the
# release's tools, which give the build its options and its record.
BUILD_INPUTS = ("CMakeLists.txt", "CMakePresets.json", "cmake", "launcher", "publishing",
                ":(exclude)launcher/*_test.cc", ":(exclude)launcher/*_fuzzer.cc", ":(exclude)publishing/*_test.py")
# What builds a title's program: Debian's packages, those named here and
# every other that owns a file the build reads (its compiler's programs,
# headers and libraries, asked of the compiler, then of dpkg), and the
# tools, which name their own version (one tool's package may be built by
# hand).
COMPILER = "i686-w64-mingw32-g++-win32"
TOOLCHAIN_PACKAGES = ("g++-mingw-w64-i686-win32", "gcc-mingw-w64-i686-win32", "binutils-mingw-w64-i686",
                      "mingw-w64-i686-dev", "mingw-w64-common", "cmake", "ninja-build")
TOOLCHAIN_TOOLS = (COMPILER, "i686-w64-mingw32-ld", "i686-w64-mingw32-windres", "cmake", "ninja")
NOT_FOUND = "not found"
# The toolchain's files the build read that no package owns.
UNOWNED = "files without a package"
# A commit's full name: SHA-1, or SHA-256 in a repository that uses it.
COMMIT = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")
# The files a record names by their SHA-256, and where a rebuild takes them.
PACKAGES = ("S1.PKG", "S2.PKG")
ICON = "icon"
# The statement beside a release: in-toto, with an SLSA provenance.
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PROVENANCE_TYPE = "https://slsa.dev/provenance/v1"
BUILD_TYPE = "urn:launcher:title-build:v1"
BUILDER = "urn:launcher:publishing/release.py"


class RecordError(Exception):
    """Why a record cannot be read."""


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def refused_clone(sources, said):
    """Where git refused the clone at |sources| as another user's (|said|,
    git's words), that in a sentence with the way out; else None."""
    if "dubious ownership" not in said:
        return None
    return ("git refuses the clone at %s, which another user owns (git: %s): mark it safe (git config --global "
            "--add safe.directory '%s'; where HOME is not set, as in CI: export GIT_CONFIG_COUNT=1 "
            "GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='%s'), or use a clone of your own" % (
                sources, " ".join(said.split()), sources, sources))


# Where a path starts in each kind of entry of `git status --porcelain=v2`:
# after how many fields (changed, renamed or copied, unmerged, untracked).
PATH_AFTER = {"1": 8, "2": 9, "u": 10, "?": 1}
# Asks, in one child, git for the sources' commit and their changes (the
# sources' folder is $0, the build's files "$@"; what git says of a clone
# it refuses goes to the child's stderr), then, after the marker, the
# compiler for the files a build reads (its programs, the Windows headers
# and libraries), each as "read NORMALISED RESOLVED": its path without "."
# and "..", as dpkg records paths, and with its links followed too; dpkg
# for the packages that own them ("owned PACKAGES: PATH" each); Debian's
# package database for those and TOOLCHAIN_PACKAGES (a line "package NAME
# VERSION ARCHITECTURE STATUS" each), the release of Debian
# ("distribution CODENAME"), and each tool ("tool NAME FIRST-LINE").
TOOLCHAIN_MARKER = "\n--- the toolchain ---\n"
FACTS_QUERY = """\
git --no-optional-locks -C "$0" status --porcelain=v2 -z --branch --untracked-files=all -- "$@"
printf '%s'
read_by_the_build() {
  command -v %s %s | xargs -r readlink -f
  for program in cc1plus collect2 as ld; do %s -print-prog-name=$program; done
  for file in libkernel32.a libmsvcrt.a libstdc++.a crt2.o; do %s -print-file-name=$file; done
  %s -print-libgcc-file-name
  for header in windows.h shellapi.h; do readlink -f "$(dirname "$(%s -print-file-name=libkernel32.a)")/../include/$header"; done
}
read=$(read_by_the_build 2>/dev/null | while IFS= read -r path; do
  [ -e "$path" ] && printf '%%s\t%%s\n' "$(realpath -m -s -- "$path")" "$(readlink -f -- "$path")"
done)
owned=$(printf '%%s\n' "$read" | tr '\t' '\n' | sed '/^$/d' | sort -u | xargs -r -d '\n' dpkg -S 2>/dev/null | grep -v '^diversion ')
printf '%%s\n' "$read" | sed -n '/./s/^/read\t/p'
printf '%%s\n' "$owned" | sed -n '/./s/^/owned\t/p'
owners=$(printf '%%s\n' "$owned" | sed 's/: .*//' | tr ',' '\n' | sed 's/ //g; s/:.*//')
dpkg-query -W -f 'package\t${Package}\t${Version}\t${Architecture}\t${db:Status-Abbrev}\n' %s $owners 2>/dev/null
(. /etc/os-release 2>/dev/null; printf 'distribution\t%%s\n' "${VERSION_CODENAME:-${ID:-unknown}}")
for tool in %s; do
  printf 'tool\t%%s\t%%s\n' "$tool" "$("$tool" --version 2>/dev/null | head -n 1)"
done
exit 0
""" % (TOOLCHAIN_MARKER.replace("\n", "\\n"), COMPILER, " ".join(TOOLCHAIN_TOOLS[1:]), COMPILER, COMPILER, COMPILER,
       COMPILER, " ".join(TOOLCHAIN_PACKAGES), " ".join(TOOLCHAIN_TOOLS))


def facts(sources):
    """What a record says of the clone at |sources| and of this machine,
    asked of one child: {"commit": the commit, or None where it is no git
    clone with a commit; "uncommitted": the files the build reads that
    differ from it; "git": what git said where it refused the clone;
    "toolchain": {"packages": {package: version}, "architectures":
    {package: architecture}, "distribution": Debian's release, "tools":
    {tool: what --version says first}}, NOT_FOUND for what this machine
    lacks}."""
    _, out, said = processes.run(["sh", "-c", FACTS_QUERY, str(sources)] + list(BUILD_INPUTS))
    status, _, listed = out.rpartition(TOOLCHAIN_MARKER)
    # Changed, staged, new and removed files alike; ignored ones are none of
    # the build's.
    commit, names = None, []
    entries = iter(status.split("\0"))
    for entry in entries:
        if entry.startswith("# branch.oid "):
            commit = entry.split()[-1] if entry.split()[-1] != "(initial)" else None
        elif entry[:1] in PATH_AFTER:
            names.append(entry.split(" ", PATH_AFTER[entry[0]])[-1])
            if entry[0] == "2":
                # A rename names its origin next.
                names.append(next(entries, ""))
    toolchain = {"packages": dict.fromkeys(TOOLCHAIN_PACKAGES, NOT_FOUND), "architectures": {},
                 "distribution": NOT_FOUND, "tools": dict.fromkeys(TOOLCHAIN_TOOLS, NOT_FOUND)}
    read, owned = [], set()
    for line in listed.splitlines():
        fields = line.split("\t")
        if fields[0] == "read" and len(fields) == 3:
            read.append(fields[1:])
        elif fields[0] == "owned" and ": " in line:
            owned.add(line.split(": ", 1)[1])
        elif fields[0] == "package" and len(fields) == 5 and fields[4].startswith("ii"):
            toolchain["packages"][fields[1]] = fields[2]
            toolchain["architectures"][fields[1]] = fields[3]
        elif fields[0] == "distribution" and len(fields) == 2:
            toolchain["distribution"] = fields[1]
        elif fields[0] == "tool" and len(fields) == 3 and fields[1] in toolchain["tools"] and fields[2].strip():
            toolchain["tools"][fields[1]] = fields[2].strip()
    # A file the build read that no package owns (a tool built by hand)
    # shapes the program all the same: named, never left out unsaid.
    toolchain[UNOWNED] = sorted({normalised for normalised, resolved in read
                                 if normalised not in owned and resolved not in owned})
    return {"commit": commit, "uncommitted": sorted(name for name in names if name) if commit else [],
            "git": " ".join(said.split()) if commit is None else "", "toolchain": toolchain}


@dataclasses.dataclass(frozen=True)
class Inputs:
    """What a build's record is found from: the sources' and the machine's
    |facts| (facts()), the [title] |texts|, the |packages| folder, the
    |icon| file, and the sources' |repository| where the release file names
    it."""
    facts: dict
    texts: dict
    packages: str
    icon: str
    repository: str = None


def files_of(inputs):
    """{name: SHA-256} of the packages and the icon of |inputs|."""
    files = {name: sha256(pathlib.Path(inputs.packages) / name) for name in PACKAGES}
    files[ICON] = sha256(inputs.icon)
    return files


def title_problem(title):
    """Why the record's [title] texts cannot give a build: one a build
    needs missing, one it does not know, one that is no text; or None."""
    import title_build
    texts = {name: setting for name, setting in title_build.SETTINGS.items() if not setting.path}
    missing = [name for name, setting in texts.items() if setting.required and name not in title]
    unknown = [name for name in title if name not in texts]
    wrong = [name for name, value in title.items() if not isinstance(value, str)]
    if missing or unknown or wrong:
        return "its build record's title %s" % "; ".join(what for what in (
            missing and "lacks %s" % ", ".join(missing), unknown and "names %s, which no build takes" % ", ".join(
                unknown), wrong and "holds %s as other than text" % ", ".join(wrong)) if what)
    return None


def commit_problem(commit):
    # The commit goes to git as an argument: an object name, never an option.
    if commit is not None and not COMMIT.fullmatch(commit):
        return "its build record names %r as its commit, which is no commit's name" % commit
    return None


def commit_rows(record, sizes):
    rows = [("commit", record["commit"] or "none: the sources were no git clone")]
    if record["uncommitted"]:
        rows.append(("not committed", "%s: this release cannot be verified" % ", ".join(record["uncommitted"])))
    elif record["commit"] is None:
        rows.append(("", "this release cannot be verified"))
    return rows


def toolchain_rows(record, sizes):
    # One line each, below one label.
    toolchain = record["toolchain"]
    lines = ["Debian %s" % toolchain["distribution"]]
    lines += ["%s %s (%s)" % (name, version, toolchain["architectures"].get(name, "not installed"))
              for name, version in sorted(toolchain["packages"].items())]
    lines += ["%s: %s" % item for item in sorted(toolchain["tools"].items())]
    lines += ["%s, which no package owns" % path for path in toolchain.get(UNOWNED, [])]
    return [("toolchain" if number == 0 else None, line) for number, line in enumerate(lines)]


def files_rows(record, sizes):
    rows = [(name, "%d bytes, SHA-256 %s" % (sizes[name], record["files"][name])) for name in PACKAGES]
    return rows + [("icon", "SHA-256 %s" % record["files"][ICON]), ("", "")]


def commit_dependencies(record):
    sources = {"name": "sources", "digest": {"gitCommit": record["commit"] or "none"}}
    if record["repository"]:
        sources["uri"] = "git+%s" % record["repository"]
    return [sources]


def files_dependencies(record):
    return [{"name": name, "digest": {"sha256": digest}} for name, digest in sorted(record["files"].items())]


def toolchain_dependencies(record):
    # Package URLs: the version percent-encoded (an epoch's ":", a "+"), the
    # architecture and Debian's release as qualifiers.
    toolchain = record["toolchain"]
    return [{"uri": "pkg:deb/debian/%s@%s?arch=%s&distro=%s" % (
                name, urllib.parse.quote(version, safe=""), toolchain["architectures"].get(name, "unknown"),
                toolchain["distribution"]), "name": name}
            for name, version in sorted(toolchain["packages"].items()) if version != NOT_FOUND]


@dataclasses.dataclass(frozen=True)
class Field:
    """A field of the record: its |name|; how it is |found| for a build
    (of Inputs); the JSON |kind| it must be and what else it must hold
    (|problem|, a sentence, or None); its release report's |rows| (label,
    value); and what the statement gives of it: |dependencies| (resolved
    dependencies) and |parameters| ({"external" or "internal": {key:
    value}}, the build's parameters)."""
    name: str
    found: object
    kind: object
    problem: object = None
    rows: object = None
    dependencies: object = None
    parameters: object = None


FIELDS = (
    Field("format", lambda inputs: FORMAT, str,
          problem=lambda value: None if value == FORMAT else "its build record is not one this tool reads (%s): "
          "verify it with the clone at the commit that made it" % value),
    Field("files", files_of, dict, rows=files_rows, dependencies=files_dependencies),
    Field("commit", lambda inputs: inputs.facts["commit"], (str, type(None)), problem=commit_problem,
          rows=commit_rows, dependencies=commit_dependencies),
    Field("uncommitted", lambda inputs: list(inputs.facts["uncommitted"]), list,
          parameters=lambda record: {"internal": {"uncommitted": record["uncommitted"]}}),
    Field("toolchain", lambda inputs: inputs.facts["toolchain"], dict, rows=toolchain_rows,
          dependencies=toolchain_dependencies,
          parameters=lambda record: {"internal": {"tools": record["toolchain"]["tools"]}}),
    Field("title", lambda inputs: dict(inputs.texts), dict, problem=title_problem,
          parameters=lambda record: {"external": {"title": record["title"]}}),
    Field("repository", lambda inputs: inputs.repository, (str, type(None)), rows=lambda record, sizes: [
        ("repository", record["repository"])] if record["repository"] else []),
)


def found(inputs):
    """The record of a build of |inputs| (Inputs): {field: value}."""
    return {field.name: field.found(inputs) for field in FIELDS}


def make(record):
    """The bytes of |record| ({field: value}, the format's own where it is
    left out): one JSON text, its keys sorted, so that the same inputs give
    the same bytes."""
    record = dict(record, format=FORMAT)
    return (json.dumps({field.name: record[field.name] for field in FIELDS}, indent=1, sort_keys=True,
                       ensure_ascii=False) + "\n").encode("utf-8")


def carried(image):
    """The record |image| (a pefile.PE) carries, as bytes; or None."""
    for (kind, name, _), data in pe_image.resources(image).items():
        if (kind, name) == (RESOURCE_TYPE, RESOURCE_NAME):
            return data
    return None


def parsed(data):
    """The record in |data| (bytes), or RecordError when it is not one."""
    try:
        record = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise RecordError("its build record is not readable: %s" % error)
    wrong = [field.name for field in FIELDS if not isinstance(record, dict) or field.name not in record or
             not isinstance(record[field.name], field.kind)]
    if wrong:
        raise RecordError("its build record is not one this tool reads (%s): verify it with the clone at the "
                          "commit that made it" % ", ".join(wrong))
    for field in FIELDS:
        problem = field.problem(record[field.name]) if field.problem else None
        if problem:
            raise RecordError(problem)
    return record


def report_rows(record, sizes):
    """The release report's rows (label, value) of |record|, with the
    packages' |sizes| {name: bytes}."""
    return [row for field in FIELDS if field.rows for row in field.rows(record, sizes)]


def toolchain_differences(recorded, here):
    """Each way the toolchain |here| differs from the |recorded| one, as a
    sentence: each package, architecture and tool, and Debian's release."""
    found = []
    for group in sorted(set(recorded) | set(here)):
        was, now = recorded.get(group), here.get(group)
        if not isinstance(was, dict) or not isinstance(now, dict):
            if was != now:
                found.append("%s: the record has %s, here %s" % (group, was or "nothing", now or "nothing"))
            continue
        for name in sorted(set(was) | set(now)):
            if was.get(name) != now.get(name):
                found.append("%s %s: the record has %s, here %s" % (group.rstrip("s").replace("architecture",
                                                                                             "architecture of"),
                                                                 name, was.get(name, "nothing"),
                                                                 now.get(name, "nothing")))
    return found


def statement(record, subjects, unsigned, release_file, started, finished):
    """The in-toto statement of a release, with an SLSA provenance (v1):
    |subjects| and |unsigned| {file name: SHA-256} of the signed programs
    and of the builds that were signed, |release_file| (name, SHA-256),
    |started| and |finished| datetimes. It names no path of the
    publisher's machine."""
    def stamp(moment):
        return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    parameters = {"external": {"releaseFile": {"name": release_file[0], "digest": {"sha256": release_file[1]}}},
                  "internal": {}}
    for field in FIELDS:
        for where, given in (field.parameters(record) if field.parameters else {}).items():
            parameters[where].update(given)
    predicate = {
        "buildDefinition": {
            "buildType": BUILD_TYPE,
            "externalParameters": parameters["external"],
            "internalParameters": parameters["internal"],
            "resolvedDependencies": [dependency for field in FIELDS if field.dependencies
                                     for dependency in field.dependencies(record)],
        },
        "runDetails": {
            "builder": {"id": BUILDER},
            "metadata": {"startedOn": stamp(started), "finishedOn": stamp(finished)},
            "byproducts": [{"name": name + " (unsigned)", "digest": {"sha256": digest}}
                           for name, digest in sorted(unsigned.items())],
        },
    }
    return json.dumps({"_type": STATEMENT_TYPE,
                       "subject": [{"name": name, "digest": {"sha256": digest}} for name, digest in subjects.items()],
                       "predicateType": PROVENANCE_TYPE, "predicate": predicate}, indent=2, ensure_ascii=False) + "\n"


def read(path, data=None):
    """The program at |path| (or in |data|, its bytes, named |path|), read
    with pe_image.read, and the record it carries: (the image, the
    record's bytes, the record); RecordError when it is no Windows program
    (or one pefile reads its resources of with warnings), or carries no
    record or one that cannot be read."""
    try:
        image = pe_image.read(path if data is None else None, data)
        warned = [warning for warning in image.get_warnings() if "resource" in warning.lower()]
        warned = ["pefile: %s" % warned[0]] if warned else [problem for problem in [
            pe_image.resource_tree_problem(image)] if problem]
        if warned:
            raise RecordError("%s has a resource tree that cannot be read whole (%s)" % (
                pathlib.Path(path).name, warned[0]))
        found = carried(image)
    except (OSError, pefile.PEFormatError, struct.error, AttributeError, IndexError, ValueError) as error:
        raise RecordError("%s is not a Windows program that can be read: %s" % (pathlib.Path(path).name, error))
    if found is None:
        raise RecordError("%s carries no build record (no resource %s/%s): it was not made by a release that "
                          "records what it was built from, so it cannot be rebuilt from what it carries" % (
                              pathlib.Path(path).name, RESOURCE_TYPE, RESOURCE_NAME))
    return image, found, parsed(found)
