"""What a publisher's tool tells on its way, before its verdict: a timestamp
server left out, a wait for the token, a toolchain that differs. The
modules below a command line tell it here; the command line says once,
with told_by(), how it is told (its own name, on standard error), so no
module passes a way of telling through its calls.
"""

_teller = None


def told_by(teller):
    """From now on each line told goes to |teller|(line)."""
    global _teller
    _teller = teller


def tell(line):
    """Tells |line|, where a command line listens; else nothing."""
    if _teller is not None:
        _teller(line)
