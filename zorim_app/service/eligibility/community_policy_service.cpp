/*
 * Holds the user's acceptance of the rules, the public-notice flag and the muted and hidden lists
 * as properties loaded once from the preferences store, and decides from the two lists which
 * messages and profiles are shown. report, mute and unhide go through one serial chain, so their
 * read-modify-write of a list never interleaves, and each list is saved before its property
 * changes. Loading also drops two obsolete preference keys and deletes the records left in the
 * feature store's reports table. onClose queues an empty step on the chain to wait for an update
 * still running.
 */
#include "service/eligibility/community_policy_service.h"

#include "core/errors.h"
#include "model/message.h"
#include "service/preferences/preferences_store.h"
#include "service/storage/feature_store.h"

namespace zorim::app {

namespace {

QStringList toList(const std::optional<std::vector<std::string>> &items) {
    QStringList out;
    // No stored list gives an empty list.
    if (!items) return out;
    for (const auto &item : *items)
        out.push_back(QString::fromStdString(item));
    return out;
}

std::vector<std::string> fromList(const QStringList &items) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (const auto &item : items)
        out.push_back(item.toStdString());
    return out;
}

bool isReportKind(const std::string &kind) {
    // The only kinds report accepts.
    return kind == "area" || kind == "private" || kind == "group" || kind == "profile";
}

} // namespace

CommunityPolicyService::CommunityPolicyService(std::shared_ptr<PreferencesStore> preferences,
                                               std::shared_ptr<FeatureStore> features)
    : _preferences(std::move(preferences)), _features(std::move(features)) {}

CommunityPolicyService::~CommunityPolicyService() = default;

QCoro::Task<> CommunityPolicyService::onInit() {
    return ready();
}

QCoro::Task<> CommunityPolicyService::onClose() {
    co_await AppLifecycle::onClose();
    // Waits for the update that runs, if any, by queueing behind it.
    auto queued = serialized(&CommunityPolicyService::nothing);
    co_await std::move(queued);
}

QCoro::Task<> CommunityPolicyService::nothing() {
    co_return;
}

QCoro::Task<> CommunityPolicyService::ready() {
    return _ready.run([this]() { return _load(); });
}

QCoro::Task<> CommunityPolicyService::_load() {
    // Any stored version other than the current one counts as not accepted, so raising
    // kTermsVersion asks every user again.
    termsAccepted = _preferences->getInt(kTermsKey) == kTermsVersion;
    publicNoticeAcknowledged = _preferences->getBool(kNoticeKey).value_or(false);
    mutedAuthors = toList(_preferences->getStringList(kMutedKey));
    hiddenContent = toList(_preferences->getStringList(kHiddenKey));
    // These keys are no longer read; a failed removal is ignored and retried on the next load.
    for (std::string_view stale : {std::string_view("community_filter"), std::string_view("community_filter_words")}) {
        if (_preferences->contains(stale)) (void)_preferences->remove(stale);
    }
    if (_features) {
        try {
            const std::string reports(FeatureStore::kReports);
            auto listing = _features->list(reports);
            // Records are removed one at a time; a failure stops the loop and the rest stay until
            // the next start.
            auto records = co_await std::move(listing);
            for (const auto &record : records) {
                auto removal = _features->remove(reports, record.id);
                co_await std::move(removal);
            }
        } catch (const std::exception &) {
            // Old reports are only tidied away; a failure leaves them for the next start.
        }
    }
    // Lets agree and _report skip waiting on ready once the load has finished.
    _loaded = true;
}

QCoro::Task<> CommunityPolicyService::agree() {
    if (!_loaded) co_await ready();
    // Saved first; the property only turns true when the store accepted it.
    if (!_preferences->setInt(kTermsKey, kTermsVersion)) throw StateError("Terms could not be saved");
    termsAccepted = true;
}

QCoro::Task<> CommunityPolicyService::acknowledgePublicNotice() {
    if (!_preferences->setBool(kNoticeKey, true)) throw StateError("Public notice could not be saved");
    publicNoticeAcknowledged = true;
    co_return;
}

QCoro::Task<> CommunityPolicyService::serialized(std::function<QCoro::Task<>()> step) {
    // The step starts once earlier steps in the chain are done, so two list updates never read the
    // same old copy.
    auto running = _chain.run<void>(std::move(step));
    co_await std::move(running);
}

void CommunityPolicyService::updateList(QProperty<QStringList> &list, std::string_view key, const QString &id, bool add,
                                        qsizetype limit) {
    QStringList copy = list.value();
    // Removing before appending moves an existing id to the end as the newest entry: [a, b, c]
    // with a added becomes [b, c, a]; with `add` false the id is only removed.
    copy.removeOne(id);
    if (add) copy.push_back(id);
    // Oldest entries sit at the front: a 513th hidden id drops the first one.
    while (copy.size() > limit)
        copy.removeFirst();
    // On a refused save the property keeps its old list and the error reaches the caller.
    if (!_preferences->setStringList(key, fromList(copy))) {
        throw StateError("Community setting could not be saved");
    }
    list = copy;
}

QCoro::Task<> CommunityPolicyService::report(ReportedContent content, std::string kind,
                                             std::optional<std::string> authorId) {
    // Bound to a local first: a lambda temporary inside a co_await expression can be destroyed twice.
    auto step = serialized([this, content, kind, authorId]() { return _report(content, kind, authorId); });
    co_await std::move(step);
}

QCoro::Task<> CommunityPolicyService::_report(ReportedContent content, std::string kind,
                                              std::optional<std::string> authorId) {
    if (!_loaded) co_await ready();
    // Checked before any list changes, so an invalid report hides and mutes nothing.
    if (!termsAccepted.value() || !isReportKind(kind)) throw ArgumentError("Invalid report");
    updateList(hiddenContent, kHiddenKey, QString::fromStdString(content.contentId), true, kMaxHidden);
    // The author is muted only when one is given; the content is hidden either way.
    if (authorId) updateList(mutedAuthors, kMutedKey, QString::fromStdString(*authorId), true, kMaxMuted);
}

QCoro::Task<> CommunityPolicyService::mute(std::string authorId, bool muted) {
    auto step = serialized([this, authorId, muted]() { return _update(kMutedKey, QString::fromStdString(authorId), muted); });
    co_await std::move(step);
}

QCoro::Task<> CommunityPolicyService::unhide(std::string contentId) {
    auto step = serialized([this, contentId]() { return _update(kHiddenKey, QString::fromStdString(contentId), false); });
    co_await std::move(step);
}

QCoro::Task<> CommunityPolicyService::_update(std::string_view key, QString id, bool add) {
    // Any key other than the muted one updates the hidden list.
    if (key == kMutedKey) {
        updateList(mutedAuthors, kMutedKey, id, add, kMaxMuted);
    } else {
        updateList(hiddenContent, kHiddenKey, id, add, kMaxHidden);
    }
    co_return;
}

bool CommunityPolicyService::showsPrivateMessage(const Message &message) const {
    // Sent messages skip both lists, so the user's own messages always stay visible.
    if (message.sent()) return true;
    return !hiddenContent.value().contains(QString::fromStdString(message.uniqueId())) &&
           !mutedAuthors.value().contains(QString::fromStdString(message.fromDeviceId()));
}

bool CommunityPolicyService::showsGroupMessage(const QString &id, const QString &author) const {
    return !hiddenContent.value().contains(id) && !mutedAuthors.value().contains(author);
}

bool CommunityPolicyService::showsProfile(const QString &peerId) const {
    return !hiddenContent.value().contains(profileContentId(peerId)) && !mutedAuthors.value().contains(peerId);
}

// Profiles share the hidden list with content ids through this prefix: peer "p1" is hidden as
// "profile:p1".
QString CommunityPolicyService::profileContentId(const QString &peerId) {
    return QStringLiteral("profile:") + peerId;
}

} // namespace zorim::app
