/*
 * Bridges the app to a host application over a `HostChannel`. `ready` runs `initialize` once: it
 * installs `handleCall` as the channel's call handler and then refreshes, and every caller awaits
 * that same run. `refresh` reads the host's "state" map, parses it with `HostState::fromMap`,
 * copies it into the properties through `apply` and fires `changes`. Commands that need an
 * interface (`enableBluetooth`, `setBackgroundAllowed`, `openWifiSettings`) return early while
 * `uiAttached` is false, and they refresh afterwards so the properties follow the host. Without a
 * channel, every public operation returns at once.
 */
#include "service/transport/discovery/android_discovery_service.h"

#include "core/errors.h"
#include "l10n/app_localizations.h"

namespace zorim::app {

namespace {

// A missing or non-bool value is neither true nor false here, so `fromMap`'s defaults decide: an
// int 0 under "uiAttached" is not false and leaves the interface attached.
bool isTrue(const Value *value) {
    return value && value->isBool() && value->asBool();
}
bool isFalse(const Value *value) {
    return value && value->isBool() && !value->asBool();
}

// Unlike the other readers, a present value of the wrong type throws. `refresh` does not catch
// this error, so it reaches `refresh`'s caller.
std::optional<bool> optionalBool(const Map &map, std::string_view key) {
    const auto *value = map.find(key);
    if (!value || value->isNull()) return std::nullopt;
    if (!value->isBool()) throw FormatError("Invalid host state");
    return value->asBool();
}

// Only an int from 0 to 100 counts. For example, 101 or the text "50" yields nothing and raises no
// error.
std::optional<std::int64_t> batteryLevel(const Map &map) {
    const auto *value = map.find("batteryPercent");
    if (!value || !value->isInt() || value->asInt() < 0 || value->asInt() > 100) return std::nullopt;
    return value->asInt();
}

std::optional<bool> chargingOf(const Map &map) {
    const auto *value = map.find("charging");
    return value && value->isBool() ? std::optional(value->asBool()) : std::nullopt;
}

} // namespace

BackgroundNotice BackgroundNotice::fromTexts(const AppLocalizations &texts) {
    return {texts.backgroundNotificationTitle().toStdString(), texts.backgroundNotificationBody().toStdString(),
            texts.backgroundStopAction().toStdString()};
}

HostState HostState::fromMap(const Map &map) {
    HostState state;
    state.uiAttached = !isFalse(map.find("uiAttached"));
    state.bluetooth = optionalBool(map, "bluetooth");
    state.wifi = optionalBool(map, "wifi");
    state.batteryPercent = batteryLevel(map);
    state.charging = chargingOf(map);
    state.backgroundAllowed = !isFalse(map.find("backgroundAllowed"));
    state.wakeSupported = isTrue(map.find("wakeSupported"));
    return state;
}

AndroidDiscoveryService::AndroidDiscoveryService() = default;

// `_enabled` follows the channel: a null channel gives the same disabled service as the default
// constructor.
AndroidDiscoveryService::AndroidDiscoveryService(std::shared_ptr<HostChannel> channel, Clock &clock)
    : _enabled(channel != nullptr), _channel(std::move(channel)), _clock(&clock) {}

// The installed handler captures `this`, so it is cleared before the object goes away.
AndroidDiscoveryService::~AndroidDiscoveryService() {
    if (_channel) _channel->setCallHandler({});
}

// `_ready` is never reset, so later callers await the first run's outcome, even a failed one. The
// local copy holds that outcome for the whole wait.
QCoro::Task<> AndroidDiscoveryService::ready() {
    if (!_enabled) co_return;
    if (!_ready) {
        _ready = std::make_shared<zorim::detail::SharedOutcome<void>>();
        zorim::detail::fillOutcome<void>(initialize(), _ready);
    }
    const auto outcome = _ready;
    co_await zorim::detail::SharedOutcome<void>::Awaiter{outcome.get()};
}

// The handler goes in before the first state read, so host calls that arrive meanwhile are already
// handled.
QCoro::Task<> AndroidDiscoveryService::initialize() {
    _channel->setCallHandler(
        [this](std::string method, Value arguments) { return handleCall(std::move(method), std::move(arguments)); });
    co_await refresh();
}

void AndroidDiscoveryService::apply(const HostState &state) {
    uiAttached = state.uiAttached;
    bluetooth = state.bluetooth;
    wifi = state.wifi;
    batteryPercent = state.batteryPercent;
    charging = state.charging;
    backgroundAllowed = state.backgroundAllowed;
    wakeSupported = state.wakeSupported;
}

// A non-map answer, or none at all, leaves every value unchanged and fires no `changes`.
QCoro::Task<> AndroidDiscoveryService::refresh() {
    if (!_enabled) co_return;
    std::optional<Value> answer;
    try {
        auto call = _channel->invoke("state", std::nullopt);
        answer = co_await std::move(call);
    } catch (const HostChannel::MissingPlugin &) {
        co_return;
    } catch (const HostChannel::PlatformError &) {
        co_return;
    }
    if (!answer || !answer->isMap()) co_return;
    apply(HostState::fromMap(answer->asMap()));
    _changes.notify();
}

// Writes only the battery and charging values and fires no `changes`. The timeout runs on the
// injected clock.
QCoro::Task<> AndroidDiscoveryService::refreshBattery() {
    if (!_enabled) co_return;
    std::optional<Value> answer;
    try {
        auto call = withTimeout(*_clock, Micros(kBatteryTimeout), _channel->invoke("state", std::nullopt),
                                "Battery state timed out");
        answer = co_await std::move(call);
    } catch (const std::exception &) {
        // A host that cannot tell within 2 s has no battery values to show.
        answer.reset();
    }
    // With no map, the empty one makes both values absent.
    const Map empty;
    const Map &map = answer && answer->isMap() ? answer->asMap() : empty;
    batteryPercent = batteryLevel(map);
    charging = chargingOf(map);
}

// Errors of the host call are not caught here. The answer is read before `refresh`, which then
// updates `bluetooth` from the host.
QCoro::Task<bool> AndroidDiscoveryService::enableBluetooth() {
    if (!_enabled || !uiAttached.value()) co_return false;
    auto call = _channel->invoke("enableBluetooth", std::nullopt);
    const auto answer = co_await std::move(call);
    const bool enabled = answer && answer->isBool() && answer->asBool();
    co_await refresh();
    co_return enabled;
}

// Only a missing plug-in is ignored; a platform error reaches the caller.
QCoro::Task<> AndroidDiscoveryService::setEligibility(bool eligible) {
    if (!_enabled) co_return;
    try {
        auto call = _channel->invoke("eligibility", Map{{"eligible", eligible}});
        co_await std::move(call);
    } catch (const HostChannel::MissingPlugin &) {
    }
}

// The property changes only after the host accepted the call. This must come before `configure`,
// which sends the current `backgroundAllowed` value.
QCoro::Task<> AndroidDiscoveryService::setBackgroundAllowed(bool enabled, BackgroundNotice notice) {
    if (!_enabled || !uiAttached.value()) co_return;
    auto call = _channel->invoke("backgroundAllowed", Map{{"enabled", enabled}});
    co_await std::move(call);
    backgroundAllowed = enabled;
    co_await configure(std::move(notice));
    co_await refresh();
}

QCoro::Task<> AndroidDiscoveryService::configure(BackgroundNotice notice) {
    if (!_enabled) co_return;
    auto call = _channel->invoke("configure", Map{{"enabled", backgroundAllowed.value()},
                                                  {"serviceTitle", notice.title},
                                                  {"serviceBody", notice.body},
                                                  {"stopLabel", notice.stopLabel}});
    co_await std::move(call);
}

QCoro::Task<> AndroidDiscoveryService::openWifiSettings() {
    if (!_enabled || !uiAttached.value()) co_return;
    auto call = _channel->invoke("wifiSettings", std::nullopt);
    co_await std::move(call);
    co_await refresh();
}

QCoro::Task<> AndroidDiscoveryService::runtimeReady(bool success) {
    if (!_enabled) co_return;
    auto call = _channel->invoke("ready", Map{{"success", success}});
    co_await std::move(call);
}

// Both "uiAttached" and "showUi" wake with the interface shown. "wakeRuntime" shows it only for a
// true bool "showUi". "uiDetached" fires no `changes`, and unknown methods are ignored.
QCoro::Task<> AndroidDiscoveryService::handleCall(std::string method, Value arguments) {
    if (method == "uiAttached" || method == "showUi") {
        uiAttached = true;
        if (_wake) co_await _wake(true);
    } else if (method == "uiDetached") {
        uiAttached = false;
    } else if (method == "wakeRuntime") {
        const bool showUi = arguments.isMap() && isTrue(arguments.asMap().find("showUi"));
        if (_wake) co_await _wake(showUi);
    } else if (method == "sleepRuntime") {
        if (_sleep) co_await _sleep();
    } else if (method == "radiosChanged") {
        co_await refresh();
    } else if (method == "backgroundDisabled") {
        backgroundAllowed = false;
        _changes.notify();
    }
}

} // namespace zorim::app
