#include "GuardDomain/Catalog/NodeDisplayOrder.hpp"

#include <algorithm>
#include <map>

#include "GuardDomain/Format/UnicodeText.hpp"

namespace tovek {
namespace {

constexpr std::string_view dedicatedKey = "dedicated";
constexpr std::string_view ungroupedKey = "ungrouped";

std::string groupKey(const NodeEndpoint& node) {
    if (node.serviceKind == "DEDICATED") {
        return std::string(dedicatedKey);
    }
    if (node.groupID && !UnicodeText::trimmed(*node.groupID).empty()) {
        return "group:" + *node.groupID;
    }
    return std::string(ungroupedKey);
}

}  // namespace

std::vector<NodeDisplayGroup> NodeDisplayOrder::groups(const std::vector<NodeEndpoint>& nodes) {
    std::vector<NodeDisplayGroup> created;
    std::map<std::string, std::size_t> index;
    for (const auto& node : nodes) {
        auto key = groupKey(node);
        auto found = index.find(key);
        if (found != index.end()) {
            created[found->second].nodes.push_back(node);
            continue;
        }
        const bool dedicated = key == dedicatedKey;
        index.emplace(key, created.size());
        created.push_back({key, dedicated ? "独享节点" : node.groupTitle(), !dedicated, {node}});
    }
    // Dedicated first, the service's groups next, the rest last; creation order within each.
    const auto rank = [](const NodeDisplayGroup& group) {
        return group.id == dedicatedKey ? 0 : group.id == ungroupedKey ? 2 : 1;
    };
    std::stable_sort(created.begin(), created.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return created;
}

}  // namespace tovek
