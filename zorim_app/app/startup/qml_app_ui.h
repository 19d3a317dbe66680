#pragma once

#include <QObject>

#include "app/app_ui.h"

namespace zorim::app {

/// The interface handle of the QML window: snack bars and pages are signals the window handles.
class QmlAppUi final : public QObject, public AppUi {
    Q_OBJECT

public:
    void setMounted(bool mounted) { _mounted = mounted; }

    bool mounted() const override { return _mounted; }
    std::optional<QString> locale() const override;
    void message(const QString &title, const QString &text, std::optional<QColor> backgroundColor,
                 std::optional<QColor> colorText) override;
    void open(const QString &page) override;

signals:
    void messageRequested(const QString &title, const QString &text, const QColor &backgroundColor,
                          const QColor &textColor);
    void pageRequested(const QString &page);

private:
    bool _mounted = false;
};

} // namespace zorim::app
