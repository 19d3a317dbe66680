#pragma once

#include <QString>
#include <vector>

#include "app/app_ui.h"

namespace zorim::test {

/// An `AppUi` that records what services asked of the interface; `isMounted` and `localeName`
/// stand for the interface's state.
class FakeAppUi final : public app::AppUi {
public:
    struct Message {
        QString title;
        QString text;
    };

    bool isMounted = false;
    std::optional<QString> localeName;
    std::vector<Message> messages;
    std::vector<QString> pages;

    bool mounted() const override { return isMounted; }
    std::optional<QString> locale() const override { return isMounted ? localeName : std::nullopt; }
    void message(const QString &title, const QString &text, std::optional<QColor>, std::optional<QColor>) override {
        if (isMounted) messages.push_back({title, text});
    }
    void open(const QString &page) override {
        if (isMounted) pages.push_back(page);
    }
};

} // namespace zorim::test
