#pragma once

#include <optional>
#include <string>

#include "platform/save_export.h"

namespace zorim::test {

/// A save dialog that answers with a preset path (none: cancelled) and records what it was asked.
struct FakeSaveFileDialog : app::SaveFileDialog {
    std::optional<std::string> answer;
    std::string askedTitle;
    std::string askedName;
    QCoro::Task<std::optional<std::string>> chooseSavePath(std::string title, std::string suggestedName) override {
        askedTitle = std::move(title);
        askedName = std::move(suggestedName);
        co_return answer;
    }
};

} // namespace zorim::test
