#include "GuardDomain/HTTP3/Huffman.hpp"

#include <array>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek::Huffman {

namespace {

constexpr std::size_t symbolCount = 257;
constexpr std::size_t eos = 256;

constexpr std::array<Code, symbolCount> codes{{
#include "GuardDomain/HTTP3/HuffmanTable.inc"
}};

// Decoding walks the code tree four bits at a time. Every state is an inner
// node of the tree (a complete code of 257 leaves has 256 of them, the root
// being state 0); for each state and nibble the automaton knows the state it
// ends in, the symbol completed on the way (at most one: no code is shorter
// than five bits), whether EOS was met, and whether the bits consumed since the
// last symbol are a valid padding: all ones and at most seven of them.
struct Step {
    std::uint8_t next = 0;
    std::uint8_t symbol = 0;
    bool emits = false;
    bool fails = false;
    bool accepting = false;
};

struct Automaton {
    std::array<std::array<Step, 16>, 256> steps{};
};

constexpr Automaton buildAutomaton() {
    // The tree: node 0 is the root; a leaf carries its symbol.
    constexpr std::size_t maximumNodes = 2 * symbolCount;
    std::array<std::array<int, 2>, maximumNodes> child{};
    std::array<int, maximumNodes> symbol{};
    for (auto& c : child)
        c = {-1, -1};
    for (auto& s : symbol)
        s = -1;
    int used = 1;
    for (std::size_t s = 0; s < symbolCount; ++s) {
        int node = 0;
        for (int bit = codes[s].length - 1; bit >= 0; --bit) {
            const int branch = static_cast<int>((codes[s].bits >> bit) & 1);
            if (child[node][branch] < 0) child[node][branch] = used++;
            node = child[node][branch];
        }
        symbol[node] = static_cast<int>(s);
    }
    // Inner nodes in creation order become states; the all-ones path from the
    // root marks where padding may end.
    std::array<int, maximumNodes> state{};
    std::array<bool, maximumNodes> padding{};
    for (auto& s : state)
        s = -1;
    int states = 0;
    for (int node = 0; node < used; ++node) {
        if (symbol[node] < 0) state[node] = states++;
    }
    for (int node = 0, depth = 0; node >= 0 && symbol[node] < 0 && depth <= 7; node = child[node][1], ++depth) {
        padding[node] = true;
    }
    Automaton automaton;
    for (int node = 0; node < used; ++node) {
        if (symbol[node] >= 0) continue;
        for (int nibble = 0; nibble < 16; ++nibble) {
            Step step;
            int at = node;
            for (int bit = 3; bit >= 0 && !step.fails; --bit) {
                at = child[at][(nibble >> bit) & 1];
                if (symbol[at] >= 0) {
                    if (static_cast<std::size_t>(symbol[at]) == eos) {
                        step.fails = true;
                    } else {
                        step.emits = true;
                        step.symbol = static_cast<std::uint8_t>(symbol[at]);
                        at = 0;
                    }
                }
            }
            if (!step.fails) {
                step.next = static_cast<std::uint8_t>(state[at]);
                step.accepting = padding[at];
            }
            automaton.steps[static_cast<std::size_t>(state[node])][static_cast<std::size_t>(nibble)] = step;
        }
    }
    return automaton;
}

constexpr Automaton automaton = buildAutomaton();

}  // namespace

Code code(std::size_t symbol) noexcept { return codes[symbol < symbolCount ? symbol : eos]; }

std::size_t encodedLength(std::string_view text) noexcept {
    std::size_t bits = 0;
    for (unsigned char c : text)
        bits += codes[c].length;
    return (bits + 7) / 8;
}

void encode(std::string_view text, Bytes& out) {
    out.reserve(out.size() + encodedLength(text));
    std::uint64_t pending = 0;
    int bits = 0;
    for (unsigned char c : text) {
        pending = (pending << codes[c].length) | codes[c].bits;
        bits += codes[c].length;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(pending >> bits));
        }
        pending &= (std::uint64_t{1} << bits) - 1;
    }
    if (bits > 0) {
        const int fill = 8 - bits;
        out.push_back(static_cast<std::uint8_t>((pending << fill) | ((1u << fill) - 1)));
    }
}

Bytes encode(std::string_view text) {
    Bytes out;
    encode(text, out);
    return out;
}

std::string decode(ByteView coded, std::size_t maximumLength) {
    std::string text;
    text.reserve(std::min(maximumLength, coded.size() * 8 / 5));
    std::uint8_t current = 0;
    bool accepting = true;
    for (std::uint8_t byte : coded) {
        for (int shift : {4, 0}) {
            const Step& step = automaton.steps[current][(byte >> shift) & 0x0F];
            if (step.fails) throw GuardError::server(code::QPACK_HUFFMAN);
            if (step.emits) {
                if (text.size() >= maximumLength) throw GuardError::server(code::QPACK_FIELD_SECTION_LIMIT);
                text.push_back(static_cast<char>(step.symbol));
            }
            current = step.next;
            accepting = step.accepting;
        }
    }
    if (!accepting) throw GuardError::server(code::QPACK_HUFFMAN);
    return text;
}

}  // namespace tovek::Huffman
