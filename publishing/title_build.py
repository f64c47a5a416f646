"""The build of a title's program from the sources: the `title` preset,
configured afresh in a folder of the caller's own, with the [title]
settings as the build's options and the record of what it is built from.
release.py builds the program it signs here, and verify.py the rebuild it
compares with a shipped program.
"""

import dataclasses
import os
import pathlib
import re

import check_image
import disk
import processes

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
PRESET = "title"
# The sources' build folder: the tests' builds and the step-by-step one;
# a release builds in a folder of its own.
BUILD_ROOT = SOURCE_DIR / "build"


@dataclasses.dataclass(frozen=True)
class Setting:
    """A [title] setting: whether it must be given, the configure option it
    stands for, and whether it names a file or folder."""
    required: bool
    option: str
    path: bool = False


SETTINGS = {
    "packages": Setting(True, "LAUNCHER_PAYLOAD_DIR", path=True),
    "icon": Setting(True, "LAUNCHER_ICON", path=True),
    "output_name": Setting(True, "LAUNCHER_OUTPUT_NAME"),
    "version": Setting(True, "LAUNCHER_VERSION"),
    "product_name": Setting(False, "LAUNCHER_PRODUCT_NAME"),
    "file_description": Setting(False, "LAUNCHER_FILE_DESCRIPTION"),
    "company_name": Setting(True, "LAUNCHER_COMPANY_NAME"),
    "copyright": Setting(True, "LAUNCHER_COPYRIGHT"),
}
# Room a build needs in its folder: the packages several times over (the
# resources, the program, the signed copies) and the compilers' files.
BUILD_COPIES = 6
BUILD_MARGIN = 96 * 1024 * 1024
# What the build reads otherwise in a path it is given: CMake splits a path
# at ";" and turns "\\" into "/" (a blank that ends a -DNAME=VALUE it
# drops), and the resource compiler hands the paths of its input and its
# include folder to a shell, which reads quotes, "$", "`", "&", "|", "<",
# ">", "(", ")" and a line end as its own. The title's files reach the
# build through links of the caller's own, with plain names; the folders
# the build itself lies in may hold none of these.
CMAKE_CHANGES = re.compile(r"[;\\'\"$`&|<>()\n]")
# The links' names.
INPUT_LINKS = {"packages": "packages", "icon": "icon.ico"}


class BuildError(Exception):
    """What stopped the build, and how to mend it."""


def room_needed(packages):
    """The bytes a build of a program whose packages take |packages| bytes
    needs in its folder."""
    return BUILD_COPIES * packages + BUILD_MARGIN


def texts(title):
    """The [title] settings that are texts, not files: what the record
    keeps of them."""
    return {name: title[name] for name, setting in SETTINGS.items() if name in title and not setting.path}


def folder_problem(sources, temporary):
    """Why the build cannot be made in |sources| and |temporary| (None: not
    asked), the folders it lies in, as CMake would change their paths; or
    None."""
    for path, what, way_out in ((sources, "the sources' folder", "copy or clone the sources to a folder whose path "
                                 "has none of them"),
                                (temporary, "the temporary folder", "set TMPDIR to a folder whose path has none of "
                                 "them")):
        found = CMAKE_CHANGES.search(str(path)) if path is not None else None
        if found:
            return "%s %s holds %r, which the build would read as another path (CMake splits a path at ';' and " \
                   "reads '\\' as '/'; the resource compiler hands paths to a shell, which reads quotes, '$', '`', " \
                   "'&', '|', '<', '>' and parentheses as its own): %s" % (what, path, found.group(), way_out)
    return None


def linked_inputs(title, folder):
    """[title] with its packages and icon reached through links in |folder|,
    so that the build reads their paths as they are, whatever they hold;
    and {link: what it stands for}, to name the publisher's own in messages."""
    folder.mkdir()
    linked, links = dict(title), {}
    for name, link_name in INPUT_LINKS.items():
        link = folder / link_name
        link.symlink_to(title[name])
        linked[name] = str(link)
        links[str(link)] = title[name]
    return linked, links


def in_release_terms(text, links):
    """|text| of configuring or of the image check, which name the build's
    options and the links to the title's files, with the release file's
    keys and the publisher's paths in their place."""
    for link, path in links.items():
        text = text.replace(link, path)
    for name, setting in SETTINGS.items():
        text = text.replace("-D%s=" % setting.option, "%s = " % name).replace(setting.option, "[title] %s" % name)
    return text.replace("configure again with", "set")


# The only variables a build is given of its caller's: where its tools
# are, its home and temporary folder. No compiler's or linker's flags, no
# CMake variable, no launcher of the compiler: what shapes the program is
# the sources, the record's toolchain and the [title], all recorded.
KEPT_VARIABLES = ("PATH", "HOME", "TMPDIR")
LOCALE = {"LC_ALL": "C.UTF-8"}


def clean_environment(environment=None):
    """The environment a build runs in: of |environment| (this process's),
    KEPT_VARIABLES alone, and the locale fixed."""
    environment = os.environ if environment is None else environment
    return dict({name: environment[name] for name in KEPT_VARIABLES if name in environment}, **LOCALE)


class Unconfined:
    """No sandbox: a command runs as it is, and sees every path as it is."""

    def wrapped(self, command, cwd):
        return command

    def inside(self, path):
        return path


def run(command, what, sources, sandbox=Unconfined(), timeout=None):
    """Runs |command| in |sources| (processes.run) in the clean environment,
    inside |sandbox| (Unconfined(), or one with its methods), within
    |timeout| seconds; BuildError, saying |what| failed and showing why,
    where it fails."""
    status, out, err = processes.run(sandbox.wrapped(command, sources), cwd=sources, env=clean_environment(),
                                     timeout=timeout)
    if status is None:
        raise BuildError("%s took more than %d s, and was stopped" % (what, timeout))
    if status != 0:
        said = (err.strip() or out.strip())[-3000:]
        raise BuildError("%s failed:\n%s" % (what, said))
    return out, err


def build(title, links, folder, record, diagnostic=False, sources=SOURCE_DIR, sandbox=Unconfined(), timeout=None):
    """Builds the program of the sources in |sources| afresh in |folder|,
    or with |diagnostic| its diagnostic build, named NAME-diagnostic, from
    [title] with its files reached through |links| (linked_inputs()),
    carrying the build record in the file |record|, in the clean
    environment, inside |sandbox| (which sees |folder| and |record| where
    its inside() says; [title]'s paths are given as it sees them) and
    within |timeout| seconds for each step (run()): (image path, the
    build's configuration)."""
    if diagnostic:
        title = dict(title, output_name=title["output_name"] + check_image.DIAGNOSTIC_SUFFIX)
    options = ["-D%s=%s" % (setting.option, title[name]) for name, setting in SETTINGS.items() if name in title]
    options += ["-DLAUNCHER_BUILD_RECORD=%s" % sandbox.inside(record)] + (["-DLAUNCHER_TRACE=ON"] if diagnostic else [])
    for command, what in ((["cmake", "--preset", PRESET, "--fresh", "-B", sandbox.inside(folder)] + options,
                           "configuring"),
                          (["cmake", "--build", sandbox.inside(folder)], "building")):
        try:
            run([str(part) for part in command], what, sources, sandbox, timeout)
        except BuildError as error:
            # A disk that is full or read-only is named as such.
            full = disk.full_or_read_only(folder)
            raise BuildError("%s failed: %s" % (what, full) if full else in_release_terms(str(error), links))
    config = check_image.configured(folder)
    return folder / (config["LAUNCHER_OUTPUT_NAME"] + ".exe"), config
