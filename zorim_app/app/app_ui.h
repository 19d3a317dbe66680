#pragma once

#include <QColor>
#include <QString>
#include <optional>

namespace zorim::app {

/// The one handle through which services reach the interface (snack bars, pages, the locale)
/// without holding an interface context of their own. Before the interface is mounted every
/// operation does nothing. It also records which group chat is on display.
class AppUi {
public:
    virtual ~AppUi() = default;

    /// Whether the interface is mounted (the navigator has a current context).
    virtual bool mounted() const = 0;
    /// The interface's locale name ("de", "zh_TW"), absent before mounting.
    virtual std::optional<QString> locale() const = 0;
    /// A five-second snack bar: the title in bold over the text, in the given colours when set.
    virtual void message(const QString &title, const QString &text, std::optional<QColor> backgroundColor = {},
                         std::optional<QColor> colorText = {}) = 0;
    /// Pushes the named full-screen page; nothing before mounting.
    virtual void open(const QString &page) = 0;

    /// The group chat screen on display: its state object (compared by identity only), its group id
    /// and whether its route is the current one.
    struct GroupView {
        const void *state = nullptr;
        QString groupId;
        bool current = false;
    };

    void setGroupView(const void *state, const QString &groupId, bool current) {
        _groupView = GroupView{state, groupId, current};
    }
    /// Clears the group view only when `state` is the one recorded.
    void clearGroupView(const void *state) {
        if (_groupView.state == state) _groupView = GroupView{};
    }
    const GroupView &groupView() const { return _groupView; }

private:
    GroupView _groupView;
};

} // namespace zorim::app
