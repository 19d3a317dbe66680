// The discovery identity's saved record (restore and save) and its LAN TXT attributes.

#include <algorithm>

#include "identity/discovery_identity.h"
#include "identity/discovery_record.h"
#include "core/iso_time.h"
#include "core/log.h"
#include "core/value_json.h"

namespace zorim {

using namespace discovery;

namespace {

// Reading must not stop at one bad entry: an aborted restore would stop every later start too.
void warnSkipped(const char *what, const std::exception &error) {
    qCWarning(lcDiscovery).noquote() << QString::fromUtf8(what) + QString::fromUtf8(error.what());
}

// Reads the byte count of a UTF-8 sequence from its lead byte: below 0x80 one, 110xxxxx two,
// 1110xxxx three, 11110xxx four.
std::size_t utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1; // a stray byte counts as one character of its own
}

// The longest prefix of whole characters that fits in `limit` bytes.
std::string cutUtf8(const std::string &text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        // The min clips a sequence cut off at the end of the text, so a truncated last character
        // counts only its remaining bytes. Example: "héllo" with limit 2 keeps "h", because the
        // two-byte é would end at byte 3.
        const std::size_t next =
            end + std::min(utf8SequenceLength(static_cast<unsigned char>(text[end])), text.size() - end);
        if (next > limit) break;
        end = next;
    }
    return text.substr(0, end);
}

} // namespace

void DiscoveryIdentity::restoreState() {
    // A missing key or a non-object value leaves everything empty, and create's forced rotation
    // then supplies the only alias.
    auto found = _identity->metadata().find(std::string(kMetadataKey));
    if (found == _identity->metadata().end() || !found->is_object()) return;
    const Value stored = fromOrderedJson(*found);
    const Map &record = stored.asMap();

    const Value *generation = record.find("generation");
    // A missing or non-integer generation restarts the count at 0.
    _generation = generation != nullptr && generation->ifInt() != nullptr ? *generation->ifInt() : 0;

    const TimePoint at = now();
    const Value *keys = record.find("keys");
    const List *entries = keys != nullptr ? keys->ifList() : nullptr;
    for (const Value &item : entries != nullptr ? *entries : List{}) {
        const Map *entry = item.ifMap();
        if (entry == nullptr) continue;
        const auto created = fields::readTime(*entry, "created");
        if (!created) continue;
        // The alias that was current when saved has no retired time: it retires now.
        const TimePoint retired = fields::readTime(*entry, "retired").value_or(at);
        // Retention is measured from the retired time, so an alias retired 86,400 s before this
        // start is restored and one retired 86,500 s before is skipped; the alias that was current
        // at save time passes this check, with its retention counted from now.
        if (at - retired > kAliasRetention) continue;
        try {
            const Value *key = entry->find("key");
            if (key == nullptr || key->ifText() == nullptr) throw FormatError("Invalid identity");
            std::shared_ptr<MeshIdentity> alias = MeshIdentity::restore(key->asText());
            Alias restored{alias->id(), alias, *created, retired};
            // A repeated alias id keeps the later entry in place of the earlier one.
            auto same =
                std::find_if(_aliases.begin(), _aliases.end(), [&](const Alias &a) { return a.id == restored.id; });
            if (same != _aliases.end()) {
                *same = std::move(restored);
            } else {
                _aliases.push_back(std::move(restored));
            }
        } catch (const std::exception &error) {
            warnSkipped("Discovery alias not restored: ", error);
        }
    }
    restoreContacts(record);
}

void DiscoveryIdentity::restoreContacts(const Map &record) {
    const Value *contacts = record.find("contacts");
    bool legacy = false;
    if (contacts == nullptr) {
        // Older records kept only the verified contacts, under "trusted".
        contacts = record.find("trusted");
        legacy = true;
    }
    if (const Map *entries = contacts != nullptr ? contacts->ifMap() : nullptr) {
        for (const auto &[contactId, value] : *entries) {
            const Map *stored = value.ifMap();
            if (stored == nullptr) {
                qCWarning(lcDiscovery).noquote() << "Discovery contact not restored: unreadable record";
                continue;
            }
            Contact contact{contactId, *stored, std::nullopt};
            if (legacy) contact.record.set("verified", true);
            // The stamp already on storage seeds _persistedOutbound, which writeRecord rebuilds
            // from each record it saves.
            if (auto stamp = fields::readTime(contact.record, "lastOutbound")) _persistedOutbound[contactId] = *stamp;
            auto same = findContact(contactId);
            if (same != nullptr) {
                *same = std::move(contact);
            } else {
                _contacts.push_back(std::move(contact));
            }
        }
    }

    const Value *bindings = record.find("bindings");
    if (const Map *entries = bindings != nullptr ? bindings->ifMap() : nullptr) {
        for (const auto &[aliasId, value] : *entries) {
            const Map *binding = value.ifMap();
            // A binding counts only with a readable "verified" time, the same rule pruneBindings
            // applies on each rotation.
            if (binding == nullptr || !fields::readTime(*binding, "verified")) {
                qCWarning(lcDiscovery).noquote() << "Discovery binding with unreadable time dropped";
                continue;
            }
            _bindings[aliasId] = *binding;
        }
    }
}

QCoro::Task<> DiscoveryIdentity::persist() {
    // Holds a reference so the object outlives the wait for the chain.
    auto self = shared_from_this();
    // Bound before the co_await: GCC 12 can destroy a lambda or task that is a temporary of the awaited
    // expression twice.
    std::function<QCoro::Task<>()> operation = [this]() { return writeRecord(); };
    // The chain starts writeRecord only after every earlier save has finished, and awaiting it
    // gives this save's own result.
    auto saving = _persistChain.run<void>(std::move(operation));
    co_await std::move(saving);
}

QCoro::Task<> DiscoveryIdentity::writeRecord() {
    auto self = shared_from_this();
    // Built now, when this save starts, so it carries every change made since it was asked for.
    List keys;
    keys.reserve(_aliases.size());
    for (const auto &alias : _aliases) {
        // The export carries both private keys; the local text is wiped once its entry is built.
        std::string exported = alias.identity->exportSecret();
        keys.emplace_back(Map{{"key", exported},
                              {"created", formatIsoUtc(alias.created)},
                              {"retired", alias.retired ? Value(formatIsoUtc(*alias.retired)) : Value()}});
        secureWipe(exported);
    }
    Map contacts;
    Map trusted;
    contacts.reserve(_contacts.size());
    for (const auto &contact : _contacts) {
        contacts.append(contact.id, contact.record);
        // Verified contacts are also written under "trusted", the field restoreContacts falls back
        // on when "contacts" is absent.
        if (fields::isTrue(contact.record, "verified")) trusted.append(contact.id, contact.record);
    }
    Map bindings;
    bindings.reserve(_bindings.size());
    for (const auto &[aliasId, binding] : _bindings)
        bindings.append(aliasId, binding);

    Map record{{"generation", _generation},
               {"keys", std::move(keys)},
               {"contacts", std::move(contacts)},
               {"bindings", std::move(bindings)},
               {"trusted", std::move(trusted)}};
    // The metadata is set before _save so that the save writes this record along with the
    // long-term identity.
    _identity->metadata()[std::string(kMetadataKey)] = toOrderedJson(record);

    co_await _save();

    // Reached only when _save succeeds, so _persistedOutbound lists the stamps of the record that
    // reached storage; a failed save leaves the previous stamps.
    _persistedOutbound.clear();
    for (const auto &[contactId, value] : record.at("contacts").asMap()) {
        if (auto stamp = fields::readTime(value.asMap(), "lastOutbound")) _persistedOutbound[contactId] = *stamp;
    }
}

TxtAttributes DiscoveryIdentity::lanAttributes(const PeerProfile &profile) {
    // Attribute order is fixed: the identity fields first, then the tag groups r0 and r1.
    TxtAttributes attributes{
        {"id", profile.id()},
        {"consent", "1"},
        {"name", cutUtf8(profile.name(), kTxtNameBytes)},
        {"age", std::to_string(profile.age())},
        {"gender", profile.gender()},
        {"visible", profile.visible() ? "true" : "false"},
    };
    const auto &recognition = profile.recognition();
    // At most 16 tags are sent, split into groups of 8 under keys r0 and r1: 11 tags give r0 with
    // 8 joined by commas and r1 with 3.
    const std::size_t tagCount = std::min(recognition.size(), kMaxTags);
    for (std::size_t group = 0; group * kTagsPerTxtEntry < tagCount; ++group) {
        std::string joined;
        for (std::size_t i = group * kTagsPerTxtEntry; i < std::min(tagCount, (group + 1) * kTagsPerTxtEntry); ++i) {
            if (i > group * kTagsPerTxtEntry) joined.push_back(',');
            joined += recognition[i];
        }
        std::string key("r");
        key.append(std::to_string(group));
        attributes.emplace_back(std::move(key), std::move(joined));
    }

    std::size_t total = 0;
    for (const auto &[key, value] : attributes) {
        // A full group of eight 24-character tags is 8*24+7 = 199 bytes, plus the 2-byte key, 201,
        // under the 254-byte entry limit.
        if (key.size() + value.size() > kTxtEntryBudget) throw StateError("Discovery TXT exceeds its budget");
        // The 2 extra bytes per entry count the '=' and the length byte of a TXT string.
        total += key.size() + value.size() + 2;
    }
    if (total > kTxtTotalBudget) throw StateError("Discovery TXT exceeds its budget");
    return attributes;
}

} // namespace zorim
