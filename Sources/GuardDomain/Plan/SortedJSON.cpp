#include "GuardDomain/Plan/SortedJSON.hpp"

#include <algorithm>
#include <vector>

#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

void write(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) {
                members.push_back(&member);
            }
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                out += json::serialize(boost::json::value(members[i]->key()));
                out += ':';
                write(members[i]->value(), out);
            }
            out += '}';
            break;
        }
        case boost::json::kind::array: {
            const auto& array = value.get_array();
            out += '[';
            for (std::size_t i = 0; i < array.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                write(array[i], out);
            }
            out += ']';
            break;
        }
        default:
            // Strings with "/" unescaped, numbers in their shortest form, as every other document.
            out += json::serialize(value);
            break;
    }
}

}  // namespace

std::string sortedJSON(const boost::json::value& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace tovek
