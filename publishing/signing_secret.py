"""The token's PIN or the PKCS#12 file's password, from where the options
say (signing_options checks each source first), handed to a tool without
ever being written to a disk or shown in a process's arguments: its value
goes through a pipe of its own for each call, which the tool reads as its
password file. A file's value is read as an editor saves it (UTF-16 by its
byte-order mark, UTF-8's mark and a line end not part of it; bytes that
are not UTF-8 refused), and a variable's as a file's, so the token never
gets a PIN the publisher did not mean. No child sees a variable that holds a secret
(processes.withhold).
"""

import os

import processes
import signing_options


def from_file(path):
    """A secret's file, read as an editor saves one (its byte-order mark
    and line end not part of it)."""
    return signing_options.secret_in_file(path)[0]


def from_environment(name):
    """A secret's variable, read as a file's is (its line end not part of
    it); no child sees it."""
    processes.withhold(name)
    return signing_options.secret_in_variable(name)[0]


def withhold_variables(options):
    """Keeps every variable that |options| name for a secret out of every
    child's environment from now on, before any child runs."""
    for option in signing_options.OPTIONS:
        if option.source == signing_options.ENVIRONMENT and signing_options.given(options, option.name):
            processes.withhold(signing_options.given(options, option.name))


# How each kind of source is read: its value, as bytes.
READERS = {signing_options.FILE: from_file, signing_options.ENVIRONMENT: from_environment}


class Secret:
    """The |secret| (signing_options.PIN, PASSWORD) that |options| give, or
    none; read once."""

    def __init__(self, options, secret):
        self.value = None
        for name in signing_options.sources(secret):
            given = signing_options.given(options, name)
            if given is not None:
                self.value = READERS[signing_options.BY_NAME[name].source](given)

    def __bool__(self):
        return self.value is not None

    def run(self, command, option="-readpass", prefix="", timeout=None, env=None):
        """|command| with |option| PREFIX+the file of a pipe that holds the
        secret appended, run (processes.run); without a secret, as it is."""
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
