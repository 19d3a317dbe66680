#pragma once

#include <QProperty>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/app_component.h"
#include "core/clock.h"
#include "platform/picked_file.h"

class QAudioInput;
class QMediaCaptureSession;
class QMediaRecorder;

namespace zorim::app {

/// Records a voice note from the microphone into "audio_<epoch ms>.m4a" in the temporary folder
/// (AAC-LC, 128 kbit/s, 44.1 kHz, stereo) and counts the seconds while it records. Needs the ffmpeg
/// media backend (QT_MEDIA_BACKEND=ffmpeg before the application object): the default one on Debian
/// writes MP3 when asked for AAC.
class AudioRecordingService : public AppComponent {
    Q_OBJECT

public:
    static constexpr int kBitRate = 128000;
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr std::chrono::milliseconds kStartLimit{5000};
    static constexpr const char *kDeniedTitle = "Permission Denied";
    static constexpr const char *kDeniedText = "Microphone access is required to record audio.";

    /// `clock` names the files and runs the seconds counter; it must outlive the service.
    AudioRecordingService(AppServices &services, Clock &clock);
    ~AudioRecordingService() override;

    /// A recording is in progress: true from the moment the recorder was told to record.
    QProperty<bool> isRecording{false};
    /// Whole seconds of the current recording, counted from the recorder's first captured audio; keeps
    /// its value after a stop.
    QProperty<int> recordingSeconds{0};

    /// True when recording started. Without any audio input the recorder is never started: the user is
    /// told that the microphone is needed (when the interface is mounted) and the answer is false.
    /// A recorder that fails to start is the state error "Recording failed: " and its reason.
    /// `isRecording` turns true at once, but the answer comes when audio flows (the backend takes a
    /// second or two to start capturing; at most `kStartLimit`) or when the recording was stopped
    /// meanwhile, so a caller that shows "recording" on the answer shows it for what is recorded.
    QCoro::Task<bool> startRecording();
    /// The finished recording at the place the recorder actually wrote it, or none without a recording
    /// or a file.
    QCoro::Task<std::shared_ptr<PickedFile>> stopRecording();
    /// Stops and deletes the file the recorder actually wrote; nothing without a recording. A file that
    /// cannot be deleted is the state error "Recording not deleted".
    QCoro::Task<> cancelRecording();

    QCoro::Task<> onClose() override;

    /// The path the current or last recording was asked to go to.
    std::optional<QString> currentPath() const { return _currentPath; }

signals:
    /// Audio began to flow, or the recording ended or failed before it did.
    void startSettled();

private:
    QCoro::Task<std::optional<QString>> _stopRecorder();
    void _onDurationChanged();
    void _release();

    Clock &_clock;
    std::unique_ptr<QMediaCaptureSession> _session;
    std::unique_ptr<QMediaRecorder> _recorder;
    std::unique_ptr<QAudioInput> _input;
    ClockTimer _timer;
    bool _counting = false;
    std::optional<QString> _currentPath;
};

} // namespace zorim::app
