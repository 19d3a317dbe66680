#pragma once

#include <QLockFile>
#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "app/startup/application_runtime.h"
#include "app/startup/qml_app_ui.h"
#include "app/startup/root.h"
#include "core/clock.h"
#include "l10n/interface_locale.h"

class QQmlApplicationEngine;

namespace zorim::app {

/// The desktop program around the runtime: one process per profile (a lock file in the data
/// folder), the QML window showing the root state in the interface's language (context property
/// `l10n`), and the start-up error screen when start-up fails. With `automation` it reads commands
/// on standard input ("birthdate YYYY-MM-DD", "agree", "username NAME", "quit") and writes every
/// root change as "root NAME" to standard output.
class DesktopApplication : public QObject {
    Q_OBJECT

public:
    DesktopApplication(QString dataFolder, bool automation);
    ~DesktopApplication() override;

    /// Loads the window and starts the runtime.
    void start();

    RootState &rootState() { return _root; }

private:
    void readCommand();
    void reportRoot();

    QString _dataFolder;
    bool _automation;
    RouterClock _clock;
    std::shared_ptr<InterfaceLocale> _locale;
    std::shared_ptr<QmlAppUi> _ui;
    RootState _root;
    std::unique_ptr<QLockFile> _lock;
    std::unique_ptr<ApplicationRuntime> _runtime;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    std::unique_ptr<QSocketNotifier> _stdin;
};

} // namespace zorim::app
