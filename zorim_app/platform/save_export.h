#pragma once

#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

#include "core/bytes.h"

namespace zorim::app {

/// The platform's save-file dialog: answers the path the user picked, or none when cancelled.
class SaveFileDialog {
public:
    virtual ~SaveFileDialog() = default;
    virtual QCoro::Task<std::optional<std::string>> chooseSavePath(std::string title, std::string suggestedName) = 0;
};

/// Asks the user where to save `bytes` and writes them there, replacing any file and flushing it to
/// disk; false when the user cancels. A failed write is the state error "Export write failed".
/// The dialog must outlive the call.
QCoro::Task<bool> saveExport(SaveFileDialog &dialog, std::string title, std::string suggestedName, Bytes bytes);

} // namespace zorim::app
