#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "session/secure_session.h"

namespace zorim::app {

/// The direct secure sessions of the device by endpoint id ("lan:" and a number, or "radio:" and a
/// Nearby endpoint). Live LAN sessions are bounded inside `LanTransport` (16).
class DirectSessions {
public:
    using SessionPtr = std::shared_ptr<SecureSession>;

    void put(const std::string &endpointId, SessionPtr session) { _sessions[endpointId] = std::move(session); }
    SessionPtr find(const std::string &endpointId) const {
        auto it = _sessions.find(endpointId);
        return it == _sessions.end() ? nullptr : it->second;
    }
    void remove(const std::string &endpointId) { _sessions.erase(endpointId); }
    std::size_t size() const { return _sessions.size(); }
    const std::map<std::string, SessionPtr> &all() const { return _sessions; }

    /// Starts closing the session held under `endpointId`, if any; its failure is ignored because
    /// the session is being given up anyway.
    void closeQuietly(const std::string &endpointId, std::string_view reason);

private:
    std::map<std::string, SessionPtr> _sessions;
};

} // namespace zorim::app
