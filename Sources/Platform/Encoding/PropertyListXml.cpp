// The XML 1.0 form of property lists. The reader takes the subset of XML a property list needs: a prolog with the
// XML declaration, comments, processing instructions and a DOCTYPE without internal subset (no entity
// declarations, so nothing can expand); elements with attributes; character data with the predefined and numeric
// character references and CDATA sections; UTF-8 only.

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Encoding/detail/PropertyListForms.hpp"
#include "Platform/Errors/PlatformCodes.hpp"

namespace tovek::plist::detail {

namespace {

// Reads and writes property lists as XML text. The reader is a recursive descent over one
// forward-moving position: document() passes the prolog and the optional plist wrapper, then
// element() receives a start tag already read and consumes everything through the matching end
// tag, calling itself for the contents of containers. Text is decoded on the way, and values and
// payload are charged to the caller's budget. The writer walks the value tree the same way,
// appending to one string, and refuses what the XML form could not carry.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }

// Names are limited to ASCII: a byte of 0x80 or above matches none of these ranges and ends the
// name.
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Characters XML 1.0 allows in a document.
bool xmlChar(char32_t c) {
    // Applied to numeric character references, so that &#0; and &#xD800; are refused; literal text
    // has its own check in appendData().
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string_view trimmed(std::string_view text) { return asciiTrimmed(text, asciiXMLSpace); }

// Folds only a, so b must already be in lower case: "NaN" matches "nan", but nothing with a
// capital letter in b could ever match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

std::int64_t parseInteger(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts no plus, and so that it can
    // stand before a hexadecimal prefix: "-0x10" is -16. A second sign then fails, as the
    // magnitude is parsed as unsigned.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // Demands a digit position after the prefix; a bare "0x" stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // On overflow std::from_chars still moves past all the digits, so the end test works there
    // too: an overlong number with trailing letters is malformed, one of digits alone goes on to
    // the range check.
    if (text.empty() || end != text.data() + text.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
        fail(code::PLIST_MALFORMED, "<integer> is not a number");
    }
    constexpr std::uint64_t limit = std::uint64_t(1) << 63;
    // The negative side reaches one further: -9223372036854775808 is accepted, the same number
    // without its sign is not.
    if (error == std::errc::result_out_of_range || magnitude > (negative ? limit : limit - 1)) {
        fail(code::PLIST_UNSUPPORTED, "<integer> beyond 64 bits");
    }
    // Negating as unsigned also works for 2^63, whose positive form does not exist in 64 signed
    // bits. For 5 it gives 2^64 - 5, which converts to -5.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

double parseReal(std::string_view text) {
    text = trimmed(text);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    for (auto [word, value] : {std::pair<std::string_view, double>{"nan", std::nan("")},
                               {"inf", infinity},
                               {"+inf", infinity},
                               {"-inf", -infinity},
                               {"infinity", infinity},
                               {"+infinity", infinity},
                               {"-infinity", -infinity}}) {
        if (equalsIgnoringCase(text, word)) return value;
    }
    // std::from_chars refuses a leading plus, so one is removed. "+-5" keeps its plus and fails as
    // malformed instead of being read as -5.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
        fail(code::PLIST_MALFORMED, "<real> is not a number");
    }
    // Well-formed but not representable, such as 1e999; it is refused rather than turned into
    // infinity.
    if (error == std::errc::result_out_of_range) {
        fail(code::PLIST_UNSUPPORTED, "<real> beyond the range of a double");
    }
    return value;
}

struct Tag {
    // Views the reader's input, so a tag must not outlive that text.
    std::string_view name;
    bool empty = false;  // written as <name/>
};

// All parsing methods share at_: each starts there and leaves it just past what it consumed,
// without going back. The input is viewed, not copied, and has to outlive the reader along with
// the budget.
class XmlReader {
public:
    XmlReader(std::string_view text, Budget& budget) : in_(text), budget_(budget) {}

    Value document() {
        // Checked once for the whole input, so the later steps can search and copy byte by byte
        // without splitting or damaging a character.
        if (!validUtf8(in_)) {
            fail(code::PLIST_MALFORMED, "not UTF-8 text");
        }
        if (in_.starts_with("\xEF\xBB\xBF")) {
            at_ = 3;
        }
        skipMisc();
        if (ahead("<!DOCTYPE")) {
            skipDoctype();
            skipMisc();
        }
        // The root may be a plist element around one value or, as the other branch allows, the
        // value element itself.
        Tag root = openTag();
        Value value;
        if (root.name == "plist") {
            if (root.empty) {
                fail(code::PLIST_MALFORMED, "<plist/> holds no value");
            }
            skipMisc();
            value = element(openTag(), 0);
            skipMisc();
            // Also enforces a single value: a second element in the wrapper is not the "</"
            // expected here.
            closeTag("plist");
        } else {
            value = element(root, 0);
        }
        skipMisc();
        if (at_ != in_.size()) {
            fail(code::PLIST_MALFORMED, "content after the root element at byte " + std::to_string(at_));
        }
        return value;
    }

private:
    // The position must not exceed the input size, since substr() throws beyond it. At the very
    // end the view is empty and the answer is false.
    bool ahead(std::string_view text) const { return in_.substr(at_).starts_with(text); }

    [[noreturn]] void malformed(const std::string& what) const {
        fail(code::PLIST_MALFORMED, what + " at byte " + std::to_string(at_));
    }

    void expect(std::string_view text) {
        if (!ahead(text)) malformed("expected \"" + std::string(text) + "\"");
        at_ += text.size();
    }

    // Past the next `terminator`.
    void skipPast(std::string_view terminator) {
        auto end = in_.find(terminator, at_);
        if (end == std::string_view::npos) malformed("unterminated markup");
        at_ = end + terminator.size();
    }

    void skipSpace() {
        while (at_ < in_.size() && isSpace(in_[at_]))
            ++at_;
    }

    // White space, comments and processing instructions (the XML declaration among them).
    void skipMisc() {
        // Loops because the items may alternate in any number. Plain text is not skipped, so stray
        // characters between elements stop the next openTag() or closeTag().
        for (;;) {
            skipSpace();
            if (ahead("<!--")) {
                skipPast("-->");
            } else if (ahead("<?")) {
                skipPast("?>");
            } else {
                return;
            }
        }
    }

    void skipDoctype() {
        // The length of "<!DOCTYPE", which the caller has already matched.
        at_ += 9;
        while (at_ < in_.size() && in_[at_] != '>') {
            char c = in_[at_];
            if (c == '[') {
                fail(code::PLIST_UNSUPPORTED, "a DOCTYPE with an internal subset");
            }
            // A quoted identifier is passed as a whole, so that a '>' or '[' in it does not count
            // as markup. The position lands on the closing quote, and the increment below steps
            // over it.
            if (c == '"' || c == '\'') {
                auto end = in_.find(c, at_ + 1);
                if (end == std::string_view::npos) malformed("unterminated DOCTYPE");
                at_ = end;
            }
            ++at_;
        }
        // Fails when the loop ended because the input ran out.
        expect(">");
    }

    std::string_view name() {
        std::size_t start = at_;
        if (at_ >= in_.size() || !isNameStart(in_[at_])) malformed("expected a name");
        while (at_ < in_.size() && isNameChar(in_[at_]))
            ++at_;
        return in_.substr(start, at_ - start);
    }

    // Expects the position to be on the '<', so callers run skipMisc() first. Attributes are
    // checked for their form and then dropped; no value in the result depends on them.
    Tag openTag() {
        if (ahead("</")) malformed("expected an element");
        expect("<");
        Tag tag{name()};
        for (;;) {
            skipSpace();
            if (ahead("/>")) {
                at_ += 2;
                tag.empty = true;
                return tag;
            }
            if (ahead(">")) {
                ++at_;
                return tag;
            }
            name();
            skipSpace();
            expect("=");
            skipSpace();
            // At the end of the input the zero character stands in and fails the quote test, so
            // nothing is read out of range.
            char quote = at_ < in_.size() ? in_[at_] : '\0';
            if (quote != '"' && quote != '\'') malformed("expected a quoted attribute value");
            auto end = in_.find(quote, at_ + 1);
            // XML forbids a literal '<' in an attribute value; refusing it also catches a missing
            // closing quote that would run on into the next tag.
            if (end == std::string_view::npos || in_.substr(at_, end - at_).find('<') != std::string_view::npos) {
                malformed("bad attribute value");
            }
            at_ = end + 1;
        }
    }

    void closeTag(std::string_view expected) {
        expect("</");
        if (name() != expected) malformed("expected </" + std::string(expected) + ">");
        skipSpace();
        expect(">");
    }

    // Starts on the '&' and appends the one character the reference stands for.
    void reference(std::string& out) {
        auto end = in_.find(';', at_);
        // Allows at most 11 characters between '&' and ';', enough for the longest code point,
        // &#x10FFFF;, while a stray '&' is not paired with a semicolon far away.
        if (end == std::string_view::npos || end - at_ > 12) malformed("bad character reference");
        auto body = in_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        static constexpr std::pair<std::string_view, char> named[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (auto [entity, c] : named) {
            if (body == entity) {
                out += c;
                return;
            }
        }
        // The length test comes first because body[1] is read next.
        if (body.size() < 2 || body[0] != '#') malformed("unknown entity &" + std::string(body) + ";");
        // Only a lower-case x selects hexadecimal, as in XML: &#x41; is 'A', while &#X41; is
        // parsed as decimal and fails.
        int base = body[1] == 'x' ? 16 : 10;
        auto digits = body.substr(base == 16 ? 2 : 1);
        std::uint32_t point = 0;
        auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), point, base);
        if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size() || !xmlChar(point)) {
            malformed("bad character reference");
        }
        // Appended directly, not through appendData(), so &#13; stays a carriage return. The
        // writer depends on this to keep carriage returns intact.
        appendUtf8(out, point);
    }

    // The character data of an element up to its end tag, which it consumes.
    std::string text(const Tag& tag) {
        std::string out;
        if (tag.empty) return out;
        for (;;) {
            if (at_ >= in_.size()) malformed("unterminated <" + std::string(tag.name) + ">");
            char c = in_[at_];
            if (c == '<') {
                // Leaves the position on the end tag for closeTag() below, which checks the name.
                if (ahead("</")) break;
                if (ahead("<!--")) {
                    skipPast("-->");
                } else if (ahead("<![CDATA[")) {
                    auto start = at_ + 9;
                    skipPast("]]>");
                    // The content starts after the 9 characters of "<![CDATA[" and stops before
                    // the 3 of "]]>", which skipPast() has already passed. It is not searched for
                    // references, so "&amp;" in it stays five characters.
                    appendData(out, in_.substr(start, at_ - 3 - start));
                } else {
                    malformed("an element inside <" + std::string(tag.name) + ">");
                }
            } else if (c == '&') {
                reference(out);
            } else {
                // Copies a whole run at once. Runs stop only at '<' or '&', so a carriage return
                // and its line feed are not split between two calls. Without either character the
                // rest is taken, and the next turn reports the missing end tag.
                auto end = in_.find_first_of("<&", at_);
                end = end == std::string_view::npos ? in_.size() : end;
                appendData(out, in_.substr(at_, end - at_));
                at_ = end;
            }
        }
        closeTag(tag.name);
        return out;
    }

    // Literal text: line ends normalised to a line feed, as XML requires.
    void appendData(std::string& out, std::string_view data) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            auto c = static_cast<unsigned char>(data[i]);
            // Bytes of 0x80 and above pass, since the whole input was checked as UTF-8.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') malformed("a control character in text");
            if (c == '\r') {
                out += '\n';
                // Skips the line feed of a pair, so "a\r\nb" and "a\rb" both become "a\nb".
                if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }

    // Charges the decoded size: "&lt;" counts as one byte, not four.
    std::string payloadText(const Tag& tag) {
        auto value = text(tag);
        budget_.payload(value.size());
        return value;
    }

    // The caller has read the start tag; on return the position is past the end tag, or unchanged
    // for an empty tag. depth is the number of containers around this element, so a container
    // checks depth + 1, even when it is empty.
    Value element(const Tag& tag, std::size_t depth) {
        budget_.value();
        auto name = tag.name;
        if (name == "dict") {
            Budget::container(depth + 1);
            Value::Dictionary dictionary;
            if (tag.empty) return dictionary;
            for (;;) {
                skipMisc();
                // Also false at the end of the input, where openTag() then reports the error, so
                // the loop cannot run on.
                if (ahead("</")) break;
                Tag keyTag = openTag();
                if (keyTag.name != "key") malformed("expected <key> in <dict>");
                // A key is charged for its text but not as a value, unlike in the binary reader,
                // where keys pass through object().
                auto key = payloadText(keyTag);
                skipMisc();
                // A key without a value fails here, because openTag() refuses the "</" that
                // follows.
                Value value = element(openTag(), depth + 1);
                // The last of several entries with the same key wins.
                dictionary.insert_or_assign(std::move(key), std::move(value));
            }
            closeTag("dict");
            return dictionary;
        }
        if (name == "array") {
            Budget::container(depth + 1);
            Value::Array array;
            if (tag.empty) return array;
            for (;;) {
                skipMisc();
                if (ahead("</")) break;
                array.push_back(element(openTag(), depth + 1));
            }
            closeTag("array");
            return array;
        }
        if (name == "string") return Value::string(payloadText(tag));
        // An empty <integer/> yields empty text, which parseInteger() rejects; <real/> fails the
        // same way.
        if (name == "integer") return Value::integer(parseInteger(text(tag)));
        if (name == "real") return Value::real(parseReal(text(tag)));
        if (name == "true" || name == "false") {
            // <true/>, <true></true> and a pair with only white space between the tags are all
            // accepted. Reading the text is also what consumes the end tag.
            if (!trimmed(text(tag)).empty()) malformed("text inside <" + std::string(name) + ">");
            return Value::boolean(name == "true");
        }
        if (name == "date") {
            auto when =
                encoding::parseInternetDate(trimmed(text(tag)), {.fraction = encoding::FractionalSeconds::optional});
            if (!when) malformed("bad <date>");
            return Value::date(*when);
        }
        if (name == "data") {
            std::string base64;
            // White space goes before decoding, since long data is broken into indented lines.
            for (char c : text(tag)) {
                if (!isSpace(c)) base64 += c;
            }
            auto bytes = encoding::base64Decode(base64);
            if (!bytes) malformed("bad Base64 in <data>");
            // Charges the decoded bytes, not the longer Base64 text.
            budget_.payload(bytes->size());
            return Value::data(std::move(*bytes));
        }
        malformed("unknown element <" + std::string(name) + ">");
    }

    std::string_view in_;
    std::size_t at_ = 0;
    Budget& budget_;
};

// ---- writing ----

class XmlWriter {
public:
    std::string document(const Value& value) {
        out_ =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        // Starts at depth 0, so the root value stands at the left margin, level with the plist
        // tags.
        element(value, 0);
        out_ += "</plist>\n";
        return std::move(out_);
    }

private:
    void indent(std::size_t depth) { out_.append(depth, '\t'); }

    // The encoding is checked for the whole string first, which lets the loop copy bytes of 0x80
    // and above unchanged.
    void escaped(std::string_view text) {
        if (!validUtf8(text)) fail(code::PLIST_WRITE, "a string that is not UTF-8");
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            // XML 1.0 does not allow these characters even as numeric references, so the write
            // fails instead of producing text the reader would reject.
            if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                fail(code::PLIST_WRITE, "a control character XML cannot carry");
            }
            switch (c) {
                case '&':
                    out_ += "&amp;";
                    break;
                case '<':
                    out_ += "&lt;";
                    break;
                // Escaped so that "]]>", which XML forbids in character data, cannot appear.
                case '>':
                    out_ += "&gt;";
                    break;
                case '\r':
                    out_ += "&#13;";
                    break;  // a literal one would be read back as a line feed
                default:
                    out_ += c;
            }
        }
    }

    // Does not escape the body, so it suits only text free of markup, such as the numbers and
    // dates passed here.
    void simple(std::string_view name, std::string_view body) {
        out_ += '<';
        out_ += name;
        out_ += '>';
        out_ += body;
        out_ += "</";
        out_ += name;
        out_ += ">\n";
    }

    void element(const Value& value, std::size_t depth) {
        indent(depth);
        switch (value.kind()) {
            case Value::Kind::dictionary: {
                auto& dictionary = *value.get<Value::Dictionary>();
                // Checked before the empty case, so that an empty container at too great a depth
                // is refused, as it counts on reading too.
                container(depth + 1);
                if (dictionary.empty()) {
                    out_ += "<dict/>\n";
                    return;
                }
                out_ += "<dict>\n";
                for (const auto& [key, item] : dictionary) {
                    indent(depth + 1);
                    out_ += "<key>";
                    escaped(key);
                    out_ += "</key>\n";
                    element(item, depth + 1);
                }
                indent(depth);
                out_ += "</dict>\n";
                return;
            }
            case Value::Kind::array: {
                auto& array = *value.get<Value::Array>();
                container(depth + 1);
                if (array.empty()) {
                    out_ += "<array/>\n";
                    return;
                }
                out_ += "<array>\n";
                for (const auto& item : array)
                    element(item, depth + 1);
                indent(depth);
                out_ += "</array>\n";
                return;
            }
            case Value::Kind::string:
                // Written without line breaks or indentation inside the tags, because the reader
                // would keep them as part of the string.
                out_ += "<string>";
                escaped(*value.get<std::string>());
                out_ += "</string>\n";
                return;
            case Value::Kind::integer:
                simple("integer", std::to_string(*value.get<std::int64_t>()));
                return;
            case Value::Kind::real:
                simple("real", realText(*value.get<double>()));
                return;
            case Value::Kind::boolean:
                out_ += *value.get<bool>() ? "<true/>\n" : "<false/>\n";
                return;
            case Value::Kind::date: {
                std::string text;
                try {
                    // Rounds down to a whole second, towards the past: -0.5 becomes -1, not 0. The
                    // fraction is lost here, whereas the binary form stores the full double.
                    text = encoding::formatInternetDate(
                        Date(std::floor(value.get<Date>()->secondsSinceReferenceDate())), false);
                } catch (const std::out_of_range&) {
                    fail(code::PLIST_WRITE, "a date outside the years 0000 to 9999");
                }
                simple("date", text);
                return;
            }
            case Value::Kind::data: {
                auto base64 = encoding::base64Encode(*value.get<Bytes>());
                out_ += "<data>\n";
                // 68 is a multiple of 4, so each full line holds complete Base64 groups, 51 bytes
                // of data. append() stops at the end of the text: 100 characters give lines of 68
                // and 32. Empty data leaves just the two tags.
                for (std::size_t at = 0; at < base64.size(); at += 68) {
                    indent(depth);
                    out_.append(base64, at, 68);
                    out_ += '\n';
                }
                indent(depth);
                out_ += "</data>\n";
                return;
            }
        }
    }

    static void container(std::size_t depth) {
        if (depth > maxDepth)
            fail(code::PLIST_WRITE, "containers nested more than " + std::to_string(maxDepth) + " deep");
    }

    static std::string realText(double number) {
        // Spelled out by hand in words that parseReal() recognises.
        if (std::isnan(number)) return "nan";
        if (std::isinf(number)) return number > 0 ? "+infinity" : "-infinity";
        char buffer[32];
        // Gives the shortest text that reads back as the same double, at most 24 characters, so
        // the buffer suffices. No terminating zero is written, hence the string is built up to
        // end.
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
        return std::string(buffer, end);
    }

    std::string out_;
};

}  // namespace

Value readXml(std::string_view text, Budget& budget) { return XmlReader(text, budget).document(); }

Bytes writeXml(const Value& value) { return toBytes(XmlWriter().document(value)); }

}  // namespace tovek::plist::detail
