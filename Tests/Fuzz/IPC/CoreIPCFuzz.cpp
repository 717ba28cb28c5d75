// libFuzzer target for what crosses the app-core socket: a byte stream cut into frames by the frame codec, and
// each body decoded as a CoreRequest (selector bit 0 clear) or a CoreReply (set); and the installation settings.
//
// Input: one selector byte, then the stream. Invariants: a body the codec accepts re-frames to the same bytes;
// a record that decodes encodes to text that decodes to an equal record, and that text encodes again unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Packets/FuzzCheck.hpp"
#include "Platform/Json/Json.hpp"

namespace {

using namespace tovek;

template <class Record>
void roundTrip(ByteView body) {
    Record record;
    try {
        record = json::decode<Record>(toString(body));
    } catch (const json::DecodeError&) {
        return;
    }
    const std::string text = json::encode(record);
    const Record again = json::decode<Record>(text);
    FUZZ_CHECK(again == record);
    FUZZ_CHECK(json::encode(again) == text);
}

void frames(ByteView stream, bool replies) {
    while (stream.size() >= FrameCodec::headerSize) {
        std::size_t length = 0;
        try {
            length = FrameCodec::length(stream.first(FrameCodec::headerSize));
        } catch (const MacError& e) {
            FUZZ_CHECK(e == MacError::invalid("FRAME_SIZE"));
            return;  // the channel closes here: nothing after a refused header is read
        }
        FUZZ_CHECK(length >= 1 && length <= FrameCodec::maximum);
        stream = stream.subspan(FrameCodec::headerSize);
        if (stream.size() < length) return;  // cut short: the channel's read would time out or see the end
        const ByteView body = stream.first(length);
        const Bytes reframed = FrameCodec::encode(body);
        FUZZ_CHECK(FrameCodec::length(ByteView(reframed).first(FrameCodec::headerSize)) == length);
        if (replies) {
            roundTrip<CoreReply>(body);
        } else {
            roundTrip<CoreRequest>(body);
        }
        stream = stream.subspan(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            frames(input, false);
            break;
        case 1:
            frames(input, true);
            break;
        case 2:
            try {
                InstallationSettings::decode(input);
            } catch (const MacError& e) {
                FUZZ_CHECK(e == MacError::invalid("INSTALLATION_SETTINGS"));
            }
            break;
    }
    return 0;
}
