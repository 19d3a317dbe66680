/*
 * Keeps the root screen as a property. attach binds it to routeFor over four services' properties,
 * so it moves as they change; detach and showStartupError drop the binding and set a fixed value.
 * Each change emits rootChanged through the notifier made in the constructor.
 */
#include "app/startup/root.h"

#include <QDate>

#include "controller/loading_controller.h"
#include "controller/login_controller.h"
#include "core/async.h"
#include "service/eligibility/community_policy_service.h"

namespace zorim::app {

QString rootName(Root root) {
    switch (root) {
    case Root::loading:
        return QStringLiteral("loading");
    case Root::ageGate:
        return QStringLiteral("ageGate");
    case Root::communityTerms:
        return QStringLiteral("communityTerms");
    case Root::welcome:
        return QStringLiteral("welcome");
    case Root::devices:
        return QStringLiteral("devices");
    case Root::startupError:
        return QStringLiteral("startupError");
    }
    // Reached only for a value outside the enumerators.
    return QStringLiteral("loading");
}

// Checks run in priority order: with nothing loading, access allowed and terms not accepted, the
// answer is communityTerms whatever the profile.
Root routeFor(bool loading, bool profileLoading, AgeAccess access, bool termsAccepted, bool profileComplete) {
    if (loading || profileLoading) return Root::loading;
    if (access != AgeAccess::allowed) return Root::ageGate;
    if (!termsAccepted) return Root::communityTerms;
    return profileComplete ? Root::devices : Root::welcome;
}

RootState::RootState() {
    _notifier = root.addNotifier([this]() { emit rootChanged(); });
}

RootState::~RootState() = default;

void RootState::attach(AppServices &services) {
    _services = &services;
    _error.clear();
    auto loading = services.read<LoadingController>();
    auto login = services.read<LoginController>();
    auto gate = services.read<AgeGateService>();
    auto community = services.read<CommunityPolicyService>();
    // The binding holds the services it reads, so a reset container cannot leave it dangling.
    root.setBinding([loading, login, gate, community]() {
        // A profile counts as complete when the trimmed username has more than two characters: "
        // ab " trims to 2 and routes to welcome.
        return routeFor(loading->loading.value(), login->loading.value(), gate->access.value(),
                        community->termsAccepted.value(), login->username.value().trimmed().size() > 2);
    });
}

void RootState::detach() {
    _services = nullptr;
    // An empty binding removes the current one, so the plain assignment below stays.
    root.setBinding(QPropertyBinding<Root>());
    root = Root::loading;
}

void RootState::showStartupError(const QString &error) {
    _services = nullptr;
    root.setBinding(QPropertyBinding<Root>());
    _error = error;
    // Assigning the same value would not notify, so a new error text over an existing error screen
    // is published by emitting directly.
    if (root.value() == Root::startupError) {
        emit rootChanged();
    } else {
        root = Root::startupError;
    }
}

void RootState::submitBirthDate(const QString &isoDate) {
    // Actions are dropped when nothing is attached, as after detach or a start-up error.
    if (!_services || !_services->contains<AgeGateService>()) return;
    const QDate date = QDate::fromString(isoDate, Qt::ISODate);
    startDetached(_services->read<AgeGateService>()->submit(date, false), QStringLiteral("Birth date not saved: "));
}

void RootState::agreeToTerms() {
    if (!_services || !_services->contains<CommunityPolicyService>()) return;
    startDetached(_services->read<CommunityPolicyService>()->agree(), QStringLiteral("Terms not accepted: "));
}

void RootState::saveUsername(const QString &name) {
    if (!_services || !_services->contains<LoginController>()) return;
    auto login = _services->read<LoginController>();
    // Truncated to the longest allowed username; the assignment also re-runs the route binding.
    login->username = name.left(LoginController::kMaxUsernameLength);
    startDetached(login->saveUserInfo(), QStringLiteral("Profile not saved: "));
}

} // namespace zorim::app
