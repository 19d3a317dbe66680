#pragma once

#include <QObject>
#include <QProperty>
#include <QString>

#include "app/app_services.h"
#include "service/eligibility/age_gate_service.h"

namespace zorim::app {

/// The screen the application shows at its root.
enum class Root { loading, ageGate, communityTerms, welcome, devices, startupError };

/// "loading", "ageGate", "communityTerms", "welcome", "devices", "startupError".
QString rootName(Root root);

/// The routing rule: loading while start-up or the profile loads, then the age gate until access is
/// allowed, the community rules until accepted, then the device list for a complete profile and
/// the welcome screen otherwise.
Root routeFor(bool loading, bool profileLoading, AgeAccess access, bool termsAccepted, bool profileComplete);

/// The root of the interface as a value: bound to the services of a container while it is
/// mounted, or the start-up error with its text. The QML window shows what `root` names.
class RootState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString root READ name NOTIFY rootChanged)
    Q_PROPERTY(QString error READ error NOTIFY rootChanged)

public:
    RootState();
    ~RootState() override;

    /// Follows the services of `services` (loading, profile, age gate, community rules).
    void attach(AppServices &services);
    /// Back to loading, following nothing.
    void detach();
    /// Shows the start-up error instead of everything else.
    void showStartupError(const QString &error);

    Root current() const { return root.value(); }
    QString name() const { return rootName(root.value()); }
    QString error() const { return _error; }

    /// The actions of the placeholder screens; failures are logged and left to the screen.
    Q_INVOKABLE void submitBirthDate(const QString &isoDate);
    Q_INVOKABLE void agreeToTerms();
    Q_INVOKABLE void saveUsername(const QString &name);

    QProperty<Root> root{Root::loading};

signals:
    void rootChanged();

private:
    AppServices *_services = nullptr;
    QString _error;
    QPropertyNotifier _notifier;
};

} // namespace zorim::app
