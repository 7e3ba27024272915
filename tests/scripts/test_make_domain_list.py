#!/usr/bin/env python3
"""Tests of scripts/make-domain-list.py, run as the build runs it: a program with files."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "make-domain-list.py"
_spec = importlib.util.spec_from_file_location("make_domain_list", SCRIPT)
converter = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(converter)

# One rule of each kind and what it adds to the list (None: nothing).
RULES = [
    ("||example.com", "example.com"),
    ("||Mixed.Case.ORG", "mixed.case.org"),
    ("||anchored.net/some/path", "anchored.net"),
    ("||port.example.org:8443/x", "port.example.org"),
    ("||trailing-dot.example.", "trailing-dot.example"),
    ("|http://start.example.info/path?q=1", "start.example.info"),
    ("|https://secure.example.info:443", "secure.example.info"),
    ("|http://end-anchor.example.biz|", "end-anchor.example.biz"),
    (".dotted.example.co", "dotted.example.co"),
    ("plain.example.de", "plain.example.de"),
    ("plain-path.example.de/watch?v=1", "plain-path.example.de"),
    ("http://unanchored-url.example.fr/a", "unanchored-url.example.fr"),
    ("||bücher.example", "xn--bcher-kva.example"),
    ("||一頁.com", "xn--4gq171p.com"),
    ("||xn--p8j9a0d9c9a.xn--q9jyb4c", "xn--p8j9a0d9c9a.xn--q9jyb4c"),
    ("  ||surrounded.example.net  ", "surrounded.example.net"),
    ("!||commented.example.com", None),
    ("! plain comment", None),
    ("[AutoProxy 0.2.9]", None),
    ("@@||exception.example.com", None),
    ("@@|http://exception-url.example.com/", None),
    ("/^https?:\\/\\/[^\\/]+regex\\.example\\.com/", None),
    ("/path-only/", None),
    ("||192.0.2.7", None),
    ("|http://198.51.100.3:8080/", None),
    ("|http://[2001:db8::1]:80/", None),
    ("||2001:db8::2", None),
    ("||*.wild.example.com", None),
    ("|http://cdn*.wild.example.net/", None),
    ("||img*.wild.example.org", None),
    ("*", None),
    ("||google", None),
    ("keyword", None),
    ("|start-without-scheme.example.com", None),
    ("||under_score.example.com", None),
    ("||-leading-hyphen.example.com", None),
    ("||empty..label.com", None),
    ("||1.2.3", None),
    ("", None),
]


def run(args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


class MakeDomainListTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        self.out = self.dir / "out" / "domains.txt"

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, lines, encoding="utf-8"):
        path = self.dir / name
        path.write_bytes("".join(line + "\n" for line in lines).encode(encoding))
        return str(path)

    def make(self, rules, *extras):
        paths = [self.write("rules.txt", rules)]
        paths += [self.write(f"extra{i}.txt", e) for i, e in enumerate(extras)]
        result = run([str(self.out), *paths])
        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.out.read_text(encoding="ascii")
        self.assertTrue(text.endswith("\n"))
        return text.splitlines()

    def test_each_rule_kind(self):
        for rule, want in RULES:
            with self.subTest(rule=rule):
                self.assertEqual(converter.rule_host(rule), want)

    def test_all_rules_together(self):
        want = sorted({host for _, host in RULES if host})
        self.assertEqual(self.make([rule for rule, _ in RULES]), want)

    def test_list_forming(self):
        cases = [
            ("sorted, duplicates once",
             ["||b.example", "||a.example", "||b.example", "|http://a.example/"],
             [], ["a.example", "b.example"]),
            ("a parent takes the place of its subdomains, wherever they come from",
             ["||www.site.com", "||deep.er.site.com", "||site.com", "||notsite.com"],
             [["cdn.site.com"]], ["notsite.com", "site.com"]),
            ("a subdomain stays when only its sibling is listed",
             ["||a.site.com", "||b.site.com"], [], ["a.site.com", "b.site.com"]),
            ("case differences are duplicates",
             ["||Site.COM", "||www.SITE.com"], [], ["site.com"]),
            ("extras merge in, in every file, comments and blanks skipped",
             ["||ruled.example"],
             [["# hand-picked", "", "  extra.example  ", "ruled.example"],
              ["Second.Example", "sub.ruled.example"]],
             ["extra.example", "ruled.example", "second.example"]),
            ("an extra name covers a subdomain from the rules",
             ["||www.youtube.com", "||gfw.example"], [["youtube.com"]],
             ["gfw.example", "youtube.com"]),
            ("extra internationalised names in punycode",
             ["||gfw.example"], [["はじめよう.みんな"]],
             ["gfw.example", "xn--p8j9a0d9c9a.xn--q9jyb4c"]),
            ("an exception does not take a name out",
             ["||keep.example", "@@||keep.example", "@@||www.keep.example"], [],
             ["keep.example"]),
        ]
        for name, rules, extras, want in cases:
            with self.subTest(name):
                self.assertEqual(self.make(rules, *extras), want)

    def test_bad_input_fails_clearly_and_keeps_the_old_list(self):
        rules = self.write("rules.txt", ["||good.example"])
        directory = str(self.dir)
        missing = str(self.dir / "missing.txt")
        latin1 = self.write("latin1.txt", ["||caf\u00e9.example"], encoding="latin-1")
        base64 = self.write("b64.txt", ["W0F1dG9Qcm94eSAwLjIuOV0KISBDaGVja3N1bTog",
                                        "SmlSdnVGNjdrYlhydVB0ZmtYdW1WdwohIEV4cGly"])
        bad_extra = self.write("bad-extra.txt", ["ok.example", "", "not a domain"])
        ip_extra = self.write("ip-extra.txt", ["192.0.2.1"])
        cases = [
            ("missing rules", [missing], "cannot read " + missing),
            ("rules are a directory", [directory], "cannot read " + directory),
            ("missing extra", [rules, missing], "cannot read " + missing),
            ("not UTF-8", [latin1], latin1 + ": not UTF-8"),
            ("still base64", [base64], base64 + ": no domain rules found"),
            ("bad extra line", [rules, bad_extra], bad_extra + ":3: 'not a domain'"),
            ("address as extra", [rules, ip_extra], ip_extra + ":1: '192.0.2.1'"),
        ]
        self.out.parent.mkdir()
        for name, args, message in cases:
            with self.subTest(name):
                self.out.write_text("old.example\n")
                result = run([str(self.out), *args])
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.out.read_text(), "old.example\n")
                self.assertEqual(os.listdir(self.out.parent), ["domains.txt"])

    def test_usage(self):
        result = run([str(self.out)])
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage:", result.stderr)
        self.assertFalse(self.out.exists())


if __name__ == "__main__":
    unittest.main()
