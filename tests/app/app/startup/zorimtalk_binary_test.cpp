#include <gtest/gtest.h>

#include <QDate>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

namespace zorim::app {
namespace {

/// The real program, offscreen, on a profile in a temporary home, driven through its automation
/// commands; it reports every root change as "root NAME".
class ZorimtalkProcess {
public:
    explicit ZorimtalkProcess(const QString &home) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(QStringLiteral(ZORIM_APP_BINARY), {QStringLiteral("--automation")});
    }
    ~ZorimtalkProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    /// The next line the program writes, or "" after 60 s without one.
    std::string nextLine() {
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(60000)) return "";
        }
        return _process.readLine().trimmed().toStdString();
    }
    /// The first root the program settles on after loading.
    std::string settledRoot() {
        for (std::string line = nextLine(); !line.empty(); line = nextLine()) {
            if (line.starts_with("root ") && line != "root loading") return line.substr(5);
        }
        return "(no answer)";
    }
    /// Reads until the given root is reported; false when the program went quiet first.
    bool reaches(const std::string &root) {
        for (std::string line = nextLine(); !line.empty(); line = nextLine()) {
            if (line == "root " + root) return true;
        }
        return false;
    }
    void send(const std::string &command) {
        _process.write(QByteArray::fromStdString(command + "\n"));
        _process.waitForBytesWritten(10000);
    }
    int quit() {
        send("quit");
        _process.waitForFinished(30000);
        return _process.exitCode();
    }

private:
    QProcess _process;
};

TEST(ZorimtalkBinaryTest, AgeGateThenTermsLeadToWelcomeAndTheNextStartLandsThere) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    {
        ZorimtalkProcess app(home.path());
        ASSERT_EQ(app.settledRoot(), "ageGate");
        app.send("birthdate " + QDate::currentDate().addYears(-16).toString(Qt::ISODate).toStdString());
        ASSERT_TRUE(app.reaches("communityTerms"));
        app.send("agree");
        ASSERT_TRUE(app.reaches("welcome"));

        // A second process on the same profile ends on the start-up error screen.
        ZorimtalkProcess second(home.path());
        EXPECT_EQ(second.settledRoot(), "startupError");
        EXPECT_EQ(second.nextLine(), "error ZorimTalk is already running with this profile");
        EXPECT_EQ(second.quit(), 0);

        EXPECT_EQ(app.quit(), 0);
    }
    ZorimtalkProcess again(home.path());
    EXPECT_EQ(again.settledRoot(), "welcome");
    again.send("username Ada");
    EXPECT_TRUE(again.reaches("devices"));
    EXPECT_EQ(again.quit(), 0);
}

} // namespace
} // namespace zorim::app
