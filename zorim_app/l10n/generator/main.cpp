// Build-time generator of the interface text classes: reads the language manifest and one data file
// per language class, refuses incomplete or inconsistent texts, and writes the C++ sources.
//
// Usage: zorim_l10n_generator <languages.json> <texts folder> <output folder>

#include "code_writer.h"
#include "text_catalog.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw zorim::l10n_generator::CatalogError(path.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeIfChanged(const std::filesystem::path &path, const std::string &content) {
    // Unchanged outputs keep their time stamps, so editing one text does not rebuild what did not change.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        if (readFile(path) == content) return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw zorim::l10n_generator::CatalogError(path.string() + ": cannot be written");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: zorim_l10n_generator <languages.json> <texts folder> <output folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path textsFolder = argv[2];
        const std::filesystem::path outputFolder = argv[3];
        const auto catalog = zorim::l10n_generator::loadCatalog(
            readFile(argv[1]), [&](const std::string &code) { return readFile(textsFolder / (code + ".json")); });
        std::filesystem::create_directories(outputFolder);
        for (const auto &[name, content] : zorim::l10n_generator::writeSources(catalog))
            writeIfChanged(outputFolder / name, content);
        // The build system checks output times: touch a stamp so an unchanged run still counts as done.
        std::ofstream(outputFolder / "generated.stamp", std::ios::trunc) << "ok\n";
    } catch (const std::exception &error) {
        std::cerr << "zorim_l10n_generator: error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
