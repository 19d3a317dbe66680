/*
 * Tests the localization generator: loadCatalog reads a manifest of languages, with their class
 * names, plural forms and optional parent, and then one text file per language. load gets each
 * file through a callback. A bad input makes loadCatalog throw a CatalogError whose message names
 * the language and key. writeSources turns an accepted catalog into generated source files keyed
 * by file name. accessorName maps a text key to the C++ method name used for it.
 */
#include "code_writer.h"
#include "text_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace zorim::l10n_generator;

namespace {

// A small catalog in the shape of the real one: English declares the keys, Arabic needs six plural
// forms, the Taiwanese class extends Chinese and may leave keys to it.
const char *const kManifest = R"([
  {"code": "en", "className": "AppLocalizationsEn", "pluralForms": ["one", "other"]},
  {"code": "de", "className": "AppLocalizationsDe", "pluralForms": ["one", "other"]},
  {"code": "ar", "className": "AppLocalizationsAr", "pluralForms": ["zero", "one", "two", "few", "many", "other"]},
  {"code": "zh", "className": "AppLocalizationsZh", "pluralForms": ["one", "other"]},
  {"code": "zh_TW", "className": "AppLocalizationsZhTw", "extends": "zh"}
])";

// English alone declares parameter types, the plural parameter, and the "unused" list through
// which tooLong takes limit but does not show it. The other languages give only strings or
// per-form objects. German marks greet as untranslated, and zh_TW supplies only greet with an
// empty toolkit, leaving everything else to its parent. Each test copies this map and replaces at
// most one file.
std::map<std::string, std::string> validFiles() {
    return {
        {"en", R"({"locale": "en", "texts": {
            "hello": "Hello",
            "greet": {"parameters": {"name": "text"}, "text": "Hi {name}"},
            "members": {"parameters": {"count": "integer"}, "plural": "count", "one": "{count} member", "other": "{count} members"},
            "tooLong": {"parameters": {"limit": "integer"}, "unused": ["limit"], "text": "At most 40."}
          }, "toolkit": {"ok": "OK"}})"},
        {"de", R"({"locale": "de", "texts": {
            "hello": "Hallo",
            "greet": {"text": "Hallo {name}", "untranslated": true},
            "members": {"one": "{count} Mitglied", "other": "{count} Mitglieder"},
            "tooLong": "Höchstens 40."
          }, "toolkit": {"ok": "OK"}})"},
        {"ar", R"({"locale": "ar", "texts": {
            "hello": "مرحبا",
            "greet": "{name} مرحبا",
            "members": {"zero": "لا أعضاء", "one": "عضو واحد", "two": "عضوان", "few": "{count} أعضاء", "many": "{count} عضوًا", "other": "{count} عضو"},
            "tooLong": "40"
          }, "toolkit": {"ok": "حسنًا"}})"},
        {"zh", R"({"locale": "zh", "texts": {
            "hello": "你好", "greet": "你好{name}", "members": {"one": "{count}名成员", "other": "{count}名成员"}, "tooLong": "40"
          }, "toolkit": {"ok": "确定"}})"},
        {"zh_TW", R"({"locale": "zh_TW", "texts": {"greet": "您好{name}"}, "toolkit": {}})"},
    };
}

// files.at throws std::out_of_range for a code that is not in the map, so every language in the
// manifest needs an entry. If no manifest is passed, kManifest is used.
Catalog load(const std::map<std::string, std::string> &files, const std::string &manifest = kManifest) {
    return loadCatalog(manifest, [&](const std::string &code) { return files.at(code); });
}

} // namespace

// Texts that zh_TW leaves out resolve through its parent class zh.
TEST(TextGenerator, AcceptsACompleteCatalogAndDerivesTheTaiwaneseClassFromChinese) {
    const Catalog catalog = load(validFiles());
    const auto &taiwan = catalog.language("zh_TW");
    // A single text keeps its parts in the Other slot, and front() is its first part; hello and
    // the toolkit ok come from zh, while greet is zh_TW's own.
    EXPECT_EQ(catalog.text(taiwan, "hello").forms[kOtherForm]->front().literal, u"你好");
    EXPECT_EQ(catalog.text(taiwan, "greet").forms[kOtherForm]->front().literal, u"您好");
    EXPECT_EQ(catalog.toolkitText(taiwan, "ok"), u"确定");

    // The derived class must inherit from zh's generated class, an integer parameter must appear
    // as int, and a text parameter must appear as const QString &.
    const auto sources = writeSources(catalog);
    const std::string &header = sources.at("app_localizations.h");
    EXPECT_NE(header.find("class AppLocalizationsZhTw final : public AppLocalizationsZh"), std::string::npos);
    EXPECT_NE(header.find("QString members(int count) const;"), std::string::npos);
    EXPECT_NE(sources.at("app_texts.h").find("Q_INVOKABLE QString greet(const QString &name) const"),
              std::string::npos);
}

// Each case breaks one file, and the message must match exactly, naming the language and key.
TEST(TextGenerator, RefusesBrokenInputsNamingLanguageAndKey) {
    struct Case {
        const char *what;
        const char *code;
        std::string file; // replaces the language's file
        const char *message;
    };
    // Placeholders are compared as a set against English, and an empty set is written "none".
    // Because tooLong's limit is listed as unused, English has no placeholder there, so a
    // translation that shows {limit} is refused. Doubled braces are not an escape and count as
    // unbalanced. Toolkit keys say "toolkit key", and errors about a whole file name only the
    // language.
    const std::vector<Case> cases = {
        {"missing key", "de",
         R"({"locale": "de", "texts": {"greet": "Hallo {name}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "hello": missing key)"},
        {"extra key", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "bye": "Tschüss", "greet": "Hallo {name}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "bye": extra key, English has no such text)"},
        {"extra key in a derived class", "zh_TW", R"({"locale": "zh_TW", "texts": {"bye": "再見"}})",
         R"(language "zh_TW", key "bye": extra key, English has no such text)"},
        {"misspelt placeholder", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {nam}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "greet": placeholders {nam} differ from English {name})"},
        {"placeholder left out", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "greet": placeholders none differ from English {name})"},
        {"documented unused parameter used", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {name}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "Höchstens {limit}"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "tooLong": placeholders {limit} differ from English none)"},
        {"missing plural form", "ar",
         R"({"locale": "ar", "texts": {"hello": "x", "greet": "{name}", "members": {"zero": "a", "one": "b", "two": "c", "many": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "x"}})",
         R"(language "ar", key "members": missing plural form "few")"},
        {"plural form the language does not use", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {name}", "members": {"one": "{count}", "few": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "members": plural form "few" is not used by the language)"},
        {"plural text without forms", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {name}", "members": "{count} Mitglieder", "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "members": a plural text needs its plural forms)"},
        {"unclosed brace", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {name", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "greet": unbalanced brace)"},
        {"stray closing brace", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo}", "greet": "Hallo {name}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "hello": unbalanced brace)"},
        {"nested brace", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {{name}}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {"ok": "OK"}})",
         R"(language "de", key "greet": unbalanced brace)"},
        {"missing toolkit text", "de",
         R"({"locale": "de", "texts": {"hello": "Hallo", "greet": "Hallo {name}", "members": {"one": "{count}", "other": "{count}"}, "tooLong": "40"}, "toolkit": {}})",
         R"(language "de", toolkit key "ok": missing key)"},
        {"English placeholder without a parameter", "en",
         R"({"locale": "en", "texts": {"hello": "Hello {who}", "greet": {"parameters": {"name": "text"}, "text": "Hi {name}"}, "members": {"parameters": {"count": "integer"}, "plural": "count", "one": "{count}", "other": "{count}"}, "tooLong": {"parameters": {"limit": "integer"}, "unused": ["limit"], "text": "40"}}, "toolkit": {"ok": "OK"}})",
         R"(language "en", key "hello": placeholder {who} is not a parameter)"},
        {"file of another language", "de", R"({"locale": "fr", "texts": {}})",
         R"(language "de": the file needs its locale and a texts object)"},
    };
    // Each case starts from a fresh copy of the valid files, so the only fault is the one under
    // test.
    for (const auto &c : cases) {
        auto files = validFiles();
        files[c.code] = c.file;
        try {
            load(files);
            // Reaching this line means the broken input loaded.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const CatalogError &error) {
            // Only CatalogError is caught; any other exception escapes and fails the test.
            EXPECT_EQ(std::string(error.what()), c.message) << c.what;
        }
    }
}

// A language that lists only "other" is refused, because the loader requires one and other for
// every language, English included.
TEST(TextGenerator, RefusesAManifestWithoutTheFormsEveryLanguageNeeds) {
    const std::string manifest = R"([
      {"code": "en", "className": "AppLocalizationsEn", "pluralForms": ["other"]}
    ])";
    try {
        load(validFiles(), manifest);
        ADD_FAILURE() << "accepted";
    } catch (const CatalogError &error) {
        // The check runs on the manifest entry, so the error names the language and no key.
        EXPECT_EQ(std::string(error.what()), R"(language "en": every language gives the plural forms one and other)");
    }
}

// An underscore is added only when the whole key is a C++ keyword; a longer key that starts with
// one, or a name that is not a keyword, is kept as it is.
TEST(TextGenerator, AccessorsOfKeysThatAreCppKeywordsTakeAnUnderscore) {
    EXPECT_EQ(accessorName("delete"), "delete_");
    EXPECT_EQ(accessorName("delete_all_messages"), "delete_all_messages");
    EXPECT_EQ(accessorName("connect"), "connect");
}
