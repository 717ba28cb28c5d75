#pragma once

// The regular expressions of the China rule lists, searched in normalised host names on every DNS query.
//
// Rule files write them in the RE2 syntax of their reference router. Backtracking engines (std::regex) take
// exponential time on patterns such as "(a|a)*b" and recurse per input byte, so a hostile list could stall every
// lookup; this engine compiles a pattern to a Thompson automaton and simulates it in one pass over the name:
// time O(name length × program size), no recursion at match time, no allocation after the first search. Positions
// whose byte cannot begin a match are skipped without running the automaton, so most names leave a pattern
// anchored at "^" after one byte.
//
// Supported: literals, ".", classes "[a-z0-9_]" and "[^...]", the escapes \d \D \w \W \s \S \t \n \r \f \v,
// \xHH and escaped punctuation, anchors "^" "$" "\A" "\z", the ASCII word boundaries "\b" and "\B", groups
// "(...)", "(?:...)" and named groups, alternation "|", quantifiers "*" "+" "?" "{n}" "{n,}" "{n,m}" (each
// optionally lazy with "?", which does not change whether a search matches), and the flag "i" as "(?i)" or
// "(?i:...)". Every pattern matches ASCII letters case-insensitively (host names are case-insensitive), so "(?i)"
// changes nothing; letters beyond ASCII are never folded. Anything else (other flags, Unicode classes,
// back-references) fails to compile, as does a pattern whose program would exceed maxProgramSize. Matching works
// on bytes; the names searched are ASCII, where byte and character semantics agree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovek {

class NamePattern {
public:
    // Largest program of one pattern (instructions after counted repetitions are expanded).
    static constexpr std::size_t maxProgramSize = 4096;
    // Largest count in "{n,m}".
    static constexpr int maxRepeat = 1000;
    // Deepest group nesting.
    static constexpr int maxNesting = 64;

    // Absent when the pattern is not supported or too large.
    static std::optional<NamePattern> compile(std::string_view pattern);

    // Whether the pattern matches somewhere in `text` (an unanchored search).
    bool search(std::string_view text) const;

    std::size_t programSize() const noexcept { return program_.size(); }

    struct Instruction {
        enum Op : std::uint8_t { byteSet, split, jump, match, assertion };
        // What an assertion asks of its position; the thread goes on where it holds.
        enum Assertion : std::uint32_t { textBegin = 1, textEnd = 2, wordBoundary = 4, notWordBoundary = 8 };
        Op op = match;
        std::uint32_t x = 0;  // byteSet: index into sets_; split/jump: first target; assertion: an Assertion
        std::uint32_t y = 0;  // split: second target
    };
    using ByteSet = std::array<std::uint64_t, 4>;

private:
    NamePattern() = default;

    std::vector<Instruction> program_;
    std::vector<ByteSet> sets_;
    bool anchoredStart_ = false;
    // When every match consumes a byte (startFilter_), the bytes a match can begin with: a search skips the
    // positions whose byte is not one of them without running the automaton there.
    bool startFilter_ = false;
    ByteSet startBytes_{};
    friend class NamePatternCompiler;
};

}  // namespace tovek
