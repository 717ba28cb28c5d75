#include "GuardDomain/Plan/ConnectionPolicy.hpp"

#include <boost/describe/enum_from_string.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/json/parse.hpp>

#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

std::optional<ReconnectMode> modeNamed(std::string_view name) {
    ReconnectMode mode{};
    if (!boost::describe::enum_from_string(std::string(name).c_str(), mode)) {
        return std::nullopt;
    }
    return mode;
}

std::optional<ReconnectMode> modeInJSON(const Bytes& bytes) {
    boost::system::error_code error;
    auto value = boost::json::parse(toString(bytes), error);
    if (error || !value.is_object()) {
        return std::nullopt;
    }
    const auto* reconnect = value.get_object().if_contains("reconnect");
    if (reconnect == nullptr || !reconnect->is_string()) {
        return std::nullopt;
    }
    const auto& name = reconnect->get_string();
    return modeNamed(std::string_view(name.data(), name.size()));
}

std::optional<ReconnectMode> modeStored(const DefaultsValue& value) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        return modeInJSON(*bytes);
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (*text == "none") {
            return ReconnectMode::off;
        }
        return modeNamed(*text);
    }
    if (std::holds_alternative<bool>(value)) {
        // The first releases kept only an on/off switch; either value now means "stay on the line".
        return ReconnectMode::off;
    }
    return std::nullopt;
}

}  // namespace

std::string_view reconnectModeName(ReconnectMode mode) noexcept {
    return boost::describe::enum_to_string(mode, "sameGroup");
}

std::string_view reconnectModeTitle(ReconnectMode mode) noexcept {
    switch (mode) {
        case ReconnectMode::off:
            return "固定当前节点";
        case ReconnectMode::lowestLatency:
            return "全局最低延迟";
        case ReconnectMode::sameGroup:
            return "自动选择同一分组（默认）";
    }
    return "自动选择同一分组（默认）";
}

std::string ConnectionPolicy::json() const { return json::encode(*this); }

ConnectionPolicy ConnectionPolicy::saved(UserDefaults& defaults, bool migrate) {
    auto stored = defaults.value(defaultsKey);
    if (!stored) {
        return {};
    }
    auto mode = modeStored(*stored);
    if (!mode) {
        return {};
    }
    ConnectionPolicy policy{*mode};
    if (migrate) {
        auto current = toBytes(policy.json());
        const auto* bytes = std::get_if<Bytes>(&*stored);
        if (bytes == nullptr || *bytes != current) {
            defaults.set(defaultsKey, std::move(current));
        }
    }
    return policy;
}

}  // namespace tovek
