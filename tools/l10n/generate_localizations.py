#!/usr/bin/env python3
"""Writes the AppLocalizations C++ sources from the one text table.

The table (app/shell/l10n/texts.json) lists every key with its kind, its typed
placeholders and its texts. The kind decides which languages carry a text of
their own; every other language falls back at generation time, so the running
application only indexes arrays.

Usage: generate_localizations.py TABLE OUT_DIR

Writes OUT_DIR/app_localizations.h, OUT_DIR/app_localizations.cpp and
OUT_DIR/app_localizations_key_check.inc (the call list the key check test runs).
Every fault stops the build: an unknown language, a placeholder mismatch, a
table its kind calls for without its own text, an English text holding CJK
characters (English is written for English readers; the names of languages in
their own script carry "ownName"), a plural text without the forms its
language uses.

A key whose text depends on a count names that integer placeholder under
"plural"; its texts are then either one text (a language without plural forms,
or the same words for every count) or an object of CLDR cardinal categories
("zero", "one", "two", "few", "many", "other") holding exactly the categories
the language uses for whole numbers, "other" always among them; the English
text of a counted key always has its forms. A form other than "other" may leave
out the count ("عقدتان", two nodes).
"""

import json
import os
import re
import sys

# Lookup order: the first language whose code equals the locale's wins.
LANGUAGES = ["ar", "de", "en", "es", "fr", "hi", "id", "ja", "ko", "pt", "ru",
             "th", "tr", "vi", "zh"]
TABLES = LANGUAGES + ["zh_TW"]

OWN_TEXTS = {
    16: set(TABLES),
    4: {"ar", "en", "zh", "zh_TW"},
    3: {"en", "zh", "zh_TW"},
    2: {"en", "zh"},
    1: {"en"},
}

# The CLDR cardinal categories each table uses for whole numbers, "other" included (it
# also carries counts the rules do not reach, such as a Spanish million).
PLURAL_CATEGORIES = ["zero", "one", "two", "few", "many", "other"]
PLURAL_FORMS = {
    "ar": {"zero", "one", "two", "few", "many", "other"},
    "de": {"one", "other"}, "en": {"one", "other"}, "es": {"one", "other"},
    "fr": {"one", "other"}, "hi": {"one", "other"}, "pt": {"one", "other"},
    "tr": {"one", "other"}, "ru": {"one", "few", "many", "other"},
    "id": {"other"}, "ja": {"other"}, "ko": {"other"}, "th": {"other"},
    "vi": {"other"}, "zh": {"other"}, "zh_TW": {"other"},
}
# Ideographs, kana, hangul, CJK punctuation and full-width forms: none belongs in English.
CJK = re.compile("[\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af"
                 "\uf900-\ufaff\uff00-\uffef]")

PARAM_TYPES = {"text": "const QString&", "int": "int", "int64": "qint64",
               "double": "double"}
PLACEHOLDER = re.compile(r"\{([A-Za-z][A-Za-z0-9]*)\}")
KEY_NAME = re.compile(r"^[a-z][A-Za-z0-9]*$")
CPP_RESERVED = {"and", "or", "not", "xor", "delete", "new", "default", "break",
                "case", "class", "const", "continue", "do", "else", "for", "if",
                "int", "return", "switch", "while", "private", "public",
                "register", "template", "this", "union", "try", "catch", "throw",
                "auto", "char", "double", "float", "long", "short", "static",
                "struct", "true", "false", "void", "volatile", "operator",
                "export", "module", "import", "asm", "bool", "enum", "explicit",
                "extern", "friend", "goto", "inline", "mutable", "namespace",
                "protected", "signed", "sizeof", "typedef", "typeid", "typename",
                "unsigned", "using", "virtual", "signals", "slots", "emit"}
# Members of AppLocalizations itself; a key cannot take these names.
CLASS_MEMBERS = {"of", "localeName", "text", "message"}


def accessor_name(key):
    """The key itself, with "_" appended where C++ reserves the word (register_)."""
    return key + "_" if key in CPP_RESERVED else key


class TableError(Exception):
    pass


def fallback_chain(table, kind):
    """Where a table looks for a key's text, in order."""
    if table == "zh_TW":
        return ["zh_TW", "zh", "en"]
    return [table, "en"]


def resolve_language(entry, table):
    """The table whose own text a table shows for the entry."""
    kind = entry["kind"]
    texts = entry["texts"]
    for lang in fallback_chain(table, kind):
        if lang in OWN_TEXTS[kind] and lang in texts:
            return lang
    return "en"


def resolve(entry, table):
    return entry["texts"][resolve_language(entry, table)]


def check_entry(entry, seen):
    key = entry.get("key")
    if not isinstance(key, str) or not KEY_NAME.match(key) or key in CLASS_MEMBERS:
        raise TableError("bad key name %r" % (key,))
    if key in seen:
        raise TableError("duplicate key %s" % key)
    seen.add(key)
    kind = entry.get("kind")
    if kind not in OWN_TEXTS:
        raise TableError("%s: unknown kind %r" % (key, kind))
    params = entry.get("params", [])
    names = []
    for p in params:
        if p.get("type") not in PARAM_TYPES:
            raise TableError("%s: placeholder %r has unknown type" % (key, p))
        if not KEY_NAME.match(p.get("name", "")) or p["name"] in CPP_RESERVED:
            raise TableError("%s: bad placeholder name %r" % (key, p))
        names.append(p["name"])
    if len(set(names)) != len(names):
        raise TableError("%s: placeholder named twice" % key)
    if len(names) > 9:
        raise TableError("%s: too many placeholders" % key)
    plural = entry.get("plural")
    if plural is not None:
        kinds = {p["name"]: p["type"] for p in params}
        if kinds.get(plural) not in ("int", "int64"):
            raise TableError("%s: plural %r is not an integer placeholder" % (key, plural))
    texts = entry.get("texts", {})
    for lang, text in texts.items():
        if lang not in TABLES:
            raise TableError("%s: unknown language %s" % (key, lang))
        if lang not in OWN_TEXTS[kind]:
            raise TableError("%s: kind %d has no %s text" % (key, kind, lang))
        for form, words in forms_of(key, lang, text, plural):
            check_text("%s/%s%s" % (key, lang, "/" + form if form else ""), words, names,
                       plural if form not in (None, "other") else None)
    english = texts.get("en")
    if plural is not None and not isinstance(english, dict):
        raise TableError("%s/en: a counted text needs the forms one, other" % key)
    if not entry.get("ownName") and english is not None:
        for _, words in forms_of(key, "en", english, plural):
            if CJK.search(words):
                raise TableError("%s/en: CJK characters in the English text %r" % (key, words))
    if entry.get("ownName") and len(set(json.dumps(t, ensure_ascii=False) for t in texts.values())) > 1:
        raise TableError("%s: a name in its own script is the same in every table" % key)
    gaps = [lang for lang in sorted(OWN_TEXTS[kind]) if lang not in texts]
    if gaps:
        raise TableError("%s: no %s text" % (key, ", ".join(gaps)))


def forms_of(key, lang, text, plural):
    """(category or None, text) of each form of a table's text."""
    if not isinstance(text, dict):
        return [(None, text)]
    if plural is None:
        raise TableError("%s/%s: plural forms without a plural placeholder" % (key, lang))
    if set(text) != PLURAL_FORMS[lang]:
        raise TableError("%s/%s: plural forms %s, expected %s"
                         % (key, lang, ", ".join(sorted(text)), ", ".join(sorted(PLURAL_FORMS[lang]))))
    return [(form, text[form]) for form in PLURAL_CATEGORIES if form in text]


def check_text(where, text, names, optional):
    if not isinstance(text, str) or text == "":
        raise TableError("%s: empty text" % where)
    if any(ord(c) < 0x20 and c != "\n" for c in text):
        raise TableError("%s: control character in text" % where)
    rest = PLACEHOLDER.sub("", text)
    if "{" in rest or "}" in rest:
        raise TableError("%s: stray brace" % where)
    used = PLACEHOLDER.findall(text)
    expected = [n for n in names if n != optional or n in used]
    if sorted(used) != sorted(expected):
        raise TableError("%s: placeholders %s, expected %s" % (where, used, expected))


def cpp_string(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif code < 0x20:
            # Three octal digits end the escape: a hex one would swallow a following
            # letter a-f ("{n}d" must stay the placeholder and a "d").
            out.append("\\%03o" % code)
        elif code > 0x7e:
            out.append("\\u%04x" % code if code <= 0xFFFF else "\\U%08x" % code)
        else:
            out.append(ch)
    return 'u"' + "".join(out) + '"'


def compile_template(text, names):
    """Placeholders become the control characters U+0001.. (argument 1..)."""
    return PLACEHOLDER.sub(lambda m: chr(1 + names.index(m.group(1))), text)


def signature(entry, with_names=True):
    parts = []
    for p in entry.get("params", []):
        t = PARAM_TYPES[p["type"]]
        parts.append(t + (" " + p["name"] if with_names else ""))
    return ", ".join(parts)


def argument_text(p):
    if p["type"] == "text":
        return p["name"]
    return "QString::number(%s)" % p["name"]


HEADER_TOP = """// Generated by tools/l10n/generate_localizations.py from app/shell/l10n/texts.json.
// Do not edit: change the table and rebuild.
#pragma once

#include "app/shell/l10n/locale_controller.h"
#include "app/shell/l10n/locale_support.h"

#include <QLocale>
#include <QString>
#include <QStringList>

class QWidget;
struct AppPluralForms;

// The texts of one language. Tables are immutable; lookupAppLocalizations hands
// out process-wide instances, so references stay valid for the whole run.
class AppLocalizations {
public:
    // "ar", "de", ..., "zh" or "zh_TW".
    const QString& localeName() const { return m_localeName; }

    // The table of the application's current locale (LocaleController); the
    // widget is accepted for call sites that have one and may be null.
    static const AppLocalizations& of(const QWidget* widget = nullptr);

    // One accessor per key, named as the key; a key that C++ reserves takes a
    // trailing "_" (register_). Values are inserted as given, integers in plain
    // decimal digits; nothing is trimmed, quoted or formatted.
"""

HEADER_BOTTOM = """
    AppLocalizations(const AppLocalizations&) = delete;
    AppLocalizations& operator=(const AppLocalizations&) = delete;

private:
    friend const AppLocalizations& lookupAppLocalizations(const QLocale& locale);
    AppLocalizations(QString localeName, const unsigned short* index, const AppPluralForms* plurals);
    QString text(int key) const;
    QString message(int key, std::initializer_list<QString> values) const;
    // The form of a counted text that the count takes in the language the text is written in.
    QString pluralMessage(int plural, qint64 count, std::initializer_list<QString> values) const;

    QString m_localeName;
    const unsigned short* m_index;
    const AppPluralForms* m_plurals;
};

// The table for a locale: zh with the country TW gets Traditional Chinese,
// otherwise the first supported language equal to the locale's. Throws
// UnsupportedLocaleError for any other language.
const AppLocalizations& lookupAppLocalizations(const QLocale& locale);

// Whether lookupAppLocalizations has a table for the locale.
bool isSupportedLocale(const QLocale& locale);

// The codes of the sixteen tables, in lookup order with zh_TW last.
QStringList appLocalizationTableNames();
"""


def generate(table_path, out_dir):
    with open(table_path, encoding="utf-8") as f:
        table = json.load(f)
    entries = table["keys"]
    seen = set()
    for entry in entries:
        check_entry(entry, seen)

    pool = []
    pool_index = {}
    names_of = {e["key"]: [p["name"] for p in e.get("params", [])] for e in entries}

    def intern(text):
        if text not in pool_index:
            pool_index[text] = len(pool)
            pool.append(text)
        return pool_index[text]

    def form_text(text, form):
        return text.get(form, text["other"]) if isinstance(text, dict) else text

    plurals = [e for e in entries if e.get("plural")]
    plural_number = {e["key"]: i for i, e in enumerate(plurals)}
    indexes = {}
    plural_rows = {}
    for t in TABLES:
        indexes[t] = [intern(compile_template(form_text(resolve(e, t), "other"), names_of[e["key"]]))
                      for e in entries]
        rows = []
        for e in plurals:
            # The count picks a form by the rules of the language the text is written in,
            # which is English where the table falls back to it.
            owner = resolve_language(e, t)
            text = resolve(e, t)
            rows.append((TABLES.index(owner),
                         [intern(compile_template(form_text(text, f), names_of[e["key"]]))
                          for f in PLURAL_CATEGORIES]))
        plural_rows[t] = rows
    if len(pool) > 0xFFFF:
        raise TableError("too many texts")

    h = [HEADER_TOP]
    for i, e in enumerate(entries):
        if e.get("params"):
            h.append("    QString %s(%s) const;\n" % (accessor_name(e["key"]), signature(e)))
        else:
            h.append("    QString %s() const { return text(%d); }\n" % (accessor_name(e["key"]), i))
    h.append(HEADER_BOTTOM)

    c = ['// Generated by tools/l10n/generate_localizations.py from '
         'app/shell/l10n/texts.json.\n',
         '#include "app/shell/l10n/app_localizations.h"\n\n',
         '#include <QStringView>\n\n#include <utility>\n\n',
         'namespace {\n\n',
         'constexpr int kKeyCount = %d;\n\n' % len(entries),
         'constexpr QStringView kTexts[] = {\n']
    for text in pool:
        c.append("    QStringView(%s),\n" % cpp_string(text))
    c.append("};\n\n")
    for t in TABLES:
        c.append("constexpr unsigned short kIndex_%s[kKeyCount] = {" % t)
        for i, v in enumerate(indexes[t]):
            c.append(("\n    " if i % 16 == 0 else " ") + "%d," % v)
        c.append("\n};\n\n")
    c.append("} // namespace\n\n")
    c.append("// The table whose rules pick the form, then the text of each category from zero to other.\n")
    c.append("struct AppPluralForms {\n    unsigned char rules;\n    unsigned short forms[6];\n};\n\n")
    c.append("namespace {\n\n")
    c.append("constexpr QStringView kRuleTables[] = {%s};\n\n"
             % ", ".join('u"%s"' % t for t in TABLES))
    for t in TABLES:
        # One placeholder row keeps the array non-empty for a table without counted texts.
        rows = plural_rows[t] or [(0, [0] * 6)]
        c.append("constexpr AppPluralForms kPlural_%s[] = {\n" % t)
        for owner, forms in rows:
            c.append("    {%d, {%s}},\n" % (owner, ", ".join(str(f) for f in forms)))
        c.append("};\n\n")
    c.append("} // namespace\n\n")
    c.append("""AppLocalizations::AppLocalizations(QString localeName, const unsigned short* index, const AppPluralForms* plurals)
    : m_localeName(std::move(localeName)), m_index(index), m_plurals(plurals)
{
}

QString AppLocalizations::pluralMessage(int plural, qint64 count, std::initializer_list<QString> values) const
{
    const AppPluralForms& forms = m_plurals[plural];
    const PluralCategory category = pluralCategory(kRuleTables[forms.rules], count);
    return fillLocalizedTemplate(kTexts[forms.forms[static_cast<int>(category)]], values);
}

QString AppLocalizations::text(int key) const
{
    return kTexts[m_index[key]].toString();
}

QString AppLocalizations::message(int key, std::initializer_list<QString> values) const
{
    return fillLocalizedTemplate(kTexts[m_index[key]], values);
}

""")
    for i, e in enumerate(entries):
        if not e.get("params"):
            continue
        args = ", ".join(argument_text(p) for p in e["params"])
        if e.get("plural"):
            c.append("QString AppLocalizations::%s(%s) const\n{\n    return pluralMessage(%d, %s, {%s});\n}\n\n"
                     % (accessor_name(e["key"]), signature(e), plural_number[e["key"]], e["plural"], args))
        else:
            c.append("QString AppLocalizations::%s(%s) const\n{\n    return message(%d, {%s});\n}\n\n"
                     % (accessor_name(e["key"]), signature(e), i, args))
    c.append("const AppLocalizations& lookupAppLocalizations(const QLocale& locale)\n{\n")
    c.append("    const QString language = QLocale::languageToCode(locale.language());\n")
    c.append("    if (language == u\"zh\" && locale.territory() == QLocale::Taiwan) {\n")
    c.append("        static const AppLocalizations table(QStringLiteral(\"zh_TW\"), kIndex_zh_TW, kPlural_zh_TW);\n")
    c.append("        return table;\n    }\n")
    for lang in LANGUAGES:
        c.append("    if (language == u\"%s\") {\n" % lang)
        c.append("        static const AppLocalizations table(QStringLiteral(\"%s\"), kIndex_%s, kPlural_%s);\n"
                 % (lang, lang, lang))
        c.append("        return table;\n    }\n")
    c.append("    throw UnsupportedLocaleError(locale);\n}\n\n")
    c.append("bool isSupportedLocale(const QLocale& locale)\n{\n")
    c.append("    static const QStringList languages = {%s};\n"
             % ", ".join('QStringLiteral("%s")' % lang for lang in LANGUAGES))
    c.append("    return languages.contains(QLocale::languageToCode(locale.language()));\n}\n\n")
    c.append("QStringList appLocalizationTableNames()\n{\n    return {%s};\n}\n"
             % ", ".join('QStringLiteral("%s")' % t for t in TABLES))

    k = ["// Generated by tools/l10n/generate_localizations.py: one row per key,\n",
         "// calling the accessor with a sentinel for each placeholder.\n"]
    for i, e in enumerate(entries):
        call_args = []
        sentinels = []
        for j, p in enumerate(e.get("params", [])):
            if p["type"] == "text":
                value = "\u27e6%s\u27e7" % p["name"]
                call_args.append("QStringLiteral(%s)" % cpp_string(value)[1:])
                sentinels.append('{QStringLiteral("%s"), QStringLiteral(%s)}'
                                 % (p["name"], cpp_string(value)[1:]))
            else:
                number = 900001 + 1000 * j
                call_args.append(str(number))
                sentinels.append('{QStringLiteral("%s"), QStringLiteral("%d")}'
                                 % (p["name"], number))
        k.append('{QStringLiteral("%s"), {%s}, [](const AppLocalizations& l) { return l.%s(%s); }},\n'
                 % (e["key"], ", ".join(sentinels), accessor_name(e["key"]), ", ".join(call_args)))

    os.makedirs(out_dir, exist_ok=True)
    for name, parts in (("app_localizations.h", h), ("app_localizations.cpp", c),
                        ("app_localizations_key_check.inc", k)):
        path = os.path.join(out_dir, name)
        content = "".join(parts)
        # Leave unchanged files alone so a table edit rebuilds only what it must.
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read() == content:
                    continue
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        generate(argv[1], argv[2])
    except (TableError, KeyError, ValueError) as e:
        sys.stderr.write("generate_localizations: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
