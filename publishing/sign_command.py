#!/usr/bin/python3
"""sign.sh's command line: the signing (signing.py) of one program, its
options read into signing_options.Options and told on standard error as
it goes; publishing/sign.sh --help tells how.
"""

import sys

# A clone stays as it was cloned: no byte-code caches in it.
sys.dont_write_bytecode = True

import pathlib  # noqa: E402

import processes  # noqa: E402
import progress  # noqa: E402
import signature  # noqa: E402
import signing  # noqa: E402
import signing_options  # noqa: E402
from signing_options import SigningError  # noqa: E402

USAGE = """\
Usage: publishing/sign.sh KEY --timestamp URL [--timestamp URL]... [OPTIONS] IN.exe OUT.exe

where KEY is either a key on a token or HSM, reached through its vendor's
PKCS#11 library:
         --pkcs11-module LIBRARY --key KEY-URI (--cert-uri CERT-URI | --cert-file CERT.pem)
         [--pin-file FILE | --pin-env NAME]
or a certificate and its key in a PKCS#12 file (certificates issued before
June 2023, and tests):
         --cert CERT.p12 (--password-file FILE | --password-env NAME)

Signs a copy of IN.exe (SHA-256), timestamps it, verifies it, and writes it
to OUT.exe, making OUT.exe's folder if it is missing. Verified means all of
it: the signature and its chain to a trusted root, the SHA-256 digest, the
timestamp's signature and chain, that the timestamp's time lies within the
certificate's validity, that the copy is signed with the certificate given
(where it is a file, or in the PKCS#12 file), and that the copy, its
signature taken off, is byte for byte IN.exe. OUT.exe is only written when
signing, timestamping and verification all succeeded, and then whole,
readable by all; IN.exe is left as it is. A diagnostic build
(LAUNCHER_TRACE=ON) is refused, and so is a build with the project's
placeholder packages, icon or texts.

  --pkcs11-module LIBRARY  the token's PKCS#11 library (a .so file)
  --key KEY-URI         the private key on the token, as a PKCS#11 URI
                        (pkcs11:token=...;object=...;type=private)
  --cert-uri CERT-URI   the certificate on the token, as a PKCS#11 URI
  --cert-file CERT.pem  the certificate as a file (PEM or DER)
  --chain-file CHAIN.pem  the intermediate certificates between the
                        certificate and its authority's root, added to the
                        signature when the certificate (on the token, or
                        in its file) comes without them
  --pin-file FILE       read the token's PIN from FILE, which only you may
                        read (mode 600)
  --pin-env NAME        read it from the environment variable NAME; with
                        neither, no PIN is given (a token whose library
                        logs in by itself, as some cloud HSMs' do)
  --cert CERT.p12       the certificate and its private key, as a PKCS#12 file
  --password-file FILE  read the PKCS#12 file's password from FILE (mode 600)
  --password-env NAME   read it from the environment variable NAME
  --timestamp URL       an RFC 3161 timestamp server, so the signature stays
                        valid after the certificate expires; give it more
                        than once to try servers in order, until one answers
                        with a timestamp that verifies
  --timestamp-timeout SECONDS  how long each server may take to answer
                        before the next is tried (default 30)
  --ca-file CA.pem      the root that the signature's certificate chains to,
                        for verification, when it is not one the system trusts:
                        a throwaway test certificate's own. A certificate from
                        a public certificate authority needs none.
  --tsa-ca-file CA.pem  the same for the timestamp: the root of a private
                        timestamp authority. A public one's needs none.
  --description TEXT    the program's name that Windows shows in its prompts
  --accept-placeholders sign a build with the project's placeholders (tests)
  --help                this text

A PIN or password is never taken from the command line, nor from a URI on
it, where other users of the machine can read it.
"""


def parse(argv):
    """(Options, IN, OUT) from sign.sh's arguments; SigningError for any
    that are not its own; None for --help."""
    options = signing_options.Options()
    argv = list(argv)
    while argv and argv[0].startswith("-"):
        name = argv.pop(0)
        if name in ("-h", "--help"):
            return None
        if name == "--accept-placeholders":
            options.accept_placeholders = True
        elif name in signing_options.BY_FLAG:
            if not argv:
                raise SigningError("%s takes a value (see --help)" % name)
            option = signing_options.BY_FLAG[name]
            value = argv.pop(0)
            if option.kind is list:
                getattr(options, option.name).append(value)
            else:
                setattr(options, option.name, value)
        else:
            raise SigningError("unknown option %s (see --help)" % name)
    if len(argv) != 2:
        raise SigningError("give the program to sign and the signed copy to write: IN.exe OUT.exe")
    return options, pathlib.Path(argv[0]), pathlib.Path(argv[1])


def say(line):
    print("sign.sh: %s" % line, file=sys.stderr)


def main(argv):
    progress.told_by(say)
    processes.stop_on_signals()
    try:
        parsed = parse(argv)
        if parsed is None:
            print(USAGE, end="")
            return 0
        options, program, out = parsed
        done = signing.sign_copy(options, program, out)
    except SigningError as error:
        say(str(error))
        return 1
    except (KeyboardInterrupt, processes.Interrupted):
        say("stopped; no signed copy was written")
        return 130
    if done.made_folder:
        print("Made the folder %s for the signed copy" % done.made_folder)
    print("Timestamped by %s in %.2f s" % (done.server, done.seconds))
    print("Signed, timestamped and verified: %s" % out)
    print("  %s" % signature.described(done.verdict.facts, program, done.signer_checked))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
