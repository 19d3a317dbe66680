/*
 * Loads and checks the localization catalog: the manifest lists the languages, each language file
 * is parsed, and its texts are compiled into literal and placeholder pieces; every problem raises
 * `CatalogError` with a location prefix. `loadCatalog` works in a fixed order: read the manifest,
 * parse every file, take the keys, parameters and toolkit keys from English, read each language's
 * texts and toolkit strings against them, then check placeholders. The `Catalog` lookups fall back
 * to the extended language for texts, toolkit strings and plural forms, which works because the
 * manifest allows only one level of extension.
 */
#include "text_catalog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace zorim::l10n_generator {

namespace {

using Json = nlohmann::ordered_json;

// Every error goes through here, so messages read "<where>: <problem>".
[[noreturn]] void fail(const std::string &where, const std::string &problem) {
    throw CatalogError(where + ": " + problem);
}

// Example: at("de", "title") gives language "de", key "title".
std::string at(const std::string &language, const std::string &key) {
    return "language \"" + language + "\", key \"" + key + "\"";
}

std::u16string toUtf16(const std::string &utf8) {
    // The JSON parser has already refused malformed UTF-8.
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        char32_t code = 0;
        int extra = 0;
        // The lead byte gives the payload bits and the count of continuation bytes, as in UTF-8:
        // below 0x80 is a single byte, 110xxxxx starts two bytes, 1110xxxx three, anything else
        // four.
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            extra = 2;
        } else {
            code = byte & 0x07;
            extra = 3;
        }
        // Each continuation byte adds six bits; example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        // Code points beyond the basic plane become a surrogate pair; example: U+1F600 minus
        // 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// The position in `kPluralFormNames` is the form's index everywhere else in the catalog; -1 means
// an unknown name.
int formIndex(const std::string &name) {
    for (std::size_t i = 0; i < kPluralFormNames.size(); ++i)
        if (name == kPluralFormNames[i]) return static_cast<int>(i);
    return -1;
}

// Requires a letter or underscore first, then only letters, digits and underscores, because keys
// and parameters become C++ names.
bool isIdentifier(const std::string &name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::set<std::string> placeholders(const CompiledText &text) {
    std::set<std::string> names;
    for (const auto &piece : text)
        if (!piece.argument.empty()) names.insert(piece.argument);
    return names;
}

// Example: {"count", "name"} gives "{count}, {name}"; an empty set gives "none". The set's
// ordering keeps messages stable.
std::string joined(const std::set<std::string> &names) {
    std::string out;
    for (const auto &name : names)
        out += (out.empty() ? "{" : ", {") + name + "}";
    return out.empty() ? "none" : out;
}

// Parse errors become a `CatalogError` naming the file. Ordered JSON keeps keys in file order,
// which later sets the order of `catalog.keys`.
Json parse(const std::string &text, const std::string &what) {
    try {
        return Json::parse(text);
    } catch (const Json::exception &error) {
        fail(what, std::string("not valid JSON (") + error.what() + ")");
    }
}

std::vector<Language> readManifest(const Json &manifest) {
    if (!manifest.is_array()) fail("languages", "the manifest must be a list");
    std::vector<Language> languages;
    std::set<std::string> codes;
    for (const auto &entry : manifest) {
        if (!entry.is_object() || !entry.contains("code") || !entry["code"].is_string() ||
            !entry.contains("className") || !entry["className"].is_string())
            fail("languages", "every entry needs a code and a className");
        // The description falls back to the code when "language" is absent.
        Language language;
        language.code = entry["code"].get<std::string>();
        language.className = entry["className"].get<std::string>();
        language.description = entry.value("language", language.code);
        if (!isIdentifier(language.className)) fail("language \"" + language.code + "\"", "bad class name");
        if (!codes.insert(language.code).second) fail("language \"" + language.code + "\"", "listed twice");
        // A language either extends another or lists its own plural forms; only the second gets a
        // forms list here.
        if (entry.contains("extends")) {
            language.extends = entry["extends"].get<std::string>();
        } else {
            if (!entry.contains("pluralForms") || !entry["pluralForms"].is_array())
                fail("language \"" + language.code + "\"", "needs pluralForms or extends");
            for (const auto &form : entry["pluralForms"]) {
                const int index = form.is_string() ? formIndex(form.get<std::string>()) : -1;
                if (index < 0) fail("language \"" + language.code + "\"", "unknown plural form " + form.dump());
                language.pluralForms.push_back(index);
            }
            // Sorting lets the check below and `readText` use binary search. The check requires
            // form index 1 and `kOtherForm`.
            std::sort(language.pluralForms.begin(), language.pluralForms.end());
            const auto &forms = language.pluralForms;
            if (!std::binary_search(forms.begin(), forms.end(), 1) ||
                !std::binary_search(forms.begin(), forms.end(), kOtherForm))
                fail("language \"" + language.code + "\"", "every language gives the plural forms one and other");
        }
        languages.push_back(std::move(language));
    }
    // Parents are checked after every entry is read, so a parent may come later in the list; a
    // parent that itself extends is refused, which keeps lookups one level deep.
    for (const auto &language : languages) {
        if (!language.extends) continue;
        auto parent = std::find_if(languages.begin(), languages.end(),
                                   [&](const Language &other) { return other.code == *language.extends; });
        if (parent == languages.end() || parent->extends)
            fail("language \"" + language.code + "\"", "extends an unknown or derived language");
    }
    // English is required because it declares every key in `loadCatalog`.
    if (!codes.count("en")) fail("languages", "English (\"en\") is missing");
    return languages;
}

KeySignature readSignature(const std::string &key, const Json &entry) {
    KeySignature signature;
    signature.name = key;
    // A plain string entry is a key with no parameters and no plural.
    if (!isIdentifier(key)) fail(at("en", key), "a key must be an identifier");
    if (entry.is_string()) return signature;
    if (!entry.is_object()) fail(at("en", key), "a text must be a string or an object");
    if (entry.contains("parameters")) {
        if (!entry["parameters"].is_object()) fail(at("en", key), "parameters must be an object");
        for (const auto &[name, type] : entry["parameters"].items()) {
            if (!isIdentifier(name)) fail(at("en", key), "bad parameter name \"" + name + "\"");
            // Only "text" and "integer" are accepted; the stored flag is true for integer.
            if (type != "text" && type != "integer")
                fail(at("en", key), "parameter \"" + name + "\" must be text or integer");
            signature.parameters.push_back({name, type == "integer"});
        }
    }
    auto declared = [&](const std::string &name) {
        return std::any_of(signature.parameters.begin(), signature.parameters.end(),
                           [&](const Parameter &parameter) { return parameter.name == name; });
    };
    // The plural parameter must name a declared integer parameter, since its value selects the
    // form.
    if (entry.contains("plural")) {
        const std::string name = entry["plural"].get<std::string>();
        auto parameter = std::find_if(signature.parameters.begin(), signature.parameters.end(),
                                      [&](const Parameter &p) { return p.name == name; });
        if (parameter == signature.parameters.end() || !parameter->integer)
            fail(at("en", key), "the plural parameter must be an integer parameter");
        signature.pluralParameter = name;
    }
    // Names listed here are declared parameters that the English text leaves out;
    // `englishPlaceholders` holds the text to that list.
    if (entry.contains("unused")) {
        for (const auto &name : entry["unused"]) {
            if (!name.is_string() || !declared(name.get<std::string>()))
                fail(at("en", key), "unused names no parameter: " + name.dump());
            signature.unused.push_back(name.get<std::string>());
        }
    }
    return signature;
}

/// Reads one language's text of a key into its forms; checks the shape, not the placeholders.
LanguageText readText(const std::string &language, const KeySignature &signature, const Json &entry,
                      const std::vector<int> &pluralForms, bool english) {
    const std::string where = at(language, signature.name);
    LanguageText text;
    // A plain string fills only the other form, which is allowed only for non-plural keys.
    if (entry.is_string()) {
        if (signature.pluralParameter) fail(where, "a plural text needs its plural forms");
        text.forms[kOtherForm] = compileText(entry.get<std::string>(), where);
        return text;
    }
    if (!entry.is_object()) fail(where, "a text must be a string or an object");
    for (const auto &[field, value] : entry.items()) {
        // Non-English texts may be flagged untranslated; any value but true reads as false.
        // English texts do not take this field here.
        if (field == "untranslated" && !english) {
            text.untranslated = value.is_boolean() && value.get<bool>();
            continue;
        }
        // English entries also carry the signature fields, already read by `readSignature`, so
        // they are skipped here.
        if (english && (field == "parameters" || field == "plural" || field == "unused")) continue;
        const int form = formIndex(field);
        // A non-plural key takes its text from "text"; a plural key takes one field per form name,
        // limited to the forms the language uses.
        if (field == "text" && !signature.pluralParameter) {
            if (!value.is_string()) fail(where, "the text must be a string");
            text.forms[kOtherForm] = compileText(value.get<std::string>(), where);
        } else if (form >= 0 && signature.pluralParameter) {
            if (!std::binary_search(pluralForms.begin(), pluralForms.end(), form))
                fail(where, "plural form \"" + field + "\" is not used by the language");
            if (!value.is_string()) fail(where, "plural form \"" + field + "\" must be a string");
            text.forms[static_cast<std::size_t>(form)] = compileText(value.get<std::string>(), where);
        } else {
            fail(where, "unexpected field \"" + field + "\"");
        }
    }
    // Every form the language uses must be given: a language with forms one and other fails when a
    // plural text gives only other.
    if (signature.pluralParameter) {
        for (int form : pluralForms)
            if (!text.forms[static_cast<std::size_t>(form)])
                fail(where,
                     std::string("missing plural form \"") + kPluralFormNames[static_cast<std::size_t>(form)] + "\"");
    } else if (!text.forms[kOtherForm]) {
        fail(where, "missing text");
    }
    return text;
}

/// Every form of a language's text must carry English's placeholders; a plural form may leave out
/// the count (Arabic spells small counts in words).
void checkPlaceholders(const std::string &language, const KeySignature &signature, const LanguageText &text,
                       const std::set<std::string> &english) {
    // Each present form must use exactly English's placeholders, except that a form may drop the
    // plural parameter. Example: with English {count} and {name}, a form with only {name} passes
    // and a form with only {count} fails.
    for (std::size_t form = 0; form < text.forms.size(); ++form) {
        if (!text.forms[form]) continue;
        std::set<std::string> found = placeholders(*text.forms[form]);
        std::set<std::string> expected = english;
        if (signature.pluralParameter && !found.count(*signature.pluralParameter))
            expected.erase(*signature.pluralParameter);
        if (found != expected)
            fail(at(language, signature.name),
                 "placeholders " + joined(found) + " differ from English " + joined(english));
    }
}

// Collects the placeholders of all English forms, then requires each one to be a declared
// parameter. Every declared parameter must be used, unless it is marked unused, in which case it
// must not appear.
std::set<std::string> englishPlaceholders(const KeySignature &signature, const LanguageText &text) {
    std::set<std::string> used;
    for (const auto &form : text.forms)
        if (form) {
            auto names = placeholders(*form);
            used.insert(names.begin(), names.end());
        }
    for (const auto &name : used) {
        const bool declared = std::any_of(signature.parameters.begin(), signature.parameters.end(),
                                          [&](const Parameter &p) { return p.name == name; });
        if (!declared) fail(at("en", signature.name), "placeholder {" + name + "} is not a parameter");
    }
    for (const auto &parameter : signature.parameters) {
        const bool unused =
            std::find(signature.unused.begin(), signature.unused.end(), parameter.name) != signature.unused.end();
        if (unused && used.count(parameter.name))
            fail(at("en", signature.name), "parameter \"" + parameter.name + "\" is marked unused but used");
        if (!unused && !used.count(parameter.name))
            fail(at("en", signature.name), "parameter \"" + parameter.name + "\" is not used");
    }
    return used;
}

} // namespace

// Splits the text into literal and placeholder pieces; example: "Hi {name}!" becomes literal "Hi
// ", placeholder name, literal "!". There is no escape, so any lone brace fails.
CompiledText compileText(const std::string &utf8, const std::string &where) {
    CompiledText text;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) text.push_back({toUtf16(literal), {}});
        literal.clear();
    };
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '}') fail(where, "unbalanced brace");
        if (c != '{') {
            literal += c;
            continue;
        }
        // Searching for either brace makes an opening brace inside a placeholder, as in "{{", fail
        // as unbalanced.
        const std::size_t close = utf8.find_first_of("{}", i + 1);
        if (close == std::string::npos || utf8[close] != '}') fail(where, "unbalanced brace");
        const std::string name = utf8.substr(i + 1, close - i - 1);
        if (!isIdentifier(name)) fail(where, "bad placeholder \"{" + name + "}\"");
        flush();
        text.push_back({{}, name});
        i = close;
    }
    flush();
    return text;
}

// Linear search by code; an unknown code throws.
const Language &Catalog::language(const std::string &code) const {
    for (const auto &language : languages)
        if (language.code == code) return language;
    throw CatalogError("unknown language \"" + code + "\"");
}

// The language's own text wins; otherwise the parent's is used, and `at` throws if the parent
// lacks it too.
const LanguageText &Catalog::text(const Language &lang, const std::string &key) const {
    auto own = lang.texts.find(key);
    if (own != lang.texts.end()) return own->second;
    return language(*lang.extends).texts.at(key);
}

std::u16string Catalog::toolkitText(const Language &lang, const std::string &key) const {
    auto own = lang.toolkit.find(key);
    if (own != lang.toolkit.end()) return own->second;
    return language(*lang.extends).toolkit.at(key);
}

// A derived language always takes its parent's plural forms.
std::vector<int> Catalog::pluralForms(const Language &lang) const {
    return lang.extends ? language(*lang.extends).pluralForms : lang.pluralForms;
}

Catalog loadCatalog(const std::string &manifestText, const FileReader &readLanguageFile) {
    Catalog catalog;
    catalog.languages = readManifest(parse(manifestText, "languages"));

    std::map<std::string, Json> files;
    for (const auto &language : catalog.languages) {
        Json file = parse(readLanguageFile(language.code), "language \"" + language.code + "\"");
        // Each file must name its own locale and hold a texts object; only locale, texts and
        // toolkit may appear at the top level.
        if (!file.is_object() || file.value("locale", "") != language.code || !file.contains("texts") ||
            !file["texts"].is_object())
            fail("language \"" + language.code + "\"", "the file needs its locale and a texts object");
        for (const auto &[field, value] : file.items())
            if (field != "locale" && field != "texts" && field != "toolkit")
                fail("language \"" + language.code + "\"", "unexpected field \"" + field + "\"");
        files[language.code] = std::move(file);
    }

    // English declares the keys, their parameters and the placeholders every language must use.
    const Json &english = files.at("en");
    std::map<std::string, std::set<std::string>> englishNames;
    std::map<std::string, const KeySignature *> signatures;
    for (const auto &[key, entry] : english["texts"].items())
        catalog.keys.push_back(readSignature(key, entry));
    // Pointers are taken only after every key is pushed, since a later push could reallocate the
    // vector and leave them dangling.
    for (const auto &signature : catalog.keys)
        signatures[signature.name] = &signature;
    if (english.contains("toolkit"))
        for (const auto &[key, value] : english["toolkit"].items())
            catalog.toolkitKeys.push_back(key);

    for (auto &language : catalog.languages) {
        const Json &file = files.at(language.code);
        const bool isEnglish = language.code == "en";
        // Derived languages read plural texts against their parent's forms.
        const std::vector<int> forms = catalog.pluralForms(language);
        for (const auto &[key, entry] : file["texts"].items()) {
            auto signature = signatures.find(key);
            // Only keys English declares are accepted.
            if (signature == signatures.end()) fail(at(language.code, key), "extra key, English has no such text");
            language.texts[key] = readText(language.code, *signature->second, entry, forms, isEnglish);
        }
        // A derived language may give any subset of the keys and falls back to its parent for the
        // rest; other languages must give all of them.
        if (!language.extends)
            for (const auto &signature : catalog.keys)
                if (!language.texts.count(signature.name)) fail(at(language.code, signature.name), "missing key");

        // Toolkit strings are plain text: they are compiled only so that placeholders can be
        // refused, and the raw string is stored as UTF-16.
        const Json toolkit = file.contains("toolkit") ? file["toolkit"] : Json::object();
        for (const auto &[key, value] : toolkit.items()) {
            const std::string where = "language \"" + language.code + "\", toolkit key \"" + key + "\"";
            if (std::find(catalog.toolkitKeys.begin(), catalog.toolkitKeys.end(), key) == catalog.toolkitKeys.end())
                fail(where, "extra key, English has no such text");
            if (!value.is_string()) fail(where, "the text must be a string");
            const CompiledText text = compileText(value.get<std::string>(), where);
            if (!placeholders(text).empty()) fail(where, "toolkit texts take no placeholders");
            language.toolkit[key] = toUtf16(value.get<std::string>());
        }
        if (!language.extends)
            for (const auto &key : catalog.toolkitKeys)
                if (!language.toolkit.count(key))
                    fail("language \"" + language.code + "\", toolkit key \"" + key + "\"", "missing key");
    }

    // Placeholders are checked only after every language is read, since each language is compared
    // with English's set. Each language is checked only for the texts it gives itself.
    const Language &englishLanguage = catalog.language("en");
    for (const auto &signature : catalog.keys)
        englishNames[signature.name] = englishPlaceholders(signature, englishLanguage.texts.at(signature.name));
    for (const auto &language : catalog.languages)
        for (const auto &[key, text] : language.texts)
            checkPlaceholders(language.code, *signatures.at(key), text, englishNames.at(key));
    return catalog;
}

} // namespace zorim::l10n_generator
