/*
 * Links the profile properties to the preferences store and to the optional age-gate,
 * community-policy and device-identity services. The constructor binds `communicationAllowed`.
 * `onInit` hands the one-time load to `startDetached`, subscribes to age changes and reads the
 * device id. `onClose` drops the subscription and the binding before the base close. Loading reads
 * each key with a default, and saving writes the same keys in order.
 */
#include "controller/login_controller.h"

#include "app/app_services.h"
#include "app/reactive.h"
#include "core/errors.h"
#include "service/device/device_identity_service.h"
#include "service/eligibility/age_gate_service.h"
#include "service/eligibility/community_policy_service.h"
#include "service/preferences/preferences_store.h"

namespace zorim::app {

namespace {
QString text(const std::optional<std::string> &value) {
    return value ? QString::fromStdString(*value) : QString();
}
} // namespace

LoginController::LoginController(AppServices &services)
    : AppComponent(services), _preferences(services.read<PreferencesStore>()) {
    // Both services are optional; when absent the pointer stays null and the binding below yields
    // false.
    if (services.contains<AgeGateService>()) _ageGate = services.read<AgeGateService>();
    if (services.contains<CommunityPolicyService>()) _community = services.read<CommunityPolicyService>();
    // The binding captures copies of the shared pointers, so it keeps the services alive and does
    // not reach through `this`.
    auto gate = _ageGate;
    auto community = _community;
    communicationAllowed.setBinding([gate, community]() {
        const bool ageAllowed = gate && gate->access.value() == AgeAccess::allowed;
        const bool termsAccepted = community && community->termsAccepted.value();
        return ageAllowed && termsAccepted;
    });
}

LoginController::~LoginController() {
    // Runs only if `onClose` has not already released the subscription; `onClose` nulls it so it
    // is never called twice.
    if (_ageSubscription) _ageSubscription();
}

QCoro::Task<> LoginController::onInit() {
    startDetached(ready(), QStringLiteral("Error loading user info: "));
    if (_ageGate) {
        _ageSubscription = observe(_ageGate->age, [this](const std::optional<int> &value) {
            age = value ? QString::number(*value) : QString();
        });
    }
    if (services().contains<DeviceIdentityService>()) {
        const auto id = services().read<DeviceIdentityService>()->deviceId();
        if (id) deviceId = QString::fromStdString(*id);
    }
    co_return;
}

QCoro::Task<> LoginController::onClose() {
    if (_ageSubscription) {
        _ageSubscription();
        _ageSubscription = nullptr;
    }
    // Replacing the binding with an empty one stops the captured services from being read after
    // close.
    communicationAllowed.setBinding(QPropertyBinding<bool>());
    co_await AppComponent::onClose();
}

QCoro::Task<> LoginController::ready() {
    return _ready.run([this]() { return loadUserInfo(); });
}

QString LoginController::ageText() const {
    const auto years = _ageGate ? _ageGate->age.value() : std::nullopt;
    return years ? QString::number(*years) : QString();
}

QCoro::Task<> LoginController::loadUserInfo() {
    loading = true;
    try {
        username = text(_preferences->getString("username"));
        // The stored age is read first; with an age gate it is replaced, once the gate is ready,
        // by the gate's value, which is empty when the gate has no age.
        age = text(_preferences->getString("age"));
        if (_ageGate) {
            co_await _ageGate->ready();
            age = ageText();
        }
        gender = text(_preferences->getString("gender"));
        // Missing flags default to discoverable on and both sharing options off.
        discoverable = _preferences->getBool("discoverable").value_or(true);
        shareAge = _preferences->getBool("share_age").value_or(false);
        shareGender = _preferences->getBool("share_gender").value_or(false);
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Error loading user info: ") + e.what());
    }
    loading = false;
}

QCoro::Task<> LoginController::saveUserInfo() {
    // With an age gate, the age written is the gate's value, not what the field holds.
    if (_ageGate) age = ageText();
    try {
        // Each write is checked: a profile that did not save must not look saved.
        const bool saved = _preferences->setString("username", username.value().toStdString()) &&
                           _preferences->setString("age", age.value().toStdString()) &&
                           _preferences->setString("gender", gender.value().toStdString()) &&
                           _preferences->setBool("discoverable", discoverable.value()) &&
                           _preferences->setBool("share_age", shareAge.value()) &&
                           _preferences->setBool("share_gender", shareGender.value());
        if (!saved) throw StateError("Profile could not be saved");
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Error saving user info: ") + e.what());
        throw;
    }
    co_return;
}

bool LoginController::isUserInfoComplete() const {
    // Example: "  ab " trims to "ab", two characters, so it is incomplete; "abc" passes.
    return username.value().trimmed().size() > 2;
}

std::shared_ptr<AgeGateService> LoginController::ageGate() const {
    return _ageGate;
}

} // namespace zorim::app
