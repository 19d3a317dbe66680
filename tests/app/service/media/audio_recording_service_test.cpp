#include "service/media/audio_recording_service.h"

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <sys/types.h>

#include "app/app_services.h"
#include "app/reactive.h"
#include "loop_waiter.h"
#include "mp4_probe.h"
#include "service/media/user_messages.h"
#include "task_probe.h"
#include "await_task.h"

// Qt 6.4's ffmpeg recorder leaks its encoder (codec context, resampler, output context) on every
// recording, nothing of ours; the sanitizer build's leak checker is told so for this executable only.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libavutil.so\nleak:libavcodec.so\nleak:libavformat.so\nleak:libswresample.so\n"
           "leak:libffmpegmediaplugin.so\nleak:libQt6Multimedia.so\n";
}

using namespace zorim;
using namespace zorim::app;
using namespace std::chrono_literals;

namespace {

/// A private sound server: a null sink, and (when asked) a microphone remapped from the sink's monitor,
/// which Qt lists as an input (it lists no monitors). Started once for the suite, stopped by its pid.
class SoundServer {
public:
    ~SoundServer() { stop(); }

    /// Empty when the server runs, else why it could not start.
    QString start() {
        if (!_dir.isValid()) return "no temporary folder";
        _socket = _dir.path() + "/native";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", _dir.path());
        env.insert("HOME", _dir.path());
        _server.setProcessEnvironment(env);
        _server.setProcessChannelMode(QProcess::MergedChannels);
        _server.start("pulseaudio", {"--daemonize=no", "-n", "--exit-idle-time=-1", "--log-target=stderr",
                                     "--log-level=info", "--load=module-null-sink sink_name=ci_sink",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + _socket});
        if (!_server.waitForStarted(10000)) return "pulseaudio did not start: " + _server.errorString();
        _pid = _server.processId();
        // Ready once it says so; its output is read as it comes, with a hard limit.
        QElapsedTimer limit;
        limit.start();
        QByteArray output;
        while (!output.contains("Daemon startup complete") && limit.elapsed() < 20000) {
            if (_server.state() != QProcess::Running) break;
            _server.waitForReadyRead(1000);
            output += _server.readAll();
        }
        if (!output.contains("Daemon startup complete")) {
            stop();
            return "pulseaudio did not become ready: " + QString::fromUtf8(output.right(400));
        }
        return {};
    }

    void stop() {
        if (_pid > 0) {
            ::kill(static_cast<pid_t>(_pid), SIGTERM);
            if (!_server.waitForFinished(10000)) ::kill(static_cast<pid_t>(_pid), SIGKILL);
            _server.waitForFinished(5000);
            _pid = 0;
        }
    }

    QString serverAddress() const { return "unix:" + _socket; }
    QString folder() const { return _dir.path(); }

    /// Runs a pulse client tool against this server; its standard output, or none when it failed.
    std::optional<QString> tool(const QString &program, const QStringList &args) const {
        QProcess process;
        process.setProcessEnvironment(clientEnvironment());
        process.start(program, args);
        if (!process.waitForFinished(10000) || process.exitCode() != 0) return std::nullopt;
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_SERVER", serverAddress());
        env.insert("HOME", _dir.path());
        return env;
    }

private:
    QTemporaryDir _dir;
    QString _socket;
    QProcess _server;
    qint64 _pid = 0;
};

/// Ten seconds of stereo noise at 44.1 kHz as a WAV file: the encoder has real work at every bit rate.
bool writeNoiseWav(const QString &path, int seconds) {
    const int rate = 44100, channels = 2, bytesPerSample = 2;
    const quint32 dataBytes = static_cast<quint32>(seconds * rate * channels * bytesPerSample);
    QByteArray wav;
    auto le32 = [&](quint32 v) { wav.append(reinterpret_cast<const char *>(&v), 4); };
    auto le16 = [&](quint16 v) { wav.append(reinterpret_cast<const char *>(&v), 2); };
    wav.append("RIFF");
    le32(36 + dataBytes);
    wav.append("WAVEfmt ");
    le32(16);
    le16(1);
    le16(channels);
    le32(rate);
    le32(rate * channels * bytesPerSample);
    le16(channels * bytesPerSample);
    le16(16);
    wav.append("data");
    le32(dataBytes);
    QRandomGenerator random(11);
    QByteArray samples(dataBytes, Qt::Uninitialized);
    for (quint32 i = 0; i < dataBytes; i += 2) {
        const auto s = static_cast<qint16>(static_cast<int>(random.bounded(16000)) - 8000);
        memcpy(samples.data() + i, &s, 2);
    }
    wav.append(samples);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

struct FakeMessages : UserMessages {
    bool isMounted = true;
    std::vector<std::pair<QString, QString>> shown;
    bool mounted() const override { return isMounted; }
    void message(const QString &title, const QString &text) override { shown.emplace_back(title, text); }
};

QStringList voiceNotesIn(const QString &folder) {
    return QDir(folder).entryList({"audio_*"}, QDir::Files);
}

class AudioRecordingServiceTest : public ::testing::Test {
protected:
    static inline SoundServer *server = nullptr;
    static inline QString serverProblem;
    static inline QByteArray previousPulseServer;
    static inline std::optional<QString> micModule;

    static inline QTemporaryDir *tempFolder = nullptr;
    static inline QByteArray previousTmpDir;

    static void SetUpTestSuite() {
        // The default backend on Debian writes MP3 when asked for AAC; the program sets the same.
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
        // Voice notes go to the temporary folder: a private one, so parallel test processes do not
        // see each other's notes.
        tempFolder = new QTemporaryDir;
        previousTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", tempFolder->path().toUtf8());
        server = new SoundServer;
        serverProblem = server->start();
        previousPulseServer = qgetenv("PULSE_SERVER");
        // Qt's audio devices come from this server alone (set before Qt first connects).
        qputenv("PULSE_SERVER", server->serverAddress().toUtf8());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        micModule.reset();
        restore("PULSE_SERVER", previousPulseServer);
        restore("TMPDIR", previousTmpDir);
        delete tempFolder;
        tempFolder = nullptr;
    }
    static void restore(const char *name, const QByteArray &value) {
        if (value.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }

    /// Adds or removes the microphone and waits until Qt's input list shows it.
    bool setMicrophone(bool present) {
        if (present && !micModule) {
            micModule = server->tool(
                "pactl", {"load-module", "module-remap-source", "master=ci_sink.monitor", "source_name=ci_mic"});
            if (!micModule || !server->tool("pactl", {"set-default-source", "ci_mic"})) return false;
        } else if (!present && micModule) {
            if (!server->tool("pactl", {"unload-module", *micModule})) return false;
            micModule.reset();
        }
        QMediaDevices devices;
        test::LoopWaiter waiter(20s);
        waiter.watch(&devices, &QMediaDevices::audioInputsChanged);
        return waiter.until([present]() { return QMediaDevices::audioInputs().isEmpty() != present; });
    }

    /// Plays noise into the sink (so into the microphone) until stopped by its pid.
    void startNoise() {
        const QString wav = server->folder() + "/noise.wav";
        if (!QFileInfo::exists(wav)) {
            ASSERT_TRUE(writeNoiseWav(wav, 60));
        }
        noise.setProcessEnvironment(server->clientEnvironment());
        noise.start("paplay", {"--device=ci_sink", wav});
        ASSERT_TRUE(noise.waitForStarted(10000));
    }
    void TearDown() override {
        if (noise.processId() > 0) {
            ::kill(static_cast<pid_t>(noise.processId()), SIGTERM);
            noise.waitForFinished(10000);
        }
        for (const QString &name : voiceNotesIn(QDir::tempPath())) {
            if (!notesBefore.contains(name)) QFile::remove(QDir::tempPath() + "/" + name);
        }
    }
    void SetUp() override { notesBefore = voiceNotesIn(QDir::tempPath()); }

    /// Runs the event loop until the service has counted `seconds`.
    bool waitForSeconds(AudioRecordingService &service, int seconds) {
        test::LoopWaiter waiter(30s);
        auto unsubscribe = observe(service.recordingSeconds, [&waiter](int) { waiter.poke(); });
        const bool reached = waiter.until([&]() { return service.recordingSeconds.value() >= seconds; });
        unsubscribe();
        return reached;
    }

    QProcess noise;
    QStringList notesBefore;
    AppServices services;
    RouterClock clock;
};

TEST_F(AudioRecordingServiceTest, RecordsAacAt44100StereoUnderItsM4aName) {
    if (!serverProblem.isEmpty()) {
        GTEST_SKIP() << "no sound server for the recording test: " << serverProblem.toStdString();
    }
    ASSERT_TRUE(setMicrophone(true));
    startNoise();
    AudioRecordingService service(services, clock);

    ASSERT_TRUE(test::awaitTask(service.startRecording()));
    // Held from the moment the service answers that it records.
    QElapsedTimer held;
    held.start();
    EXPECT_TRUE(service.isRecording.value());
    ASSERT_TRUE(service.currentPath());
    EXPECT_TRUE(
        QRegularExpression("^audio_\\d{13}\\.m4a$").match(QFileInfo(*service.currentPath()).fileName()).hasMatch());
    EXPECT_EQ(QFileInfo(*service.currentPath()).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());

    ASSERT_TRUE(waitForSeconds(service, 3));
    auto file = test::awaitTask(service.stopRecording());
    const qint64 heldMs = held.elapsed();
    EXPECT_FALSE(service.isRecording.value());
    EXPECT_GE(service.recordingSeconds.value(), 3); // kept after the stop
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->path());
    EXPECT_TRUE(file->name().endsWith(".m4a")) << file->name().toStdString();
    EXPECT_EQ(file->name(), QFileInfo(*service.currentPath()).fileName());

    const auto audio = test::probeMp4Audio(file->readAll());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleEntry, "mp4a");
    EXPECT_EQ(audio->objectType, 0x40);
    // Qt 6.4 writes no decoder config into the esds box; when one is there it must say AAC-LC.
    if (audio->audioObjectType != 0) {
        EXPECT_EQ(audio->audioObjectType, 2);
    }
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_GE(audio->durationMs, heldMs - 2000) << "held " << heldMs << " ms";
    EXPECT_LE(audio->durationMs, heldMs + 500);
    ASSERT_GT(audio->durationMs, 0);
    const std::int64_t bitRate = audio->codedBytes * 8 * 1000 / audio->durationMs;
    EXPECT_GE(bitRate, 110000) << bitRate;
    EXPECT_LE(bitRate, 145000) << bitRate;

    // Nothing to stop or cancel any more.
    EXPECT_EQ(test::awaitTask(service.stopRecording()), nullptr);
    test::awaitTask(service.cancelRecording());
    EXPECT_TRUE(QFileInfo::exists(*file->path()));
}

TEST_F(AudioRecordingServiceTest, CancelDeletesTheFileTheRecorderWrote) {
    if (!serverProblem.isEmpty()) {
        GTEST_SKIP() << "no sound server for the recording test: " << serverProblem.toStdString();
    }
    ASSERT_TRUE(setMicrophone(true));
    startNoise();
    AudioRecordingService service(services, clock);

    ASSERT_TRUE(test::awaitTask(service.startRecording()));
    ASSERT_TRUE(waitForSeconds(service, 1));
    EXPECT_FALSE(voiceNotesIn(QDir::tempPath()) == notesBefore); // something is being written
    test::awaitTask(service.cancelRecording());
    EXPECT_FALSE(service.isRecording.value());
    EXPECT_EQ(voiceNotesIn(QDir::tempPath()), notesBefore);
    EXPECT_EQ(service.currentPath(), std::nullopt);

    // Cancelling at once, before any audio came, still reaches the recorder, ends the recording, leaves
    // no file, and lets the start answer.
    auto starting = test::probe(service.startRecording());
    EXPECT_TRUE(service.isRecording.value());
    EXPECT_FALSE(starting->done);
    test::awaitTask(service.cancelRecording());
    test::LoopWaiter waiter(10s);
    waiter.watch(&service, &AudioRecordingService::startSettled);
    EXPECT_TRUE(waiter.until([&]() { return starting->done; }));
    EXPECT_TRUE(starting->succeeded());
    EXPECT_FALSE(service.isRecording.value());
    EXPECT_EQ(voiceNotesIn(QDir::tempPath()), notesBefore);
    test::awaitTask(service.onClose());
}

TEST_F(AudioRecordingServiceTest, NoInputAnswersFalseAndTellsTheUser) {
    // Without a sound server Qt lists no input either, so this case needs none.
    if (serverProblem.isEmpty()) {
        ASSERT_TRUE(setMicrophone(false));
    }
    ASSERT_TRUE(QMediaDevices::audioInputs().isEmpty());
    auto messages = std::make_shared<FakeMessages>();
    services.registerService<UserMessages>(messages);
    AudioRecordingService service(services, clock);

    EXPECT_FALSE(test::awaitTask(service.startRecording()));
    EXPECT_FALSE(service.isRecording.value());
    ASSERT_EQ(messages->shown.size(), 1u);
    EXPECT_EQ(messages->shown[0].first, "Permission Denied");
    EXPECT_EQ(messages->shown[0].second, "Microphone access is required to record audio.");

    messages->isMounted = false;
    EXPECT_FALSE(test::awaitTask(service.startRecording()));
    EXPECT_EQ(messages->shown.size(), 1u);
    EXPECT_EQ(test::awaitTask(service.stopRecording()), nullptr);
    test::awaitTask(service.cancelRecording());
    EXPECT_EQ(voiceNotesIn(QDir::tempPath()), notesBefore);
}

} // namespace
