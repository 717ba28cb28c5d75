#include "GuardDomain/ChinaRules/NamePattern.hpp"

#include <memory>
#include <utility>

namespace tovek {

namespace {

using ByteSet = NamePattern::ByteSet;
using Instruction = NamePattern::Instruction;

void addByte(ByteSet& set, unsigned c) noexcept { set[c >> 6] |= std::uint64_t{1} << (c & 63); }

void addRange(ByteSet& set, unsigned low, unsigned high) noexcept {
    for (unsigned c = low; c <= high; ++c) {
        addByte(set, c);
    }
}

bool hasByte(const ByteSet& set, unsigned char c) noexcept { return (set[c >> 6] >> (c & 63)) & 1; }

// The set with every ASCII letter's other case added. Applied to what a pattern lists, before any negation, so
// that "[^a]" refuses "A" as well.
ByteSet folded(ByteSet set) noexcept {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
        unsigned upper = c - 'a' + 'A';
        if (hasByte(set, static_cast<unsigned char>(c)) || hasByte(set, static_cast<unsigned char>(upper))) {
            addByte(set, c);
            addByte(set, upper);
        }
    }
    return set;
}

void merge(ByteSet& into, const ByteSet& other, bool negated) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        into[i] |= negated ? ~other[i] : other[i];
    }
}

// Negation of a class stays within ASCII: the text searched is ASCII, and a negated class in the source syntax
// matches characters, never the single bytes of a multi-byte character.
ByteSet negatedAscii(const ByteSet& set) noexcept {
    ByteSet out{};
    for (unsigned c = 0; c < 128; ++c) {
        if (!hasByte(set, static_cast<unsigned char>(c))) addByte(out, c);
    }
    return out;
}

struct Node {
    enum Kind { set, empty, begin, end, wordBoundary, notWordBoundary, concat, alternate, repeat } kind = empty;
    ByteSet bytes{};
    std::vector<std::unique_ptr<Node>> children;
    int min = 0;
    int max = -1;  // -1: unbounded
};

using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    return node;
}

NodePtr makeSet(const ByteSet& bytes) {
    auto node = makeNode(Node::set);
    node->bytes = bytes;
    return node;
}

struct Unsupported {};

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isAlnum(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordByte(char c) noexcept { return isAlnum(c) || c == '_'; }

ByteSet perlClass(char name) {
    ByteSet set{};
    switch (name) {
        case 'd':
        case 'D':
            addRange(set, '0', '9');
            break;
        case 'w':
        case 'W':
            addRange(set, '0', '9');
            addRange(set, 'a', 'z');
            addRange(set, 'A', 'Z');
            addByte(set, '_');
            break;
        case 's':
        case 'S':
            for (char c : {'\t', '\n', '\f', '\r', ' '})
                addByte(set, static_cast<unsigned char>(c));
            break;
        default:
            throw Unsupported{};
    }
    return name >= 'A' && name <= 'Z' ? negatedAscii(set) : set;
}

std::optional<ByteSet> posixClass(std::string_view name) {
    ByteSet set{};
    if (name == "alnum") {
        addRange(set, '0', '9'), addRange(set, 'a', 'z'), addRange(set, 'A', 'Z');
    } else if (name == "alpha") {
        addRange(set, 'a', 'z'), addRange(set, 'A', 'Z');
    } else if (name == "ascii") {
        addRange(set, 0, 127);
    } else if (name == "blank") {
        addByte(set, ' '), addByte(set, '\t');
    } else if (name == "cntrl") {
        addRange(set, 0, 31), addByte(set, 127);
    } else if (name == "digit") {
        addRange(set, '0', '9');
    } else if (name == "graph") {
        addRange(set, '!', '~');
    } else if (name == "lower") {
        addRange(set, 'a', 'z');
    } else if (name == "print") {
        addRange(set, ' ', '~');
    } else if (name == "punct") {
        addRange(set, '!', '/'), addRange(set, ':', '@'), addRange(set, '[', '`'), addRange(set, '{', '~');
    } else if (name == "space") {
        addRange(set, '\t', '\r'), addByte(set, ' ');
    } else if (name == "upper") {
        addRange(set, 'A', 'Z');
    } else if (name == "word") {
        return perlClass('w');
    } else if (name == "xdigit") {
        addRange(set, '0', '9'), addRange(set, 'a', 'f'), addRange(set, 'A', 'F');
    } else {
        return std::nullopt;
    }
    return set;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    NodePtr parse() {
        NodePtr node = alternation(0);
        if (position_ != text_.size()) throw Unsupported{};  // an unmatched ")"
        return node;
    }

private:
    bool atEnd() const noexcept { return position_ >= text_.size(); }
    char peek() const noexcept { return text_[position_]; }

    NodePtr alternation(int depth) {
        if (depth > NamePattern::maxNesting) throw Unsupported{};
        std::vector<NodePtr> branches;
        branches.push_back(concatenation(depth));
        while (!atEnd() && peek() == '|') {
            ++position_;
            branches.push_back(concatenation(depth));
        }
        if (branches.size() == 1) return std::move(branches.front());
        auto node = makeNode(Node::alternate);
        node->children = std::move(branches);
        return node;
    }

    NodePtr concatenation(int depth) {
        auto node = makeNode(Node::concat);
        while (!atEnd() && peek() != '|' && peek() != ')') {
            NodePtr item = atom(depth);
            if (!item) {
                // "(?i)" sets a flag and is no item: a quantifier after it has nothing to repeat.
                std::size_t mark = position_;
                if (quantifier()) throw Unsupported{};
                position_ = mark;
                continue;
            }
            item = quantified(std::move(item));
            node->children.push_back(std::move(item));
        }
        if (node->children.size() == 1) return std::move(node->children.front());
        if (node->children.empty()) return makeNode(Node::empty);
        return node;
    }

    // "{n}", "{n,}" or "{n,m}" at the current position; absent (position unchanged) when the text is not one,
    // in which case the "{" is a literal.
    std::optional<std::pair<int, int>> counted() {
        std::size_t start = position_;
        auto number = [&]() -> std::optional<int> {
            std::size_t first = position_;
            long value = 0;
            while (!atEnd() && isDigit(peek())) {
                value = value * 10 + (peek() - '0');
                if (value > NamePattern::maxRepeat) value = NamePattern::maxRepeat + 1;
                ++position_;
            }
            if (position_ == first) return std::nullopt;
            return static_cast<int>(value);
        };
        ++position_;  // "{"
        auto min = number();
        if (!min) {
            position_ = start;
            return std::nullopt;
        }
        int max = *min;
        if (!atEnd() && peek() == ',') {
            ++position_;
            if (!atEnd() && peek() == '}') {
                max = -1;
            } else {
                auto upper = number();
                if (!upper) {
                    position_ = start;
                    return std::nullopt;
                }
                max = *upper;
            }
        }
        if (atEnd() || peek() != '}') {
            position_ = start;
            return std::nullopt;
        }
        ++position_;
        if (*min > NamePattern::maxRepeat || max > NamePattern::maxRepeat || (max != -1 && max < *min)) {
            throw Unsupported{};
        }
        return std::pair{*min, max};
    }

    std::optional<std::pair<int, int>> quantifier() {
        if (atEnd()) return std::nullopt;
        std::optional<std::pair<int, int>> bounds;
        switch (peek()) {
            case '*':
                ++position_, bounds = std::pair{0, -1};
                break;
            case '+':
                ++position_, bounds = std::pair{1, -1};
                break;
            case '?':
                ++position_, bounds = std::pair{0, 1};
                break;
            case '{':
                bounds = counted();
                break;
            default:
                break;
        }
        if (bounds && !atEnd() && peek() == '?') ++position_;  // lazy: the same set of matches
        return bounds;
    }

    NodePtr quantified(NodePtr item) {
        auto bounds = quantifier();
        if (!bounds) return item;
        std::size_t mark = position_;
        if (quantifier()) throw Unsupported{};  // "a**": a repetition of a repetition
        position_ = mark;
        auto node = makeNode(Node::repeat);
        node->min = bounds->first;
        node->max = bounds->second;
        node->children.push_back(std::move(item));
        return node;
    }

    NodePtr atom(int depth) {
        char c = peek();
        switch (c) {
            case '(': {
                ++position_;
                if (!atEnd() && peek() == '?' && groupFlags() == Group::flagsOnly) {
                    return nullptr;
                }
                NodePtr inner = alternation(depth + 1);
                if (atEnd() || peek() != ')') throw Unsupported{};
                ++position_;
                return inner;
            }
            case '[':
                return makeSet(characterClass());
            case '.': {
                ++position_;
                ByteSet set{};
                addRange(set, 0, 255);
                set['\n' >> 6] &= ~(std::uint64_t{1} << ('\n' & 63));
                return makeSet(set);
            }
            case '^':
                ++position_;
                return makeNode(Node::begin);
            case '$':
                ++position_;
                return makeNode(Node::end);
            case '*':
            case '+':
            case '?':
                throw Unsupported{};  // nothing to repeat
            case '{':
                if (counted()) throw Unsupported{};
                ++position_;
                return literal('{');
            case '\\':
                return escape();
            default:
                ++position_;
                return literal(static_cast<unsigned char>(c));
        }
    }

    enum class Group { group, flagsOnly };

    // After "(?": "(?:", "(?P<name>" and "(?<name>" open a group; "(?i:" opens one too and "(?i)" stands alone
    // (case-insensitive matching is what every pattern gets). Other flags and clearing a flag are not supported.
    Group groupFlags() {
        ++position_;
        if (!atEnd() && peek() == 'i') {
            while (!atEnd() && peek() == 'i')
                ++position_;
            if (atEnd() || (peek() != ')' && peek() != ':')) throw Unsupported{};
            return text_[position_++] == ')' ? Group::flagsOnly : Group::group;
        }
        if (!atEnd() && peek() == ':') {
            ++position_;
            return Group::group;
        }
        if (!atEnd() && peek() == 'P') ++position_;
        if (atEnd() || peek() != '<') throw Unsupported{};
        ++position_;
        std::size_t start = position_;
        while (!atEnd() && (isAlnum(peek()) || peek() == '_'))
            ++position_;
        if (atEnd() || peek() != '>' || position_ == start) throw Unsupported{};
        ++position_;
        return Group::group;
    }

    static NodePtr literal(unsigned char c) {
        ByteSet set{};
        addByte(set, c);
        return makeSet(folded(set));
    }

    // A hexadecimal escape after "\x": "HH" or "{H...}". Code points above ASCII give nullopt (they cannot
    // occur in an ASCII text).
    std::optional<unsigned> hexEscape() {
        auto digit = [&](char h) -> int {
            if (isDigit(h)) return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            throw Unsupported{};
        };
        unsigned long value = 0;
        if (!atEnd() && peek() == '{') {
            ++position_;
            std::size_t start = position_;
            while (!atEnd() && peek() != '}') {
                value = value * 16 + static_cast<unsigned>(digit(peek()));
                if (value > 0x10FFFF) throw Unsupported{};
                ++position_;
            }
            if (atEnd() || position_ == start) throw Unsupported{};
            ++position_;
        } else {
            for (int i = 0; i < 2; ++i) {
                if (atEnd()) throw Unsupported{};
                value = value * 16 + static_cast<unsigned>(digit(peek()));
                ++position_;
            }
        }
        if (value > 0x7F) return std::nullopt;
        return static_cast<unsigned>(value);
    }

    // One escaped character: either a single byte or a class (`isClass`).
    struct Escaped {
        ByteSet set{};
        std::optional<unsigned> byte;  // a single character (absent for classes and non-ASCII code points)
        bool isClass = false;
    };

    Escaped escapedCharacter() {
        ++position_;  // "\"
        if (atEnd()) throw Unsupported{};
        char c = peek();
        ++position_;
        Escaped out;
        auto single = [&](unsigned byte) {
            out.byte = byte;
            addByte(out.set, byte);
        };
        switch (c) {
            case 'd':
            case 'D':
            case 'w':
            case 'W':
            case 's':
            case 'S':
                out.set = perlClass(c);
                out.isClass = true;
                return out;
            case 't':
                single('\t');
                return out;
            case 'n':
                single('\n');
                return out;
            case 'r':
                single('\r');
                return out;
            case 'f':
                single('\f');
                return out;
            case 'v':
                single('\v');
                return out;
            case 'a':
                single('\a');
                return out;
            case 'x': {
                auto value = hexEscape();
                if (value) single(*value);
                return out;
            }
            default:
                if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c)) {
                    single(static_cast<unsigned char>(c));
                    return out;
                }
                throw Unsupported{};
        }
    }

    NodePtr escape() {
        if (position_ + 1 < text_.size()) {
            char next = text_[position_ + 1];
            if (next == 'A') {
                position_ += 2;
                return makeNode(Node::begin);
            }
            if (next == 'z') {
                position_ += 2;
                return makeNode(Node::end);
            }
            if (next == 'b' || next == 'B') {
                position_ += 2;
                return makeNode(next == 'b' ? Node::wordBoundary : Node::notWordBoundary);
            }
        }
        return makeSet(folded(escapedCharacter().set));
    }

    // A literal character inside a class: its byte, or nullopt for a UTF-8 character beyond ASCII (which an
    // ASCII text cannot contain). Malformed UTF-8 is refused.
    std::optional<unsigned> classCharacter() {
        auto lead = static_cast<unsigned char>(peek());
        ++position_;
        if (lead < 0x80) return lead;
        std::size_t extra;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
        } else {
            throw Unsupported{};
        }
        for (std::size_t i = 0; i < extra; ++i) {
            if (atEnd() || (static_cast<unsigned char>(peek()) & 0xC0) != 0x80) throw Unsupported{};
            ++position_;
        }
        return std::nullopt;
    }

    ByteSet characterClass() {
        ++position_;  // "["
        bool negated = false;
        if (!atEnd() && peek() == '^') {
            negated = true;
            ++position_;
        }
        ByteSet set{};
        bool first = true;
        while (true) {
            if (atEnd()) throw Unsupported{};
            char c = peek();
            if (c == ']' && !first) {
                ++position_;
                break;
            }
            first = false;
            if (c == '[' && position_ + 1 < text_.size() && text_[position_ + 1] == ':') {
                std::size_t close = text_.find(":]", position_ + 2);
                if (close == std::string_view::npos) throw Unsupported{};
                std::string_view name = text_.substr(position_ + 2, close - position_ - 2);
                bool negatedPosix = !name.empty() && name.front() == '^';
                if (negatedPosix) name.remove_prefix(1);
                auto posix = posixClass(name);
                if (!posix) throw Unsupported{};
                merge(set, negatedPosix ? negatedAscii(folded(*posix)) : *posix, false);
                position_ = close + 2;
                continue;
            }
            std::optional<unsigned> low;
            if (c == '\\') {
                Escaped escaped = escapedCharacter();
                if (escaped.isClass) {
                    merge(set, escaped.set, false);
                    continue;
                }
                low = escaped.byte;  // absent: a character beyond ASCII
            } else {
                low = classCharacter();
            }
            if (position_ + 1 < text_.size() && peek() == '-' && text_[position_ + 1] != ']') {
                ++position_;
                std::optional<unsigned> high;
                if (peek() == '\\') {
                    Escaped escaped = escapedCharacter();
                    if (escaped.isClass) throw Unsupported{};
                    high = escaped.byte;
                } else {
                    high = classCharacter();
                }
                // An end beyond ASCII keeps the ASCII part of the range.
                unsigned lowValue = low.value_or(0x80);
                unsigned highValue = high.value_or(0x7F);
                if (low && high && *low > *high) throw Unsupported{};
                if (!low && high) throw Unsupported{};  // beyond ASCII down to ASCII: reversed
                if (lowValue <= highValue) addRange(set, lowValue, highValue);
            } else if (low) {
                addByte(set, *low);
            }
        }
        return negated ? negatedAscii(folded(set)) : folded(set);
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Program size of a node, saturating above the limit.
std::size_t sizeOf(const Node& node) {
    constexpr std::size_t over = NamePattern::maxProgramSize + 1;
    auto add = [](std::size_t a, std::size_t b) { return a + b > over ? over : a + b; };
    auto times = [](std::size_t a, std::size_t n) { return n != 0 && a > over / n ? over : a * n; };
    switch (node.kind) {
        case Node::set:
        case Node::begin:
        case Node::end:
        case Node::wordBoundary:
        case Node::notWordBoundary:
            return 1;
        case Node::empty:
            return 0;
        case Node::concat: {
            std::size_t total = 0;
            for (const auto& child : node.children)
                total = add(total, sizeOf(*child));
            return total;
        }
        case Node::alternate: {
            std::size_t total = 0;
            for (const auto& child : node.children)
                total = add(total, add(sizeOf(*child), 2));
            return total;
        }
        case Node::repeat: {
            std::size_t inner = sizeOf(*node.children.front());
            std::size_t fixed = times(inner, static_cast<std::size_t>(node.min));
            if (node.max == -1) return add(fixed, add(inner, 2));
            return add(fixed, times(add(inner, 1), static_cast<std::size_t>(node.max - node.min)));
        }
    }
    return over;
}

}  // namespace

class NamePatternCompiler {
public:
    explicit NamePatternCompiler(NamePattern& pattern) : pattern_(pattern) {}

    void emit(const Node& node) {
        auto& program = pattern_.program_;
        switch (node.kind) {
            case Node::set:
                pattern_.sets_.push_back(node.bytes);
                program.push_back({Instruction::byteSet, static_cast<std::uint32_t>(pattern_.sets_.size() - 1), 0});
                return;
            case Node::begin:
                program.push_back({Instruction::assertion, Instruction::textBegin, 0});
                return;
            case Node::end:
                program.push_back({Instruction::assertion, Instruction::textEnd, 0});
                return;
            case Node::wordBoundary:
                program.push_back({Instruction::assertion, Instruction::wordBoundary, 0});
                return;
            case Node::notWordBoundary:
                program.push_back({Instruction::assertion, Instruction::notWordBoundary, 0});
                return;
            case Node::empty:
                return;
            case Node::concat:
                for (const auto& child : node.children)
                    emit(*child);
                return;
            case Node::alternate: {
                std::vector<std::size_t> jumps;
                for (std::size_t i = 0; i + 1 < node.children.size(); ++i) {
                    std::size_t split = program.size();
                    program.push_back({Instruction::split, static_cast<std::uint32_t>(split + 1), 0});
                    emit(*node.children[i]);
                    jumps.push_back(program.size());
                    program.push_back({Instruction::jump, 0, 0});
                    program[split].y = here();
                }
                emit(*node.children.back());
                for (std::size_t jump : jumps)
                    program[jump].x = here();
                return;
            }
            case Node::repeat: {
                const Node& inner = *node.children.front();
                for (int i = 0; i < node.min; ++i)
                    emit(inner);
                if (node.max == -1) {
                    std::size_t split = program.size();
                    program.push_back({Instruction::split, static_cast<std::uint32_t>(split + 1), 0});
                    emit(inner);
                    program.push_back({Instruction::jump, static_cast<std::uint32_t>(split), 0});
                    program[split].y = here();
                    return;
                }
                std::vector<std::size_t> splits;
                for (int i = node.min; i < node.max; ++i) {
                    splits.push_back(program.size());
                    program.push_back({Instruction::split, static_cast<std::uint32_t>(program.size() + 1), 0});
                    emit(inner);
                }
                for (std::size_t split : splits)
                    program[split].y = here();
                return;
            }
        }
    }

private:
    std::uint32_t here() const { return static_cast<std::uint32_t>(pattern_.program_.size()); }
    NamePattern& pattern_;
};

std::optional<NamePattern> NamePattern::compile(std::string_view pattern) {
    NodePtr tree;
    try {
        tree = Parser(pattern).parse();
    } catch (const Unsupported&) {
        return std::nullopt;
    }
    if (sizeOf(*tree) + 1 > maxProgramSize) {
        return std::nullopt;
    }
    NamePattern compiled;
    NamePatternCompiler(compiled).emit(*tree);
    compiled.program_.push_back({Instruction::match, 0, 0});
    const Instruction& first = compiled.program_.front();
    compiled.anchoredStart_ = first.op == Instruction::assertion && first.x == Instruction::textBegin;

    // The byte sets reachable from the start through empty transitions, taking every assertion as holding (so
    // the set is never too small); a match reachable without a byte turns the filter off.
    std::vector<bool> seen(compiled.program_.size());
    std::vector<std::uint32_t> stack{0};
    compiled.startFilter_ = true;
    while (!stack.empty()) {
        std::uint32_t pc = stack.back();
        stack.pop_back();
        if (seen[pc]) continue;
        seen[pc] = true;
        const Instruction& inst = compiled.program_[pc];
        switch (inst.op) {
            case Instruction::byteSet:
                merge(compiled.startBytes_, compiled.sets_[inst.x], false);
                break;
            case Instruction::split:
                stack.push_back(inst.x);
                stack.push_back(inst.y);
                break;
            case Instruction::jump:
                stack.push_back(inst.x);
                break;
            case Instruction::assertion:
                stack.push_back(pc + 1);
                break;
            case Instruction::match:
                compiled.startFilter_ = false;
                break;
        }
    }
    return compiled;
}

namespace {

// A set of program positions with O(1) insert, test and clear.
struct SparseSet {
    std::vector<std::uint32_t> dense;
    std::vector<std::uint32_t> sparse;
    std::size_t size = 0;

    void reset(std::size_t capacity) {
        if (sparse.size() < capacity) {
            dense.resize(capacity);
            sparse.resize(capacity);
        }
        size = 0;
    }
    bool contains(std::uint32_t pc) const noexcept { return sparse[pc] < size && dense[sparse[pc]] == pc; }
    void insert(std::uint32_t pc) noexcept {
        sparse[pc] = static_cast<std::uint32_t>(size);
        dense[size++] = pc;
    }
};

struct Scratch {
    SparseSet current;
    SparseSet next;
    std::vector<std::uint32_t> stack;
};

}  // namespace

bool NamePattern::search(std::string_view text) const {
    auto canStartAt = [&](std::size_t at) {
        return at < text.size() && hasByte(startBytes_, static_cast<unsigned char>(text[at]));
    };
    // The first position at or after `from` where a match can begin (text.size() when there is none).
    auto nextStart = [&](std::size_t from) {
        while (from < text.size() && !canStartAt(from))
            ++from;
        return from;
    };
    std::size_t position = 0;
    if (startFilter_) {
        position = anchoredStart_ ? 0 : nextStart(0);
        if (!canStartAt(position)) return false;
    }

    thread_local Scratch scratch;
    const std::size_t n = program_.size();
    scratch.current.reset(n);
    scratch.next.reset(n);
    if (scratch.stack.size() < n * 2 + 2) scratch.stack.resize(n * 2 + 2);

    // Whether an assertion holds at text position `at`.
    auto holds = [&](std::uint32_t assertion, std::size_t at) {
        switch (assertion) {
            case Instruction::textBegin:
                return at == 0;
            case Instruction::textEnd:
                return at == text.size();
            default: {
                bool before = at > 0 && isWordByte(text[at - 1]);
                bool after = at < text.size() && isWordByte(text[at]);
                return (before != after) == (assertion == Instruction::wordBoundary);
            }
        }
    };

    // Follows the empty transitions from `start` at text position `at` and adds every program position reached.
    auto addThread = [&](SparseSet& list, std::uint32_t start, std::size_t at) {
        std::size_t top = 0;
        scratch.stack[top++] = start;
        while (top > 0) {
            std::uint32_t pc = scratch.stack[--top];
            if (list.contains(pc)) continue;
            list.insert(pc);
            const Instruction& inst = program_[pc];
            switch (inst.op) {
                case Instruction::jump:
                    scratch.stack[top++] = inst.x;
                    break;
                case Instruction::split:
                    scratch.stack[top++] = inst.y;
                    scratch.stack[top++] = inst.x;
                    break;
                case Instruction::assertion:
                    if (holds(inst.x, at)) scratch.stack[top++] = pc + 1;
                    break;
                case Instruction::byteSet:
                case Instruction::match:
                    break;
            }
        }
    };

    for (; position <= text.size(); ++position) {
        if (startFilter_ && !anchoredStart_ && scratch.current.size == 0) {
            position = nextStart(position);
            if (position == text.size()) return false;
        }
        if (!anchoredStart_ || position == 0) {
            addThread(scratch.current, 0, position);
        } else if (scratch.current.size == 0) {
            return false;
        }
        for (std::size_t i = 0; i < scratch.current.size; ++i) {
            std::uint32_t pc = scratch.current.dense[i];
            const Instruction& inst = program_[pc];
            if (inst.op == Instruction::match) return true;
            if (inst.op == Instruction::byteSet && position < text.size() &&
                hasByte(sets_[inst.x], static_cast<unsigned char>(text[position]))) {
                addThread(scratch.next, pc + 1, position + 1);
            }
        }
        std::swap(scratch.current, scratch.next);
        scratch.next.size = 0;
    }
    return false;
}

}  // namespace tovek
