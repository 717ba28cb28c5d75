#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "Platform/Bytes.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

enum class NodeTransport { vless, hysteria2 };
BOOST_DESCRIBE_ENUM(NodeTransport, vless, hysteria2)

// One line of the account's catalogue.
struct NodeEndpoint {
    // Identifies the line; stored in clear in the settings, so never a secret.
    std::string id;
    std::string name;
    std::string host;
    int port = 0;
    NodeTransport transport = NodeTransport::vless;
    // The VLESS user id or the Hysteria 2 credential.
    std::string credential;
    // The line's connection parameters (share-link query keys such as
    // "security", "sni", "pbk", "flow"); they become the profile's options.
    std::map<std::string, std::string> parameters;
    std::optional<std::string> groupID;
    std::optional<std::string> groupName;
    // "DEDICATED" for a line reserved to the account.
    std::optional<std::string> serviceKind;
    // The line may be chosen by failover.
    bool automatic = true;

    // An entry that only carries a message to the user (its host ends in
    // ".invalid" or is 127.0.0.1 or 0.0.0.0). It is never selected, connected,
    // planned, listed, counted or measured.
    bool isNotice() const noexcept;

    // The title of the line's group in the routes list.
    std::string groupTitle() const;

    // The lines of the service's catalogue, in catalogue order. Accepts a JSON
    // array, or an object whose "nodes" member is one; each entry is a line
    // object with the field names above, or a line URI (see parseURI). Throws
    // GuardError::invalidProfile for anything else, including a duplicate id.
    static std::vector<NodeEndpoint> parseCatalog(ByteView bytes);

    // One line from a share link: vless://uuid@host:port?query#name,
    // hy2://credential@host[:port]?query#name or hysteria2://... The
    // percent-decoded query becomes the parameters, the fragment the name, and
    // the id is the lower-case hex SHA-256 of the link without its fragment.
    // GuardError::invalidProfile for a link that does not describe a usable line,
    // and for one longer than maximumLinkBytes (blanks around it aside).
    static NodeEndpoint parseURI(std::string_view uri);

    // Real links are a few hundred bytes; the bounds keep a pasted or served
    // catalogue from costing more than its lines are worth. A line object of a
    // catalogue is held to the same length over its text fields, and every line
    // to maximumParameters (a Hysteria 2 port list counts as one, "mport").
    static constexpr std::size_t maximumLinkBytes = 8 * 1024;
    static constexpr std::size_t maximumParameters = 64;

    friend bool operator==(const NodeEndpoint&, const NodeEndpoint&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeEndpoint, (),
                      (id, name, host, port, transport, credential, parameters, groupID, groupName, serviceKind,
                       automatic))
// A line without parameters has none; a line is automatic unless it says otherwise.
TOVEK_JSON_DEFAULTED(NodeEndpoint, parameters, automatic)

}  // namespace tovek
