#include "GuardDomain/Catalog/NodeEndpoint.hpp"

#include <set>

#include <boost/json/value.hpp>

#include "GuardDomain/Catalog/LineChecks.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

[[noreturn]] void malformed() { throw GuardError::invalidProfile(); }

std::string_view view(const boost::json::string& text) { return {text.data(), text.size()}; }

// The text a line object carries, which a link of the same line would carry too.
std::size_t textBytes(const NodeEndpoint& line) {
    std::size_t total = line.id.size() + line.name.size() + line.host.size() + line.credential.size();
    for (const auto& [key, value] : line.parameters)
        total += key.size() + value.size();
    for (const auto* optional : {&line.groupID, &line.groupName, &line.serviceKind}) {
        total += optional->has_value() ? (*optional)->size() : 0;
    }
    return total;
}

// A line object has the keys of the record. "hy2", the share-link scheme, is
// accepted as another name of hysteria2.
NodeEndpoint lineObject(const boost::json::object& object) {
    NodeEndpoint line;
    const auto* transport = object.if_contains("transport");
    try {
        if (transport != nullptr && transport->is_string() && transport->get_string() == "hy2") {
            auto renamed = object;
            renamed["transport"] = "hysteria2";
            line = json::fromValue<NodeEndpoint>(renamed);
        } else {
            line = json::fromValue<NodeEndpoint>(object);
        }
    } catch (const json::DecodeError&) {
        malformed();
    }
    if (textBytes(line) > NodeEndpoint::maximumLinkBytes) {
        malformed();
    }
    detail::checkLine(line);
    return line;
}

}  // namespace

bool NodeEndpoint::isNotice() const noexcept {
    return host.ends_with(".invalid") || host == "127.0.0.1" || host == "0.0.0.0";
}

std::string NodeEndpoint::groupTitle() const {
    if (serviceKind == "DEDICATED") {
        return "独享节点";
    }
    if (groupID && !UnicodeText::trimmed(*groupID).empty()) {
        if (groupName && !UnicodeText::trimmed(*groupName).empty()) {
            return *groupName;
        }
        return "未命名分组";
    }
    return "其他节点";
}

std::vector<NodeEndpoint> NodeEndpoint::parseCatalog(ByteView bytes) {
    boost::json::value document;
    try {
        document = json::parse(toString(bytes));
    } catch (const json::DecodeError&) {
        malformed();
    }
    const boost::json::array* entries = nullptr;
    if (document.is_array()) {
        entries = &document.get_array();
    } else if (document.is_object()) {
        const auto* nodes = document.get_object().if_contains("nodes");
        if (nodes == nullptr || !nodes->is_array()) {
            malformed();
        }
        entries = &nodes->get_array();
    } else {
        malformed();
    }

    std::vector<NodeEndpoint> lines;
    lines.reserve(entries->size());
    std::set<std::string> ids;
    for (const auto& entry : *entries) {
        if (entry.is_string()) {
            lines.push_back(parseURI(view(entry.get_string())));
        } else if (entry.is_object()) {
            lines.push_back(lineObject(entry.get_object()));
        } else {
            malformed();
        }
        // Line ids key the saved selection and favourites, and plan validation refuses repeats anyway.
        if (!ids.insert(lines.back().id).second) {
            malformed();
        }
    }
    return lines;
}

}  // namespace tovek
