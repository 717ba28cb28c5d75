// The check of the line-profile address the bootstrap names: the same verified gateway, the profile path of the
// control API, HTTPS without credentials or fragment, then the raw format asked for. The address carries the
// subscription's token in its path, so it only ever goes to the gateway that proved itself.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "GuardDomain/ControlAPI/APIPath.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

namespace {

constexpr std::string_view profilePrefix = "/api/client/v1/profile/";

}  // namespace

std::string EntranceTrust::profileURL(std::string_view address, std::string_view origin) {
    auto base = boost::urls::parse_uri(origin);
    if (!base || base->scheme() != "https" || !base->has_authority() ||
        !isContractHost(std::string_view(base->encoded_host()))) {
        throw GuardError::untrustedOrigin();
    }
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed || parsed->scheme() != "https" || !parsed->has_authority() ||
        !isContractHost(std::string_view(parsed->encoded_host()))) {
        throw GuardError::untrustedOrigin();
    }
    // The same port: both absent, or both present and equal (an explicit 443 on one side only differs).
    if (parsed->has_port() != base->has_port() || parsed->port() != base->port()) {
        throw GuardError::untrustedOrigin();
    }
    if (parsed->has_userinfo() || parsed->has_fragment()) {
        throw GuardError::untrustedOrigin();
    }
    // The decoded path, without a trailing slash, under the profile folder, with a last segment; no segment may
    // decode to "." or "..", hide a "/" or "#", or carry a control byte.
    std::string path = parsed->path();
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (!APIPath::hasSafeSegments(parsed->encoded_path()) || !path.starts_with(profilePrefix)) {
        throw GuardError::untrustedOrigin();
    }
    if (path.substr(path.rfind('/') + 1).empty()) {
        throw GuardError::untrustedOrigin();
    }
    if (parsed->encoded_host() != base->encoded_host()) {
        throw GuardError::profileOriginMismatch();
    }
    boost::urls::url url = *parsed;
    url.params().erase("format");
    url.params().append({"format", "raw"});
    return std::string(url.buffer());
}

}  // namespace tovek
