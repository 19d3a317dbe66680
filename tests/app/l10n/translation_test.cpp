// Checks over the translated texts themselves: the fixed fragments each language must carry, texts
// left in English by mistake, Taiwanese texts inherited in simplified script, and punctuation that
// breaks in a mirrored layout.

#include "l10n/app_localizations.h"
#include "text_catalog.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace zorim::app;
namespace catalog = zorim::l10n_generator;
using nlohmann::json;

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The source data, loaded through the generator's own checks: it names the keys, their parameters
// and the "untranslated" marks that the compiled tables no longer carry.
const catalog::Catalog &sourceCatalog() {
    static const catalog::Catalog loaded = [] {
        const std::string folder = ZORIM_L10N_SOURCE_DIR;
        return catalog::loadCatalog(readFile(folder + "/languages.json"), [&](const std::string &code) {
            return readFile(folder + "/texts/" + code + ".json");
        });
    }();
    return loaded;
}

/// One text of a language as the program shows it, with each argument written "{name}".
struct ShownText {
    std::string key;  // "toolkit.<key>" for the toolkit's texts
    std::string form; // plural form name, empty for a single text
    QString text;
    bool untranslated = false;
};

QString render(const l10n::TextForm &form, const catalog::KeySignature &key) {
    QString out;
    for (int i = 0; i < form.count; ++i) {
        const l10n::TextPart &part = form.parts[i];
        if (part.argument < 0)
            out += QStringView(part.text, part.size);
        else
            out += u'{' + QString::fromStdString(key.parameters[static_cast<std::size_t>(part.argument)].name) + u'}';
    }
    return out;
}

/// Every text of one language class from the compiled tables, the toolkit's included.
std::vector<ShownText> shownTexts(const std::string &code) {
    const catalog::Catalog &source = sourceCatalog();
    const catalog::Language &language = source.language(code);
    const l10n::LanguageTable &table = l10n::languageTable(code);
    std::vector<ShownText> texts;
    int pluralRow = 0;
    for (std::size_t i = 0; i < source.keys.size(); ++i) {
        const catalog::KeySignature &key = source.keys[i];
        const bool untranslated = source.text(language, key.name).untranslated;
        if (!key.pluralParameter) {
            texts.push_back({key.name, {}, render(table.texts[i], key), untranslated});
            continue;
        }
        for (int form = 0; form < l10n::kPluralFormCount; ++form) {
            const l10n::TextForm &compiled = table.plurals[pluralRow][form];
            if (compiled.count > 0)
                texts.push_back({key.name, catalog::kPluralFormNames[static_cast<std::size_t>(form)],
                                 render(compiled, key), untranslated});
        }
        ++pluralRow;
    }
    const catalog::KeySignature none;
    for (std::size_t i = 0; i < source.toolkitKeys.size(); ++i)
        texts.push_back({"toolkit." + source.toolkitKeys[i], {}, render(table.toolkit[i], none), false});
    return texts;
}

bool fullyTranslated(const std::vector<ShownText> &texts) {
    return std::none_of(texts.begin(), texts.end(), [](const ShownText &t) { return t.untranslated; });
}

const ShownText *find(const std::vector<ShownText> &texts, const std::string &key, const std::string &form) {
    for (const ShownText &text : texts)
        if (text.key == key && text.form == form) return &text;
    return nullptr;
}

} // namespace

TEST(Translations, CompiledTablesFollowTheSourceKeyOrder) {
    // The checks below pair the catalog's key names with the compiled tables by position.
    ASSERT_EQ(sourceCatalog().keys.size(), static_cast<std::size_t>(l10n::kKeyCount));
    ASSERT_EQ(sourceCatalog().toolkitKeys.size(), static_cast<std::size_t>(l10n::kToolkitKeyCount));
    const auto english = shownTexts("en");
    EXPECT_EQ(find(english, "conversationRequestTitle", "")->text, "{name} would like to chat with you");
    EXPECT_EQ(find(english, "groupMembersCount", "one")->text, "{count} member");
    EXPECT_EQ(find(english, "toolkit.ok", "")->text, "OK");
}

TEST(Translations, EveryTellingRowAppearsInItsLanguage) {
    const QDir folder(QStringLiteral(ZORIM_TELLING_ROWS_DIR));
    const QStringList files = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << ZORIM_TELLING_ROWS_DIR;
    for (const QString &file : files) {
        const std::string code = QFileInfo(file).completeBaseName().toStdString();
        SCOPED_TRACE(code);
        const json rows = json::parse(readFile(folder.filePath(file).toStdString()));
        ASSERT_TRUE(rows.is_array() && !rows.empty());
        const auto texts = shownTexts(code);
        for (const json &row : rows) {
            const std::string key = row.at("key");
            // A leading "^" asks for the fragment at the start: where a language puts the name first.
            QString fragment = QString::fromStdString(row.at("fragment").get<std::string>());
            const bool atStart = fragment.startsWith(u'^');
            if (atStart) fragment.remove(0, 1);
            bool keyFound = false;
            bool present = false;
            for (const ShownText &text : texts) {
                if (text.key != key) continue;
                keyFound = true;
                present = present || (atStart ? text.text.startsWith(fragment) : text.text.contains(fragment));
            }
            EXPECT_TRUE(keyFound) << "unknown key " << key;
            EXPECT_TRUE(present) << key << " lacks \"" << fragment.toStdString() << "\"";
        }
    }
}

TEST(Translations, NoTranslatedLanguageLeavesATextInEnglish) {
    const json allowed = json::parse(readFile(ZORIM_SAME_AS_ENGLISH_FILE));
    const auto english = shownTexts("en");
    for (const catalog::Language &language : sourceCatalog().languages) {
        // A class with no texts of its own shows its parent's, which is checked already.
        if (language.code == "en" || (language.extends && language.texts.empty())) continue;
        const auto texts = shownTexts(language.code);
        if (!fullyTranslated(texts)) continue; // still being translated
        SCOPED_TRACE(language.code);
        std::set<std::string> exceptions;
        if (allowed.contains(language.code))
            for (const json &key : allowed.at(language.code))
                exceptions.insert(key.get<std::string>());
        std::set<std::string> same;
        for (const ShownText &text : texts) {
            const ShownText *original = find(english, text.key, text.form);
            if (original && original->text == text.text) same.insert(text.key);
        }
        for (const std::string &key : same)
            EXPECT_TRUE(exceptions.count(key)) << key << " is still the English text";
        // An entry whose text has since been translated must leave the list, so it stays explicit.
        for (const std::string &key : exceptions)
            EXPECT_TRUE(same.count(key)) << key << " differs from English: remove it from the allow-list";
    }
}

TEST(Translations, EveryLanguageKeepsTheShapeOfItsLongTexts) {
    for (std::string_view name : l10n::kLocaleNames) {
        const std::string code(name);
        SCOPED_TRACE(code);
        const auto texts = shownTexts(code);
        // Seven blocks, the last one the language's label, a blank and the year.
        const QStringList policy = find(texts, "privacy_policy_content", "")->text.split(QStringLiteral("\n\n"));
        ASSERT_EQ(policy.size(), 7);
        for (const QString &block : policy)
            EXPECT_FALSE(block.trimmed().isEmpty());
        EXPECT_TRUE(policy.last().endsWith(QStringLiteral(" {year}"))) << policy.last().toStdString();
        EXPECT_EQ(policy.join(u' ').count(QStringLiteral("{year}")), 1);
        EXPECT_EQ(find(texts, "communityRules", "")->text.split(QStringLiteral("\n\n")).size(), 3);
        // One dialog button, two keys: a translation must not let them drift apart.
        EXPECT_EQ(find(texts, "bleContinue", "")->text, find(texts, "continueAction", "")->text);
    }
}

TEST(Translations, TaiwaneseTextsTakenFromChineseAreAlreadyTraditional) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> toTraditional(
        icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
    ASSERT_TRUE(U_SUCCESS(status) && toTraditional) << u_errorName(status);
    const auto chinese = shownTexts("zh");
    const auto taiwanese = shownTexts("zh_TW");
    int checked = 0;
    for (const ShownText &text : taiwanese) {
        const ShownText *simplified = find(chinese, text.key, text.form);
        if (text.untranslated || !simplified || simplified->text != text.text) continue;
        icu::UnicodeString converted(reinterpret_cast<const UChar *>(text.text.utf16()), text.text.size());
        toTraditional->transliterate(converted);
        const QString result(reinterpret_cast<const QChar *>(converted.getBuffer()), converted.length());
        EXPECT_EQ(result, text.text) << text.key << " keeps simplified characters";
        ++checked;
    }
    // Numbers and units alike in both scripts are the least a translated table shares.
    if (fullyTranslated(taiwanese)) EXPECT_GT(checked, 0);
}

TEST(Translations, RightToLeftTextsUseTheirOwnPunctuation) {
    // U+061F, U+061B and U+060C replace these; a comma between digits is a number's group separator.
    for (const char *code : {"ar", "ur"}) {
        SCOPED_TRACE(code);
        for (const ShownText &text : shownTexts(code)) {
            if (text.untranslated) continue;
            const QString &s = text.text;
            for (qsizetype i = 0; i < s.size(); ++i) {
                const QChar c = s[i];
                if (c == u',' && i > 0 && i + 1 < s.size() && s[i - 1].isDigit() && s[i + 1].isDigit()) continue;
                EXPECT_FALSE(c == u'?' || c == u';' || c == u',')
                    << text.key << " " << text.form << ": ASCII '" << char(c.unicode()) << "' at " << i;
            }
        }
    }
}
