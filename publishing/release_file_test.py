"""release_file.py at its edges: a release file saved as Notepad saves one
(a byte-order mark, Windows' line ends), a byte that is not UTF-8 named
where it is, paths read without "..", each key's type, and the signing's
rules told in the release file's words.
"""

import pathlib
import tempfile
import textwrap
import unittest

import release_file


def scratch(test):
    return pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="release-file-test.")))


class ReleaseFile(unittest.TestCase):
    def setUp(self):
        self.folder = scratch(self)
        for name, mode in (("token.so", 0o644), ("cert.pem", 0o644), ("pin", 0o600), ("open.pin", 0o644)):
            (self.folder / name).write_text("x")
            (self.folder / name).chmod(mode)
        self.text = textwrap.dedent("""\
            [title]
            packages = "packages"
            icon = "title.ico"
            output_name = "Vek2demo"
            version = "1.0.0.0"
            company_name = "Ulk"
            copyright = "Ulk"

            [signing]
            pkcs11_module = "token.so"
            key = "pkcs11:token=t;object=k;type=private"
            cert_file = "cert.pem"
            timestamps = ["http://127.0.0.1:9"]
            """)

    def read(self, data):
        path = self.folder / "Title.toml"
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return release_file.read(path)

    def test_saved_with_a_byte_order_mark_or_line_ends_of_windows(self):
        for label, data in (("a byte-order mark", b"\xef\xbb\xbf" + self.text.encode()),
                            ("CRLF", self.text.replace("\n", "\r\n").encode()),
                            ("both", b"\xef\xbb\xbf" + self.text.replace("\n", "\r\n").encode())):
            with self.subTest(label):
                self.assertEqual(self.read(data)["title"]["output_name"], "Vek2demo")

    def test_a_byte_that_is_not_utf8_is_named_where_it_is_in_the_file(self):
        for label, data in (("without a mark", b'[title]\ncompany_name = "Ulk Gam\xe9s"\n'),
                            ("after a mark", b'\xef\xbb\xbf[title]\ncompany_name = "Ulk Gam\xe9s"\n')):
            with self.subTest(label):
                with self.assertRaisesRegex(release_file.ReleaseFileError, r"byte %d\)" % data.index(b"\xe9")):
                    self.read(data)

    def test_paths_are_read_without_dot_dot(self):
        (self.folder / "sub").mkdir()
        settings = self.read(self.text + '\n[output]\nfolder = "sub/../shipped"\n')
        self.assertEqual(settings["output"]["folder"], str(self.folder.resolve() / "shipped"))
        self.assertEqual(settings["signing"]["cert_file"], str(self.folder.resolve() / "cert.pem"))

    def test_each_mistake_is_named_with_its_key(self):
        cases = [
            ("a key misspelt", ("company_name", "compnay_name"),
             "[title] compnay_name is not a key of a release file (did you mean company_name?)"),
            ("a PIN in the file", ("[signing]", '[signing]\npin = "1234"'), "[signing] pin looks like a secret"),
            ("a version as a number", ('version = "1.0.0.0"', "version = 1.0"),
             "[title] version must be a text in quotes, not 1.0"),
            ("one server as a text", ('["http://127.0.0.1:9"]', '"http://127.0.0.1:9"'),
             "[signing] timestamps must be a list of texts (at least one)"),
            ("no server", ('["http://127.0.0.1:9"]', "[]"), "(at least one)"),
            ("a timeout of true", ("[signing]", "[signing]\ntimestamp_timeout = true"),
             "[signing] timestamp_timeout must be a whole number, not True"),
            ("a timeout of 0", ("[signing]", "[signing]\ntimestamp_timeout = 0"),
             "[signing] timestamp_timeout takes a whole number of seconds above 0 and at most 86400 (a day): '0'"),
            ("a required key missing", ('icon = "title.ico"\n', ""), "[title] icon is missing"),
            ("a PIN from two sources", ("[signing]", '[signing]\npin_file = "pin"\npin_env = "TITLE_PIN"'),
             "give the PIN with at most one of [signing] pin_file and [signing] pin_env"),
            ("a PIN file others may read", ("[signing]", '[signing]\npin_file = "open.pin"'),
             "may be read by others (mode 644): make it yours alone (chmod 600"),
            ("a certificate that is not there", ('"cert.pem"', '"nowhere.pem"'),
             "no certificate file at %s ([signing] cert_file)" % (self.folder.resolve() / "nowhere.pem")),
        ]
        for label, (old, new), message in cases:
            with self.subTest(label):
                self.assertIn(old, self.text)
                with self.assertRaises(release_file.ReleaseFileError) as refused:
                    self.read(self.text.replace(old, new, 1))
                self.assertIn(message, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
