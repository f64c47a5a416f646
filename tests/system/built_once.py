#!/usr/bin/python3
"""cmake, as a release calls it, for a test that makes the same release
many times: put first on PATH (built_once.environment()), it builds each
set of options once with the real cmake and keeps what the release reads
of that build, the program and the build's cache; a later build with the
same options gets those copied into its folder instead of being made
again. Every other step of the release, its checks, signing and
placing, runs as it would.

    cmake --preset title [--fresh] -B FOLDER -D...   configure
    cmake --build FOLDER                               build

Anything else goes to the real cmake. The wrapper names the real cmake
and the folder the builds are kept in in its own text: a release gives
its build no variable of its caller's but PATH, HOME and TMPDIR. A
release that must build for real is given a PATH without the wrapper.
"""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

# In a build folder: the key of its options, and whether it was copied.
KEY_FILE = "built-once-key"
COPIED_FILE = "built-once-copied"
KEPT = ("CMakeCache.txt", "*.exe")


def environment(folder, env):
    """|env| with this cmake first on PATH, keeping builds in |folder|."""
    folder = pathlib.Path(folder)
    shims = folder / "bin"
    shims.mkdir(parents=True, exist_ok=True)
    (folder / "store").mkdir(exist_ok=True)
    real = shutil.which("cmake", path=env.get("PATH", os.defpath))
    # A build whose folder was copied is made: said at once, without Python.
    (shims / "cmake").write_text('#!/bin/sh\n[ "$1" = --build ] && [ -e "$2/%s" ] && exit 0\n'
                                 'exec /usr/bin/python3 "%s" "%s" "%s" "$@"\n' % (
                                     COPIED_FILE, pathlib.Path(__file__).resolve(), folder / "store", real))
    (shims / "cmake").chmod(0o755)
    return dict(env, PATH="%s:%s" % (shims, env.get("PATH", os.defpath)))


def keep(build, kept):
    """Copies what a release reads of |build| to |kept|, whole or not at all."""
    partial = kept.with_name(kept.name + ".%d" % os.getpid())
    partial.mkdir()
    for pattern in KEPT:
        for path in build.glob(pattern):
            shutil.copy2(path, partial / path.name)
    try:
        partial.rename(kept)
    except OSError:
        # Another release kept the same build first.
        shutil.rmtree(partial)


def resolved(option):
    """-DNAME=VALUE with a file or folder in VALUE given by what it holds, so
    that a build of the same inputs is known again, wherever they lie and
    through whatever links a release reaches them."""
    name, sep, value = option.partition("=")
    path = pathlib.Path(value)
    if not sep or not path.exists():
        return option
    files = sorted(path.iterdir()) if path.is_dir() else [path]
    return name + sep + hashlib.sha256(b"".join(file.name.encode() + b"\0" + file.read_bytes()
                                                for file in files if file.is_file())).hexdigest()


def given_values(cache, options):
    """Writes the values of |options| (-DNAME=VALUE) into the build's |cache|
    in place of those the kept build was given: the same files, reached
    through this release's links."""
    given = dict(option[2:].split("=", 1) for option in options if option.startswith("-D"))
    lines = []
    for line in cache.read_text(encoding="utf-8").splitlines():
        name, sep, value = line.partition("=")
        if sep and not line.startswith(("//", "#")) and name.partition(":")[0] in given:
            line = "%s=%s" % (name, given[name.partition(":")[0]])
        lines.append(line)
    cache.write_text("\n".join(lines) + "\n", encoding="utf-8")


def main(argv):
    store, real, argv = pathlib.Path(argv[0]), argv[1], argv[2:]
    # With --fresh, as a release configures; without, as the verifying
    # page's recipe does in a folder of its own.
    configure = [part for part in argv if part != "--fresh"]
    if configure[:3] == ["--preset", "title", "-B"] and len(configure) > 3:
        build = pathlib.Path(configure[3])
        options = configure[4:]
        key = hashlib.sha256("\0".join(map(resolved, options)).encode()).hexdigest()
        kept = store / key
        build.mkdir(parents=True, exist_ok=True)
        (build / KEY_FILE).write_text(key)
        if kept.is_dir():
            for path in kept.iterdir():
                shutil.copy2(path, build / path.name)
            given_values(build / "CMakeCache.txt", options)
            (build / COPIED_FILE).write_text(key)
            return 0
        os.execv(real, [real] + argv)
    if argv[:1] == ["--build"] and len(argv) == 2:
        # A copied build is answered by the wrapper on PATH (environment()).
        build = pathlib.Path(argv[1])
        status = subprocess.call([real] + argv)
        if status == 0 and (build / KEY_FILE).exists():
            kept = store / (build / KEY_FILE).read_text()
            if not kept.exists():
                keep(build, kept)
        return status
    os.execv(real, [real] + argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
