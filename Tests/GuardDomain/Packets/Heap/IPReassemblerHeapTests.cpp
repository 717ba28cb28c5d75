// The reassembler's bound on buffered fragments, checked against the heap the program really holds: this program
// links the counting heap, so the figure includes what the allocator rounds up.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "Fragments.hpp"
#include "GuardDomain/Packets/IPReassembler.hpp"
#include "Support/CountingHeap.hpp"

namespace {

using tovek::Bytes;
using tovek::IPReassembler;

// What the counter says the test holds beyond what it held at construction.
class HeapWatch {
public:
    std::size_t now() const { return tovek::testsupport::heapInUse() - start_; }

private:
    std::size_t start_ = tovek::testsupport::heapInUse();
};

}  // namespace

// 8-byte fragments, every other 8 bytes of each packet so that none joins another or completes, for 64 groups
// at once: 1 MiB of data in 128 Ki fragments, where the reassembler that counted only data held 12.6 MB. The group
// records themselves (64 at most) and the allocator's own headers come on top of the bound: 64 KiB covers them.
TEST(IPReassemblerHeap, TinyFragmentsHoldNoMoreHeapThanTheBound) {
    for (int version : {4, 6}) {
        SCOPED_TRACE(version);
        // One fragment per group, its offset rewritten for each send.
        std::vector<Bytes> firsts;
        for (std::uint16_t id = 0; id < IPReassembler::maximumGroups; ++id) {
            firsts.push_back(version == 4 ? fixtures::v4Fragment(id, 8, true, 8)
                                          : fixtures::v6Fragment(id, 8, true, 8));
        }
        auto at = [&](Bytes fragment, std::size_t offset) {
            if (version == 6) {
                tovek::wire::store16(fragment.data() + 42, static_cast<std::uint16_t>(offset | 1));
                return fragment;
            }
            tovek::wire::store16(fragment.data() + 6, static_cast<std::uint16_t>(0x2000 | offset / 8));
            return fixtures::resealIPv4(std::move(fragment));
        };

        IPReassembler reassembler;
        HeapWatch heap;
        std::size_t peak = 0;
        for (std::size_t offset = 8; offset < 32 * 1024; offset += 16) {
            for (const Bytes& first : firsts) {
                ASSERT_FALSE(reassembler.accept(at(first, offset), 1));
                peak = std::max(peak, heap.now());
            }
        }
        EXPECT_LE(reassembler.bufferedBytes(), IPReassembler::maximumBufferedBytes);
        EXPECT_GE(reassembler.bufferedBytes(), IPReassembler::maximumBufferedBytes / 2) << "it still buffers";
        EXPECT_LE(peak, IPReassembler::maximumBufferedBytes + 64 * 1024);
        // The flood evicts, and a real packet still comes together.
        const auto v4 = {tovek::fromHex(fixtures::v4Fragment0), tovek::fromHex(fixtures::v4Fragment1),
                         tovek::fromHex(fixtures::v4Fragment2)};
        std::optional<Bytes> whole;
        for (const Bytes& fragment : v4)
            whole = reassembler.accept(fragment, 2);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->size(), 20u + 1208u);
    }
}
