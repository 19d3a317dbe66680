#include "service/media/audio_recording_service.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcorosignal.h>

#include "app/app_services.h"
#include "core/errors.h"
#include "service/media/user_messages.h"
#include "service/shell/logging_service.h"

namespace zorim::app {

namespace {

// Finishing the file is quick; this only keeps a stuck backend from holding the caller forever.
constexpr std::chrono::milliseconds kStopLimit{10000};

} // namespace

AudioRecordingService::AudioRecordingService(AppServices &services, Clock &clock)
    : AppComponent(services), _clock(clock), _session(std::make_unique<QMediaCaptureSession>()),
      _recorder(std::make_unique<QMediaRecorder>()),
      _timer(clock, [this]() { recordingSeconds = recordingSeconds.value() + 1; }) {
    _session->setRecorder(_recorder.get());
    connect(_recorder.get(), &QMediaRecorder::durationChanged, this, [this]() { _onDurationChanged(); });
    connect(_recorder.get(), &QMediaRecorder::errorOccurred, this,
            [this](QMediaRecorder::Error, const QString &reason) {
                log(LogLevel::warning, ("Recorder error: " + reason).toStdString());
                emit startSettled();
            });
}

AudioRecordingService::~AudioRecordingService() {
    _release();
}

void AudioRecordingService::_release() {
    _timer.stop();
    // In this order: the backend aborted the process ("QThread: Destroyed while thread is still
    // running") when the objects simply went in reverse order of creation.
    if (_session) _session->setAudioInput(nullptr);
    _input.reset();
    if (_session) _session->setRecorder(nullptr);
    _recorder.reset();
    _session.reset();
}

void AudioRecordingService::_onDurationChanged() {
    // The seconds count from the first captured audio, which comes well after `record()`, so a short
    // note is not reported longer than it is.
    if (!isRecording.value() || _counting) return;
    _counting = true;
    _timer.start(std::chrono::seconds(1), true);
    emit startSettled();
}

QCoro::Task<bool> AudioRecordingService::startRecording() {
    if (isClosed() || !_recorder) co_return false;
    if (isRecording.value()) co_return true;
    // Qt has no microphone permission query on this platform, and recording without any input
    // crashes the ffmpeg backend: no input counts as a refused permission.
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    if (inputs.isEmpty()) {
        log(LogLevel::warning, "Microphone permission denied: no audio input");
        if (services().contains<UserMessages>()) {
            auto messages = services().read<UserMessages>();
            if (messages->mounted()) messages->message(QString::fromUtf8(kDeniedTitle), QString::fromUtf8(kDeniedText));
        }
        co_return false;
    }
    QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) device = inputs.first();

    const QString path = QDir::tempPath() + QStringLiteral("/audio_") + QString::number(epochMillis(_clock.now())) +
                         QStringLiteral(".m4a");
    _currentPath = path;
    _input = std::make_unique<QAudioInput>(device);
    _session->setAudioInput(_input.get());

    // Mpeg4Audio keeps the ".m4a" name; the plain MPEG-4 container would append ".mp4".
    QMediaFormat format(QMediaFormat::Mpeg4Audio);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    _recorder->setMediaFormat(format);
    _recorder->setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
    _recorder->setAudioBitRate(kBitRate);
    _recorder->setAudioSampleRate(kSampleRate);
    _recorder->setAudioChannelCount(kChannels);
    _recorder->setOutputLocation(QUrl::fromLocalFile(path));

    recordingSeconds = 0;
    _counting = false;
    _recorder->record();
    if (_recorder->error() != QMediaRecorder::NoError) {
        const QString reason = _recorder->errorString();
        _session->setAudioInput(nullptr);
        _input.reset();
        throw StateError(("Recording failed: " + reason).toStdString());
    }
    // True from here on, so a stop or cancel always reaches the recorder even before audio arrives.
    isRecording = true;
    log(LogLevel::info, ("Started recording to: " + path).toStdString());
    if (!_counting) {
        QPointer<AudioRecordingService> self(this);
        auto settled = qCoro(this, &AudioRecordingService::startSettled, kStartLimit);
        co_await std::move(settled);
        if (!self) co_return true;
    }
    co_return true;
}

QCoro::Task<std::optional<QString>> AudioRecordingService::_stopRecorder() {
    QPointer<AudioRecordingService> self(this);
    QMediaRecorder *recorder = _recorder.get();
    if (!recorder) co_return std::nullopt;
    emit startSettled();
    recorder->stop();
    if (recorder->recorderState() != QMediaRecorder::StoppedState) {
        auto stopped = qCoro(recorder, &QMediaRecorder::recorderStateChanged, kStopLimit);
        co_await std::move(stopped);
        if (!self || !self->_recorder) co_return std::nullopt;
    }
    _session->setAudioInput(nullptr);
    _input.reset();
    const QString actual = _recorder->actualLocation().toLocalFile();
    if (actual.isEmpty() || !QFileInfo::exists(actual)) co_return std::nullopt;
    co_return actual;
}

QCoro::Task<std::shared_ptr<PickedFile>> AudioRecordingService::stopRecording() {
    if (!isRecording.value()) co_return std::shared_ptr<PickedFile>();
    QPointer<AudioRecordingService> self(this);
    _timer.stop();
    auto stopping = _stopRecorder();
    const std::optional<QString> path = co_await std::move(stopping);
    if (!self) co_return std::shared_ptr<PickedFile>();
    isRecording = false;
    if (!path) co_return std::shared_ptr<PickedFile>();
    log(LogLevel::info, ("Stopped recording. File saved at: " + *path).toStdString());
    co_return std::make_shared<NamedPathFile>(*path, QFileInfo(*path).fileName());
}

QCoro::Task<> AudioRecordingService::cancelRecording() {
    if (!isRecording.value()) co_return;
    QPointer<AudioRecordingService> self(this);
    _timer.stop();
    auto stopping = _stopRecorder();
    const std::optional<QString> actual = co_await std::move(stopping);
    if (!self) co_return;
    isRecording = false;
    // The backend may write somewhere else than it was asked to: delete what it actually wrote.
    std::optional<QString> target = actual;
    if (!target && _currentPath && QFileInfo::exists(*_currentPath)) target = _currentPath;
    _currentPath.reset();
    if (!target) co_return;
    if (!QFile::remove(*target)) throw StateError("Recording not deleted");
    log(LogLevel::info, ("Cancelled recording and deleted file: " + *target).toStdString());
}

QCoro::Task<> AudioRecordingService::onClose() {
    emit startSettled(); // a start still waiting for audio answers now
    _release();
    co_await AppComponent::onClose();
}

} // namespace zorim::app
