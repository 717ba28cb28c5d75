/*
 * Supplies the DNS servers to ask as address and port pairs. One source reads its file on each
 * call and parses it line by line; the other hands out a list held in memory, which another thread
 * may swap under the lock. A source with nothing usable gives an empty list, not an error.
 */
#include "GuardDomain/Pinning/PeerResolvers.hpp"

#include <fstream>
#include <sstream>

#include "Platform/Encoding/ASCII.hpp"

namespace tovek {
namespace {

std::optional<boost::asio::ip::address> resolverAddress(std::string_view text) {
    boost::system::error_code error;
    std::string literal(text);
    auto six = boost::asio::ip::make_address_v6(literal, error);
    if (!error) {
        return boost::asio::ip::address(six);
    }
    auto four = boost::asio::ip::make_address_v4(literal, error);
    if (!error) {
        return boost::asio::ip::address(four);
    }
    return std::nullopt;
}

}  // namespace

std::vector<ResolverEndpoint> parseResolvConf(std::string_view text) {
    constexpr std::string_view keyword = "nameserver";
    std::vector<ResolverEndpoint> found;
    while (!text.empty() && found.size() < ResolvConfResolvers::maximumServers) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before any `continue` below, so a skipped line cannot be read again; a last
        // line without a newline leaves the text empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(keyword) || line.size() == keyword.size() ||
            (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
            continue;  // other keywords, comments, and "nameserverX"
        }
        std::string_view rest = asciiTrimmed(line.substr(keyword.size()), " \t\r");
        // Cuts a trailing remark: "nameserver X # home" leaves X. A keyword followed by blanks
        // alone leaves an empty text, which does not parse and so takes up no server slot.
        rest = rest.substr(0, rest.find_first_of(" \t#;"));
        if (auto address = resolverAddress(rest)) {
            found.push_back({*address, 53});
        }
    }
    return found;
}

std::vector<ResolverEndpoint> ResolvConfResolvers::resolvers() const {
    std::ifstream in(path_);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseResolvConf(text.str());
}

std::vector<ResolverEndpoint> SavedResolvers::resolvers() const {
    std::lock_guard guard(lock_);
    return list_;
}

void SavedResolvers::replace(std::vector<ResolverEndpoint> list) {
    std::lock_guard guard(lock_);
    list_ = std::move(list);
}

}  // namespace tovek
