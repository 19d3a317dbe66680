/*
 * Keeps secrets in the platform keychain through QtKeychain jobs, each created on the coroutine
 * frame, started and awaited until its `finished` signal. `read` maps a job's outcome to the three
 * `SecureRead` states. For a not-found answer it asks the Secret Service over the session bus
 * whether the default collection exists and is unlocked, so a locked keyring becomes *unavailable*
 * rather than empty. `write` and `remove` turn job errors into `StateError`, and `remove` treats a
 * missing entry as success.
 */
#include "service/secure_storage/keychain_secure_store.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <qcoro/qcorodbus.h>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include "core/errors.h"

namespace zorim::app {

namespace {

// QtKeychain jobs delete themselves unless told not to; these are owned by the awaiting frame.
template <typename Job> void prepare(Job &job, const std::string &key) {
    job.setAutoDelete(false);
    // With the fallback off, a keychain that cannot store the secret reports an error instead of
    // keeping it elsewhere.
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
}

template <typename Job> QCoro::Task<> run(Job &job) {
    job.start();
    // The coroutine resumes once the job emits `finished`; the caller then reads `error()` from
    // the same job object.
    co_await qCoro(&job, &QKeychain::Job::finished);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<std::string>> KeychainSecureStore::collectionUnavailable() {
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus the Secret Service cannot be asked, so the read is answered as
    // unavailable.
    if (!bus.isConnected()) co_return std::string("No session bus");
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // `Properties.Get` takes the interface name and the property name; the reply carries the value
    // wrapped in a `QDBusVariant`, unwrapped below.
    message << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    QDBusPendingCall call = bus.asyncCall(message);
    co_await call;
    const QDBusMessage reply = call.reply();
    // An error reply, for example when no service owns the name or the default alias does not
    // exist, carries no arguments; its error text becomes the reason.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return std::string("No secrets collection: ") + reply.errorMessage().toStdString();
    }
    const bool locked = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
    if (locked) co_return std::string("Secrets collection is locked");
    co_return std::nullopt;
}

QCoro::Task<SecureRead> KeychainSecureStore::read(std::string key) {
    QKeychain::ReadPasswordJob job(_service);
    prepare(job, key);
    co_await run(job);
    switch (job.error()) {
    case QKeychain::NoError: {
        const QByteArray data = job.binaryData();
        // Copied with its explicit size, so embedded zero bytes survive.
        co_return SecureRead::found(std::string(data.constData(), static_cast<std::size_t>(data.size())));
    }
    case QKeychain::EntryNotFound: {
        // A locked keyring answers the same as an empty one.
        auto why = co_await collectionUnavailable();
        if (why) co_return SecureRead::unavailableBecause(*why);
        co_return SecureRead::nothing();
    }
    default:
        // Any other job error, such as a denied access, is unavailable, with QtKeychain's text as
        // the detail.
        co_return SecureRead::unavailableBecause(job.errorString().toStdString());
    }
}

QCoro::Task<> KeychainSecureStore::write(std::string key, std::string value) {
    QKeychain::WritePasswordJob job(_service);
    prepare(job, key);
    job.setBinaryData(QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    co_await run(job);
    // The job's error text is not carried into the exception.
    if (job.error() != QKeychain::NoError) throw StateError("Secure storage could not be saved");
}

QCoro::Task<> KeychainSecureStore::remove(std::string key) {
    QKeychain::DeletePasswordJob job(_service);
    prepare(job, key);
    co_await run(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
        throw StateError("Secure storage could not be changed");
    }
}

} // namespace zorim::app
