#pragma once

#include <QObject>
#include <QProperty>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/change_stream.h"
#include "core/clock.h"
#include "core/value.h"

namespace zorim::app {

class AppLocalizations;

/// The host application's side of the discovery channel: method calls with text-keyed maps of bool,
/// int or text values. A host without the channel fails calls with `HostChannel::MissingPlugin`, a
/// host-side failure with `HostChannel::PlatformError`.
class HostChannel {
public:
    struct MissingPlugin : std::runtime_error {
        MissingPlugin() : std::runtime_error("Missing plug-in") {}
    };
    struct PlatformError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    /// Handles one call of the host (method, arguments); answers nothing.
    using CallHandler = std::function<QCoro::Task<>(std::string method, Value arguments)>;

    virtual ~HostChannel() = default;
    /// The host's answer to `method` (none when it answered nothing).
    virtual QCoro::Task<std::optional<Value>> invoke(std::string method, std::optional<Map> arguments) = 0;
    virtual void setCallHandler(CallHandler handler) = 0;
};

/// The localised texts of the host's background notification.
struct BackgroundNotice {
    std::string title;
    std::string body;
    std::string stopLabel;

    static BackgroundNotice fromTexts(const AppLocalizations &texts);
};

/// The radios, battery and runtime state of the host as its "state" call answers them.
struct HostState {
    bool uiAttached = true;
    std::optional<bool> bluetooth;
    std::optional<bool> wifi;
    std::optional<std::int64_t> batteryPercent;
    std::optional<bool> charging;
    bool backgroundAllowed = true;
    bool wakeSupported = false;

    /// Reads a state map: absent "uiAttached"/"backgroundAllowed" are true, an absent "wakeSupported"
    /// false, a battery level outside 0 to 100 absent. A value of a wrong type is the format error
    /// "Invalid host state".
    static HostState fromMap(const Map &map);
    friend bool operator==(const HostState &, const HostState &) = default;
};

/// The bridge to a host application that keeps the radios and a background service running. The
/// desktop build constructs it disabled: every operation then does nothing at once, no call handler is
/// installed, and the values keep their initial state (an interface attached, background operation
/// allowed, no wake, no radio or battery values).
class AndroidDiscoveryService : public QObject {
    Q_OBJECT

public:
    /// The channel's name suffix after the application id.
    static constexpr std::string_view kChannelSuffix = "/discovery";
    static constexpr std::chrono::seconds kBatteryTimeout{2};

    using WakeCallback = std::function<QCoro::Task<>(bool showUi)>;
    using SleepCallback = std::function<QCoro::Task<>()>;

    /// Disabled: the desktop build.
    AndroidDiscoveryService();
    /// Enabled over `channel`; `clock` times the battery refresh and must outlive the service.
    AndroidDiscoveryService(std::shared_ptr<HostChannel> channel, Clock &clock);
    ~AndroidDiscoveryService() override;

    bool enabled() const { return _enabled; }

    QProperty<bool> uiAttached{true};
    QProperty<std::optional<bool>> bluetooth;
    QProperty<std::optional<bool>> wifi;
    QProperty<std::optional<std::int64_t>> batteryPercent;
    QProperty<std::optional<bool>> charging;
    QProperty<bool> backgroundAllowed{true};
    QProperty<bool> wakeSupported{false};
    /// Fired after each state refresh and when the host disables background operation.
    ChangeStream &changes() { return _changes; }

    void setWakeCallback(WakeCallback callback) { _wake = std::move(callback); }
    void setSleepCallback(SleepCallback callback) { _sleep = std::move(callback); }

    /// The one-time initialisation (call handler, then a refresh); later calls share the same run.
    QCoro::Task<> ready();
    /// Reads "state" and updates every value, then fires `changes`; platform errors and a missing
    /// plug-in are ignored.
    QCoro::Task<> refresh();
    /// Reads only the battery values, within 2 s; any failure leaves both absent.
    QCoro::Task<> refreshBattery();
    /// Asks the host to switch Bluetooth on (only with an interface attached); false when disabled.
    QCoro::Task<bool> enableBluetooth();
    /// Tells the host whether communication is allowed; a missing plug-in is ignored.
    QCoro::Task<> setEligibility(bool eligible);
    /// Only with an interface attached: tells the host, takes the value, configures and refreshes.
    QCoro::Task<> setBackgroundAllowed(bool enabled, BackgroundNotice notice);
    /// Sends the background setting and the notification texts; the host's answer is not used.
    QCoro::Task<> configure(BackgroundNotice notice);
    QCoro::Task<> openWifiSettings();
    /// Sent by the runtime after each wake.
    QCoro::Task<> runtimeReady(bool success);

private:
    QCoro::Task<> initialize();
    QCoro::Task<> handleCall(std::string method, Value arguments);
    void apply(const HostState &state);

    bool _enabled = false;
    std::shared_ptr<HostChannel> _channel;
    Clock *_clock = nullptr;
    ChangeStream _changes;
    WakeCallback _wake;
    SleepCallback _sleep;
    // The one initialisation run, shared by every caller of `ready`, failed or not.
    std::shared_ptr<zorim::detail::SharedOutcome<void>> _ready;
};

} // namespace zorim::app
