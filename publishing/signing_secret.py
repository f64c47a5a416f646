"""The token's PIN or the PKCS#12 file's password, from where the options
say (signing_options checks each source first), handed to a tool without
ever being written to a disk or shown in a process's arguments: a file
that only its owner may read is named to the tool as it is; any other
source's value goes through a pipe of its own for each call, which the
tool reads as its password file. No child sees a variable that holds a
secret (processes.withhold).
"""

import os

import processes
import signing_options


def from_file(path):
    """A secret's file: named to the tool as it is."""
    return str(path), None


def from_environment(name):
    """A secret's variable: its value, through a pipe; no child sees it."""
    processes.withhold(name)
    return None, os.environ[name].encode()


def withhold_variables(options):
    """Keeps every variable that |options| name for a secret out of every
    child's environment from now on, before any child runs."""
    for option in signing_options.OPTIONS:
        if option.source == signing_options.ENVIRONMENT and signing_options.given(options, option.name):
            processes.withhold(signing_options.given(options, option.name))


# How each kind of source is read: (a file to name to the tool, or the
# value to hand it through a pipe).
READERS = {signing_options.FILE: from_file, signing_options.ENVIRONMENT: from_environment}


class Secret:
    """The |secret| (signing_options.PIN, PASSWORD) that |options| give, or
    none; read once."""

    def __init__(self, options, secret):
        self.file, self.value = None, None
        for name in signing_options.sources(secret):
            given = signing_options.given(options, name)
            if given is not None:
                self.file, self.value = READERS[signing_options.BY_NAME[name].source](given)

    def __bool__(self):
        return self.file is not None or self.value is not None

    def run(self, command, option="-readpass", prefix="", timeout=None, env=None):
        """|command| with |option| PREFIX+the secret's file appended, run
        (processes.run); without a secret, as it is."""
        if self.file is not None:
            return processes.run(command + [option, prefix + self.file], timeout=timeout, env=env)
        if self.value is None:
            return processes.run(command, timeout=timeout, env=env)
        read, write = os.pipe()
        try:
            # A PIN or password fits the pipe's buffer whole: written
            # before the reader starts, then the end it writes to closed.
            os.write(write, self.value)
            os.close(write)
            write = None
            return processes.run(command + [option, "%s/dev/fd/%d" % (prefix, read)], timeout=timeout,
                                 pass_fds=(read,), env=env)
        finally:
            os.close(read)
            if write is not None:
                os.close(write)
