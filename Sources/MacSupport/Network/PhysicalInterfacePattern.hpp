#pragma once

// Which interface names count as physical networks. The pattern belongs to the host network's back end (Darwin
// names its interfaces en0 and bridge0, Debian enp3s0 and wlp2s0); paths, routes and lease records are
// validated with the pattern of the back end that made them.

#include <regex>
#include <string>
#include <string_view>

namespace tovek {

class PhysicalInterfacePattern {
public:
    // "^(en|eth|bridge)[0-9]{1,4}$"
    static const PhysicalInterfacePattern& darwin();
    // "^(en|eth|wl|ww|br)[a-z0-9]{0,13}$": refuses utun*, tun*, lo and veth*.
    static const PhysicalInterfacePattern& linuxHost();
    // The pattern of the back end this build reaches the host through.
    static const PhysicalInterfacePattern& host();

    const std::string& text() const noexcept { return text_; }
    bool matches(std::string_view name) const;

private:
    explicit PhysicalInterfacePattern(std::string text);
    std::string text_;
    std::regex expression_;
};

// "^utun[0-9]{1,5}$": the core's own tunnel interface.
bool validUTunInterface(std::string_view name);

}  // namespace tovek
