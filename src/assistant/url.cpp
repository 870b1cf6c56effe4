/*
 * Splits a ws or wss URL into its secure flag, host, port and request target. The scheme is
 * matched without regard to case, and anything up to the last '@' in the authority is dropped. A
 * bracketed IPv6 host loses its brackets, and a missing port defaults to 443 for wss or 80 for ws.
 * The target keeps the path and query but not the fragment, and always begins with '/'.
 */
#include <charconv>

#include "assistant/protocol.hpp"

namespace assistant {

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl parsed;
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return velnor::Error{"relative URL without a base"};
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        parsed.secure = true;
    } else if (scheme != "ws") {
        return velnor::Error{"URL scheme not supported: " + scheme};
    }
    std::string_view rest = url.substr(scheme_end + 3);
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // With no '/', '?' or '#' after the authority, the tail is empty.
    std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return velnor::Error{"invalid IPv6 address"};
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return velnor::Error{"invalid port number"};
            port = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // The last colon splits host from port, so "h:9" gives host "h" and port "9".
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return velnor::Error{"Assistant URL has no host"};
    parsed.host = std::string(host);
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so "80x" fails the end check, while "70000"
        // parses but exceeds 65535.
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            return velnor::Error{"invalid port number"};
        }
        parsed.port = static_cast<uint16_t>(value);
        parsed.explicit_port = true;
    } else {
        parsed.port = parsed.secure ? 443 : 80;
    }
    parsed.target = tail.substr(0, tail.find('#'));
    if (parsed.target.empty() || parsed.target.front() != '/') parsed.target.insert(0, 1, '/');
    return parsed;
}

}  // namespace assistant
