#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorim::l10n_generator {

/// A refusal of the text data; `what()` names the language and the key at fault.
class CatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::array<const char *, 6> kPluralFormNames = {"zero", "one", "two", "few", "many", "other"};
inline constexpr int kOtherForm = 5;

/// A text split into literals and placeholders; `argument` is empty for a literal.
struct TextPiece {
    std::u16string literal;
    std::string argument;
};
using CompiledText = std::vector<TextPiece>;

struct Parameter {
    std::string name;
    bool integer = false;
};

/// A key as English declares it: its parameters, the plural parameter if any, and the parameters
/// that no language uses.
struct KeySignature {
    std::string name;
    std::vector<Parameter> parameters;
    std::optional<std::string> pluralParameter;
    std::vector<std::string> unused;
};

/// One language's text of one key: a single form, or one per plural form (index = form).
struct LanguageText {
    std::array<std::optional<CompiledText>, 6> forms;
    bool untranslated = false;
};

struct Language {
    std::string code;
    std::string className;
    std::string description;
    std::optional<std::string> extends; // the class whose texts stand where this one gives none
    std::vector<int> pluralForms;       // empty for a derived class: it takes its parent's
    std::map<std::string, LanguageText> texts;
    std::map<std::string, std::u16string> toolkit;
};

/// Every language and key, checked: the same key set everywhere (a derived class may leave keys
/// to its parent), the same placeholders as English, the plural forms each language needs.
struct Catalog {
    std::vector<KeySignature> keys;       // in the order of the English file
    std::vector<std::string> toolkitKeys; // likewise
    std::vector<Language> languages;      // in the order of the manifest (the supported locales)

    const Language &language(const std::string &code) const;
    /// The effective text of a key: the language's own, else its parent's.
    const LanguageText &text(const Language &language, const std::string &key) const;
    std::u16string toolkitText(const Language &language, const std::string &key) const;
    std::vector<int> pluralForms(const Language &language) const;
};

/// Reads a data file by language code; throws when it cannot.
using FileReader = std::function<std::string(const std::string &code)>;

/// Parses and checks the manifest and every language file it names; throws `CatalogError`.
Catalog loadCatalog(const std::string &manifestText, const FileReader &readLanguageFile);

/// Splits a text at its placeholders ("{name}"); throws `CatalogError` on an unbalanced brace.
CompiledText compileText(const std::string &utf8, const std::string &where);

} // namespace zorim::l10n_generator
