#pragma once

#include "text_catalog.h"

#include <map>
#include <string>

namespace zorim::l10n_generator {

/// The C++ sources made from a checked catalog, by file name: the `AppLocalizations` interface with
/// one class per language, its compiled text tables, and `AppTexts`, the view the screens bind to.
std::map<std::string, std::string> writeSources(const Catalog &catalog);

/// The C++ name of a key's accessor: the key itself, with "_" appended when it is a C++ keyword.
std::string accessorName(const std::string &key);

} // namespace zorim::l10n_generator
