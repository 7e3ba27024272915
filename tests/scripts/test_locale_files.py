#!/usr/bin/env python3
"""Checks the locale files against each other and against the texts the program asks for:
a key missing from one language shows up as an empty label, and a translation that drops or
reorders a placeholder prints the wrong value or garbage."""

import json
import re
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LOCALES = ROOT / "resources" / "locale"
LANGUAGES = ["en_US", "zh_CN"]

# printf placeholders as the program's formatter reads them ("%%" is a literal percent).
PLACEHOLDER = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?[a-zA-Z%]")


def load(language):
    return json.loads((LOCALES / f"{language}.json").read_text(encoding="utf-8"))


def used_keys():
    """Keys named literally: h_i18n in the page templates, T("...") in the sources."""
    keys = {}
    for page in sorted((ROOT / "resources" / "web").rglob("*.html")):
        for key in re.findall(r'h_i18n\s+"([A-Z0-9_]+)"', page.read_text(encoding="utf-8")):
            keys.setdefault(key, page.relative_to(ROOT))
    for source in sorted((ROOT / "src").rglob("*.[ch]pp")):
        for key in re.findall(r'\bT\("([IT]_[A-Z0-9_]+)"', source.read_text(encoding="utf-8")):
            keys.setdefault(key, source.relative_to(ROOT))
    return keys


class LocaleFiles(unittest.TestCase):
    def setUp(self):
        self.tables = {language: load(language) for language in LANGUAGES}

    def test_languages_have_the_same_keys(self):
        english = set(self.tables["en_US"])
        for language, table in self.tables.items():
            with self.subTest(language=language):
                self.assertEqual(sorted(english - set(table)), [], "missing")
                self.assertEqual(sorted(set(table) - english), [], "not in en_US")

    def test_every_text_is_filled(self):
        for language, table in self.tables.items():
            for key, text in table.items():
                with self.subTest(language=language, key=key):
                    self.assertIsInstance(text, str)
                    self.assertNotEqual(text.strip(), "")

    def test_translations_keep_the_placeholders(self):
        english = self.tables["en_US"]
        for language, table in self.tables.items():
            for key, text in table.items():
                if key in english:
                    with self.subTest(language=language, key=key):
                        self.assertEqual(PLACEHOLDER.findall(text), PLACEHOLDER.findall(english[key]))

    def test_every_key_in_use_exists(self):
        for key, where in used_keys().items():
            for language, table in self.tables.items():
                with self.subTest(key=key, language=language):
                    self.assertTrue(key in table, f"{key} is used in {where}")


if __name__ == "__main__":
    unittest.main()
