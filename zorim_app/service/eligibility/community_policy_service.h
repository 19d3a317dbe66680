#pragma once

#include <QList>
#include <QProperty>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/app_lifecycle.h"
#include "core/async.h"
#include "utils/once.h"

namespace zorim::app {

class FeatureStore;
class PreferencesStore;
class Message;

/// What the report dialog hands over; only the content id matters here.
struct ReportedContent {
    std::string contentId;
    std::string text;
};

/// The user's standing with the community rules and the user's own moderation choices, all kept on
/// the device: accepted rules, the public-area notice, muted authors and hidden content.
class CommunityPolicyService : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr long long kTermsVersion = 2;
    static constexpr qsizetype kMaxMuted = 256;
    static constexpr qsizetype kMaxHidden = 512;
    static constexpr std::string_view kTermsKey = "community_terms_version";
    static constexpr std::string_view kNoticeKey = "area_public_notice_v1";
    static constexpr std::string_view kMutedKey = "community_muted";
    static constexpr std::string_view kHiddenKey = "community_hidden";

    /// `features` may be null where no database exists (the old reports are then left alone).
    CommunityPolicyService(std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<FeatureStore> features);
    ~CommunityPolicyService() override;

    QCoro::Task<> onInit() override;
    QCoro::Task<> onClose() override;

    QCoro::Task<> ready();
    /// Accepts the current rules; "Terms could not be saved" when the store refuses.
    QCoro::Task<> agree();
    /// "Public notice could not be saved" when the store refuses.
    QCoro::Task<> acknowledgePublicNotice();
    /// Hides the content and, with an author, mutes the author. `kind` is "area", "private",
    /// "group" or "profile"; anything else, or rules not accepted, is "Invalid report".
    QCoro::Task<> report(ReportedContent content, std::string kind, std::optional<std::string> authorId);
    QCoro::Task<> mute(std::string authorId, bool muted);
    QCoro::Task<> unhide(std::string contentId);

    /// Own messages always; others unless hidden or from a muted sender.
    bool showsPrivateMessage(const Message &message) const;
    bool showsGroupMessage(const QString &id, const QString &author) const;
    bool showsProfile(const QString &peerId) const;
    static QString profileContentId(const QString &peerId);

    QProperty<bool> termsAccepted{false};
    QProperty<bool> publicNoticeAcknowledged{false};
    QProperty<QStringList> mutedAuthors;
    QProperty<QStringList> hiddenContent;

private:
    QCoro::Task<> _load();
    QCoro::Task<> _report(ReportedContent content, std::string kind, std::optional<std::string> authorId);
    QCoro::Task<> _update(std::string_view key, QString id, bool add);
    static QCoro::Task<> nothing();
    QCoro::Task<> serialized(std::function<QCoro::Task<>()> step);
    /// Moves or removes `id` in a copy of the list, trims the oldest beyond `limit`, stores it and
    /// only then shows it.
    void updateList(QProperty<QStringList> &list, std::string_view key, const QString &id, bool add, qsizetype limit);

    std::shared_ptr<PreferencesStore> _preferences;
    std::shared_ptr<FeatureStore> _features;
    Once _ready;
    bool _loaded = false;
    SerialChain _chain;
};

} // namespace zorim::app
