#include "MacSupport/IPC/SelectedLineEvidence.hpp"

#include <array>
#include <exception>
#include <string>

#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"

namespace tovek {

namespace {

struct CaseText {
    std::string_view name;
    std::string_view detail;
};

constexpr std::array<CaseText, 4> texts{{
    {"unchecked", "所选线路尚无法验证。"},
    {"responded", "通过所选线路收到了有效 DNS 应答。"},
    {"noResponse", "本轮所选线路探测未取得有效应答。"},
    {"appResponse", "应用请求的应答已与所选线路的 Core 套接字匹配。"},
}};

}  // namespace

std::string_view SelectedLineEvidence::rawValue() const noexcept { return texts[value].name; }

std::optional<SelectedLineEvidence> SelectedLineEvidence::fromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].name == text) return SelectedLineEvidence(static_cast<Case>(i));
    }
    return std::nullopt;
}

std::string_view SelectedLineEvidence::detail() const noexcept { return texts[value].detail; }

rt::Awaitable<SelectedLineEvidence> SelectedLineEvidence::probe(TunnelProfile profile, PublicResolvers resolvers,
                                                                PhysicalSelectionPtr selection) {
    NodeHealthProbe::TargetAttempt attempt = NodeHealthProbe::attemptTarget(std::move(resolvers), std::move(selection));
    co_return co_await probe(std::move(profile), std::move(attempt));
}

rt::Awaitable<SelectedLineEvidence> SelectedLineEvidence::probe(TunnelProfile profile,
                                                                NodeHealthProbe::TargetAttempt attempt) {
    std::exception_ptr failure;
    try {
        co_await NodeHealthProbe::measure(std::move(profile), 4.0, nullptr, std::move(attempt));
    } catch (...) {
        failure = std::current_exception();
    }
    if (rt::isCancelled()) co_return unchecked;
    if (!failure) co_return responded;
    if (OperationFailure::isCancellation(failure)) co_return unchecked;
    if (ConnectionHealthPolicy::failure(failure) == ConnectionHealthPolicy::Failure::physicalNetwork) {
        co_return unchecked;
    }
    co_return noResponse;
}

boost::json::value encodeJson(const SelectedLineEvidence& evidence) { return json::toValue(evidence.rawValue()); }

SelectedLineEvidence decodeJson(const boost::json::value& value, json::Tag<SelectedLineEvidence>) {
    const std::string text = json::fromValue<std::string>(value);
    if (auto evidence = SelectedLineEvidence::fromRawValue(text)) return *evidence;
    throw json::DecodeError("\"" + text + "\" is not a selected-line evidence");
}

}  // namespace tovek
