#pragma once

#include <QObject>

#include "app/app_ui.h"

#include <memory>

namespace zorim::app {

class InterfaceLocale;

/// The interface handle of the QML window: snack bars and pages are signals the window handles;
/// the locale is the one the window shows.
class QmlAppUi final : public QObject, public AppUi {
    Q_OBJECT

public:
    explicit QmlAppUi(std::shared_ptr<const InterfaceLocale> locale);
    ~QmlAppUi() override;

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
    std::shared_ptr<const InterfaceLocale> _locale;
    bool _mounted = false;
};

} // namespace zorim::app
