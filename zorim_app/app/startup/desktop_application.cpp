/*
 * Runs the desktop program. The constructor wires root changes to the automation report. start
 * loads the QML window, takes the profile lock, then hands callbacks to an ApplicationRuntime and
 * starts its first wake without waiting. Those callbacks tie the runtime to the window: mount and
 * unmount flip the interface handle and bind or release the root state, and a failed wake unmounts
 * and shows the start-up error. With automation, reportRoot writes each root to standard output
 * and readCommand turns standard-input lines into root-state actions.
 */
#include "app/startup/desktop_application.h"

#include <QCoreApplication>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <cstdio>
#include <unistd.h>

#include "app/app_services.h"
#include "app/startup/service_composition.h"
#include "core/async.h"

namespace zorim::app {

namespace {
// Rethrows to recover the error's type: a std::exception gives its what() text, anything else a
// fixed fallback.
QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
} // namespace

DesktopApplication::DesktopApplication(QString dataFolder, bool automation)
    : _dataFolder(std::move(dataFolder)), _automation(automation), _locale(std::make_shared<InterfaceLocale>()),
      _ui(std::make_shared<QmlAppUi>(_locale)) {
    // Connected on every instance; reportRoot itself returns at once unless automation is on.
    connect(&_root, &RootState::rootChanged, this, &DesktopApplication::reportRoot);
}

DesktopApplication::~DesktopApplication() = default;

void DesktopApplication::start() {
    _engine = std::make_unique<QQmlApplicationEngine>();
    // The context properties are set before load so the window's bindings find them when it is
    // created.
    _engine->rootContext()->setContextProperty(QStringLiteral("rootState"), &_root);
    _engine->rootContext()->setContextProperty(QStringLiteral("appUi"), _ui.get());
    _engine->rootContext()->setContextProperty(QStringLiteral("l10n"), _locale.get());
    // The window loads before the lock check, so a second process can still show the
    // already-running error screen.
    _engine->load(QUrl(QStringLiteral("qrc:/view/main.qml")));
    if (_automation) {
        // Reports the initial root before any change fires.
        reportRoot();
        _stdin = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        connect(_stdin.get(), &QSocketNotifier::activated, this, &DesktopApplication::readCommand);
    }

    // Two processes on one profile would share the database, the preferences and the identity.
    QDir().mkpath(_dataFolder);
    _lock = std::make_unique<QLockFile>(QDir(_dataFolder).filePath(QStringLiteral("zorimtalk.lock")));
    // A lock whose process has ended is stale at once; a live one never goes stale by age.
    _lock->setStaleLockTime(0);
    // Tries once without waiting; on failure no runtime is created, so nothing opens the profile's
    // data.
    if (!_lock->tryLock(0)) {
        _root.showStartupError(QStringLiteral("ZorimTalk is already running with this profile"));
        return;
    }

    ApplicationRuntime::Callbacks callbacks;
    callbacks.compose = [this]() {
        CompositionOptions options;
        options.dataFolder = _dataFolder;
        options.ui = _ui;
        options.interfaceLocale = _locale;
        options.clock = &_clock;
        return composeServices(options);
    };
    callbacks.mount = [this](ApplicationRuntime::Container container) {
        _ui->setMounted(true);
        _root.attach(*container);
    };
    callbacks.unmount = [this]() {
        _ui->setMounted(false);
        _root.detach();
    };
    // On the desktop the transport starts when the device list is first shown, not here.
    callbacks.afterWake = [](ApplicationRuntime::Container) -> QCoro::Task<> { co_return; };
    callbacks.onError = [this](std::exception_ptr error) {
        _ui->setMounted(false);
        _root.showStartupError(describe(error));
    };
    // uiAttached keeps its default of true, so a sleep never resets the services here.
    _runtime = std::make_unique<ApplicationRuntime>(std::move(callbacks));
    // The failure already shows on the start-up error screen.
    startDetached(_runtime->initialize(), QStringLiteral("Start-up failed: "));
}

void DesktopApplication::reportRoot() {
    if (!_automation) return;
    std::printf("root %s\n", _root.name().toUtf8().constData());
    if (_root.current() == Root::startupError) std::printf("error %s\n", _root.error().toUtf8().constData());
    // Flushes so a reader on a pipe sees each line at once rather than when the buffer fills.
    std::fflush(stdout);
}

void DesktopApplication::readCommand() {
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of input or a read error disables the notifier, which would otherwise keep firing on a
    // readable end of file.
    if (n <= 0) {
        _stdin->setEnabled(false);
        return;
    }
    const auto lines = QString::fromUtf8(buffer, static_cast<int>(n)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // The first word is the command and the trimmed rest its argument: "username abc def"
        // gives "username" and "abc def"; a bare "agree" gives an empty argument. Unknown commands
        // are ignored.
        const QString command = line.section(QLatin1Char(' '), 0, 0).trimmed();
        const QString argument = line.section(QLatin1Char(' '), 1).trimmed();
        if (command == QLatin1String("birthdate")) {
            _root.submitBirthDate(argument);
        } else if (command == QLatin1String("agree")) {
            _root.agreeToTerms();
        } else if (command == QLatin1String("username")) {
            _root.saveUsername(argument);
        } else if (command == QLatin1String("quit")) {
            QCoreApplication::quit();
        }
    }
}

} // namespace zorim::app
