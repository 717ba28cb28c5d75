/*
 * Interface names are accepted or refused by whole-string regular expressions, each compiled on
 * first use into a function-local static and shared by reference from then on. host() hands out
 * the Linux pattern.
 */
#include "MacSupport/Network/PhysicalInterfacePattern.hpp"

namespace tovek {

PhysicalInterfacePattern::PhysicalInterfacePattern(std::string text)
    : text_(std::move(text)), expression_(text_, std::regex::ECMAScript) {}

const PhysicalInterfacePattern& PhysicalInterfacePattern::darwin() {
    static const PhysicalInterfacePattern pattern("^(en|eth|bridge)[0-9]{1,4}$");
    return pattern;
}

const PhysicalInterfacePattern& PhysicalInterfacePattern::linuxHost() {
    // A two-letter prefix plus 13 characters makes 15, the longest name Linux allows. "enp3s0"
    // passes as "en" and "p3s0", and "bridge0" passes as "br" and "idge0".
    static const PhysicalInterfacePattern pattern("^(en|eth|wl|ww|br)[a-z0-9]{0,13}$");
    return pattern;
}

const PhysicalInterfacePattern& PhysicalInterfacePattern::host() { return linuxHost(); }

bool PhysicalInterfacePattern::matches(std::string_view name) const {
    // A name with a line break or a zero byte never matches, whatever the expression's anchors make of it.
    if (name.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
    return std::regex_match(name.begin(), name.end(), expression_);
}

bool validUTunInterface(std::string_view name) {
    static const std::regex expression("^utun[0-9]{1,5}$");
    if (name.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
    return std::regex_match(name.begin(), name.end(), expression);
}

}  // namespace tovek
