#include "GuardDomain/Hysteria/HysteriaServerStreams.hpp"

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

HysteriaServerStreams::Action HysteriaServerStreams::feed(std::int64_t id, ByteView bytes, bool ended) {
    using Kind = HTTP3::IncomingStreams::Kind;
    Incoming& stream = streams_[id];
    ByteView input = bytes;
    if (!stream.kind) {
        auto type = stream.type.next(input);
        if (!type) {
            if (ended) {
                streams_.erase(id);  // a stream that ends before saying what it is carries nothing
                return Action::stopReading;
            }
            return Action::keepReading;
        }
        stream.kind = rules_.admit(*type);
        if (*stream.kind != Kind::ignored) {
            kinds_.insert(*type);
            sawControl_ = sawControl_ || *stream.kind == Kind::control;
        }
    }
    switch (*stream.kind) {
        case Kind::ignored:
            streams_.erase(id);
            return Action::stopReading;
        case Kind::control:
            control_.append(input);
            break;
        case Kind::qpackEncoder:
            stream.encoder.append(input);
            break;
        case Kind::qpackDecoder:
            stream.decoder.append(input);
            break;
    }
    if (ended) {
        throw GuardError::server(code::H3_CLOSED_CRITICAL_STREAM);
    }
    return Action::keepReading;
}

}  // namespace tovek
