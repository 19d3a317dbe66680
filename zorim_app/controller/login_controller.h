#pragma once

#include <QProperty>
#include <QString>
#include <functional>
#include <memory>

#include "app/app_component.h"
#include "repository/message_repository.h"
#include "utils/once.h"

namespace zorim::app {

class AgeGateService;
class CommunityPolicyService;
class PreferencesStore;

/// The local user's profile as observable values, with the device id, loaded from and saved to the
/// preferences store; and `communicationAllowed`, which opens or closes all communication: true
/// only while the age gate allows the user and the community rules are accepted.
class LoginController : public AppComponent, public OwnDeviceIdSource {
    Q_OBJECT

public:
    static constexpr int kMaxUsernameLength = 40;

    /// Reads the preferences store, the age gate, the community policy and the device identity
    /// from `services` (the last three when registered).
    explicit LoginController(AppServices &services);
    ~LoginController() override;

    QCoro::Task<> onInit() override;
    QCoro::Task<> onClose() override;

    QCoro::Task<> ready();
    /// Fills the values from the store; a failure is logged, never passed on.
    QCoro::Task<> loadUserInfo();
    /// Writes the values; a failure is logged and passed on.
    QCoro::Task<> saveUserInfo();

    /// The nickname without surrounding blanks is longer than two characters.
    bool isUserInfoComplete() const;
    bool canCommunicate() const { return communicationAllowed.value(); }
    std::shared_ptr<AgeGateService> ageGate() const;
    std::string ownDeviceId() const override { return deviceId.value().toStdString(); }

    QProperty<QString> username;
    QProperty<QString> age;
    QProperty<QString> gender;
    QProperty<bool> discoverable{true};
    QProperty<bool> shareAge{false};
    QProperty<bool> shareGender{false};
    QProperty<QString> deviceId;
    QProperty<bool> loading{true};
    /// Computed from the age gate's access and the accepted rules.
    QProperty<bool> communicationAllowed{false};

private:
    QString ageText() const;

    std::shared_ptr<PreferencesStore> _preferences;
    std::shared_ptr<AgeGateService> _ageGate;
    std::shared_ptr<CommunityPolicyService> _community;
    Once _ready;
    std::function<void()> _ageSubscription;
};

} // namespace zorim::app
