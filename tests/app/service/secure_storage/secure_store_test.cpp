/*
 * Tests that hold secure stores to one contract. A read answers value, notFound or unavailable,
 * and a write that cannot be saved throws. The contract is checked on the in-memory fake and then
 * on KeychainSecureStore backed by a real gnome-keyring daemon. The fake tests also drive a
 * ManualClock: a delayed read completes only when the clock reaches its delay, and withTimeout
 * fails first when its deadline is earlier. GnomeKeyringTest starts a private D-Bus session and
 * reads its address from the script's first output line. It points this process's session bus at
 * that address and waits for the secrets service to register; TearDown stops both the daemon and
 * the session.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>

#include "await_task.h"
#include "core/async.h"
#include "fake_secure_store.h"
#include "service/secure_storage/keychain_secure_store.h"

namespace zorim::app {
namespace {

// Runs the task to completion and returns its exception message, or "" when it finished without
// throwing, so an expected "" means success.
std::string errorOf(QCoro::Task<> task) {
    try {
        test::awaitTask(std::move(task));
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// The contract every secure store keeps, run against the fake; the real keyring below runs the same
// sequence once.
TEST(FakeSecureStoreTest, AnswersValueNothingOrUnavailable) {
    test::FakeSecureStore store;
    EXPECT_EQ(test::awaitTask(store.read("zorim_mesh_identity")).status, SecureReadStatus::notFound);
    test::awaitTask(store.write("zorim_mesh_identity", "secret"));
    const auto found = test::awaitTask(store.read("zorim_mesh_identity"));
    EXPECT_EQ(found.status, SecureReadStatus::value);
    EXPECT_EQ(found.value, "secret");

    // With locked set, the fake answers reads with unavailable and makes writes throw.
    store.locked = true;
    const auto locked = test::awaitTask(store.read("zorim_mesh_identity"));
    EXPECT_EQ(locked.status, SecureReadStatus::unavailable);
    EXPECT_TRUE(locked.value.empty());
    EXPECT_EQ(errorOf(store.write("zorim_mesh_identity", "other")), "Secure storage could not be saved");
    store.locked = false;
    // After unlocking, the old value is still there: the failed write did not replace it.
    EXPECT_EQ(test::awaitTask(store.read("zorim_mesh_identity")).value, "secret");

    test::awaitTask(store.remove("zorim_mesh_identity"));
    EXPECT_EQ(test::awaitTask(store.read("zorim_mesh_identity")).status, SecureReadStatus::notFound);
}

TEST(FakeSecureStoreTest, DelaysFollowTheClockAndATimeoutCanRunPastThem) {
    ManualClock clock;
    test::FakeSecureStore store;
    store.values["k"] = "v";
    // Giving the fake a clock and a delay makes each read wait 30 seconds of manual time before it
    // answers.
    store.clock = &clock;
    store.delay = std::chrono::seconds(30);
    bool done = false;
    SecureRead answer;
    auto reader = [](SecureStore &s, bool &flag, SecureRead &out) -> QCoro::Task<> {
        out = co_await s.read("k");
        flag = true;
    };
    // The coroutine starts and suspends inside the delayed read; advancing 29 then 1 second checks
    // that it completes exactly at the 30-second mark.
    auto task = reader(store, done, answer);
    EXPECT_FALSE(done);
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(done);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(done);
    EXPECT_EQ(answer.value, "v");

    // The 10-second deadline comes before the 30-second delay, so advancing 10 seconds fails the
    // wrapped read with the given message.
    auto slow = withTimeout<SecureRead>(clock, std::chrono::seconds(10), store.read("k"), "Identity load timed out");
    // probe turns the Task<SecureRead> into a Task<> so errorOf can run it.
    auto probe = [](QCoro::Task<SecureRead> t) -> QCoro::Task<> { co_await std::move(t); };
    auto failing = probe(std::move(slow));
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(errorOf(std::move(failing)), "Identity load timed out");
    clock.advance(std::chrono::seconds(30)); // the late answer is dropped
}

/// A gnome-keyring on a private session bus, for this process only. The daemon gets its password
/// on standard input, which creates and unlocks the login collection.
class GnomeKeyringTest : public ::testing::Test {
protected:
    // Skips the test when gnome-keyring-daemon is not installed. Otherwise HOME and the XDG data
    // and runtime directories are pointed into the temporary home, so the keyring's files and
    // sockets stay inside it.
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
            GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        }
        ASSERT_TRUE(home.isValid());
        QDir(home.path()).mkpath(QStringLiteral("share"));
        QDir(home.path()).mkpath(QStringLiteral("run"));
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("share")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        session.setProcessEnvironment(env);
        // `cat` holds the session open until this fixture closes its standard input.
        session.start(QStringLiteral("dbus-run-session"),
                      {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; printf keyring-test-pw | "
                                      "gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                                      "echo ready; exec cat")});
        ASSERT_TRUE(session.waitForStarted(10000));
        QByteArray out;
        // Collects output until the script prints "ready" or 10 seconds pass with no new data.
        while (!out.contains("ready\n") && session.waitForReadyRead(10000))
            out += session.readAllStandardOutput();
        ASSERT_TRUE(out.contains("ready\n")) << out.constData();
        // The first output line is the bus address that the script echoed.
        const QByteArray address = out.left(out.indexOf('\n')).trimmed();
        // The first use of the session bus in this process reads this variable.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.isConnected());
        // The daemon forks and may take its name on the bus only after the script went on.
        const QString secrets = QStringLiteral("org.freedesktop.secrets");
        // The watcher exists before the check, and the check repeats just before exec. A
        // registration that happens between the two is therefore not missed, and the 10-second
        // timer bounds the wait.
        QDBusServiceWatcher watcher(secrets, bus, QDBusServiceWatcher::WatchForRegistration);
        if (!bus.interface()->isServiceRegistered(secrets)) {
            QEventLoop loop;
            QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            if (!bus.interface()->isServiceRegistered(secrets)) loop.exec();
        }
        // The daemon's own pid is kept because it forked away from the script, and TearDown has to
        // signal it directly.
        QDBusReply<uint> pid = bus.interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
        ASSERT_TRUE(pid.isValid()) << pid.error().message().toStdString();
        keyringPid = static_cast<qint64>(pid.value());
    }

    void TearDown() override {
        // SIGTERM goes to the daemon first. Closing standard input then ends `cat` and with it the
        // session, and the session is killed if it has not finished within 5 seconds.
        if (keyringPid > 0) ::kill(static_cast<pid_t>(keyringPid), SIGTERM);
        if (session.state() != QProcess::NotRunning) {
            session.closeWriteChannel();
            if (!session.waitForFinished(5000)) {
                session.kill();
                session.waitForFinished(5000);
            }
        }
    }

    // Calls the Secret Service Lock method on the default collection alias and fails the test
    // unless the reply is a normal reply message.
    void lockDefaultCollection() {
        auto call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        call << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/aliases/default"))});
        const auto reply = QDBusConnection::sessionBus().call(call);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    QTemporaryDir home;
    QProcess session;
    // Stays 0 until SetUp finds the daemon's pid; TearDown signals only a positive pid.
    qint64 keyringPid = 0;
};

TEST_F(GnomeKeyringTest, UnlockedAnswersValueAndNothingLockedAnswersUnavailable) {
    KeychainSecureStore store(QStringLiteral("ZorimTalkTest"));
    EXPECT_EQ(test::awaitTask(store.read("zorim_mesh_identity")).status, SecureReadStatus::notFound);
    test::awaitTask(store.write("zorim_mesh_identity", "{\"seed\":\"x\"}"));
    const auto found = test::awaitTask(store.read("zorim_mesh_identity"));
    EXPECT_EQ(found.status, SecureReadStatus::value);
    EXPECT_EQ(found.value, "{\"seed\":\"x\"}");
    // Any key that is absent answers notFound while the keyring is unlocked.
    EXPECT_EQ(test::awaitTask(store.read("other_key")).status, SecureReadStatus::notFound);

    lockDefaultCollection();
    // Stored and missing keys alike: a locked keyring cannot tell, so neither is "nothing stored".
    const auto locked = test::awaitTask(store.read("zorim_mesh_identity"));
    EXPECT_EQ(locked.status, SecureReadStatus::unavailable);
    EXPECT_TRUE(locked.value.empty());
    // A key that was never stored also answers unavailable, not notFound.
    EXPECT_EQ(test::awaitTask(store.read("other_key")).status, SecureReadStatus::unavailable);
}

} // namespace
} // namespace zorim::app
