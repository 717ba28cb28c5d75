// The binary form of property lists, "bplist00": the header, the objects, a table of their offsets and a 32-byte
// trailer (offset size, reference size, object count, root object, table offset). Every object starts with a
// marker byte whose high half is its type and whose low half its size, or 0xF with the size as an integer object.

#include <bit>
#include <cstring>

#include "Platform/ByteOrder.hpp"
#include "Platform/Encoding/detail/PropertyListForms.hpp"
#include "Platform/Errors/PlatformCodes.hpp"

namespace tovek::plist::detail {

namespace {

// Reads and writes property lists in binary form. The reader checks header and trailer first,
// because all later work depends on the widths, object count and area end they give; it then
// resolves the root recursively, from reference to table entry to marker to Value, and checks
// contents against the end of the object area before reading them. The writer works in two passes:
// it first flattens the value tree into a numbered list, since the width of a reference depends on
// how many objects there are, then encodes the list while noting offsets, and ends with table and
// trailer.
constexpr std::string_view header = "bplist00";
constexpr std::size_t trailerSize = 32;

// Keeps the budget by reference, so the budget must outlive the reader. The private methods rely
// on the members that document() fills in, so nothing may be resolved before its checks have
// passed.
class BinaryReader {
public:
    BinaryReader(ByteView in, Budget& budget) : in_(in), budget_(budget) {}

    Value document() {
        // The minimum is 8 + 1 + 32 = 41 bytes. It keeps the header comparison and the trailer
        // subspan inside the input.
        if (in_.size() < header.size() + 1 + trailerSize) {
            fail(code::PLIST_MALFORMED, "too short for a binary property list");
        }
        // All eight bytes count, the two version digits included, so "bplist15" ends here as
        // unsupported rather than malformed.
        if (std::memcmp(in_.data(), header.data(), header.size()) != 0) {
            fail(code::PLIST_UNSUPPORTED, "a binary property list of another version");
        }
        auto trailer = in_.subspan(in_.size() - trailerSize);
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        std::uint64_t count = wire::load64(trailer.data() + 8);
        std::uint64_t top = wire::load64(trailer.data() + 16);
        std::uint64_t table = wire::load64(trailer.data() + 24);
        std::uint64_t tableRoom = in_.size() - trailerSize;
        // Zero must be refused before the next check divides by the offset size; more than 8 bytes
        // would not fit the 64-bit values that offsets and references are read into.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
            fail(code::PLIST_MALFORMED, "bad offset or reference size in the trailer");
        }
        // The order matters: table is compared with tableRoom before the subtraction, which could
        // otherwise wrap, and the division avoids an overflowing count * offsetSize_. In a
        // 100-byte input tableRoom is 68; a table at 60 with 1-byte offsets leaves room for 8
        // objects, so a count of 9 fails.
        if (table < header.size() + 1 || table > tableRoom || count == 0 || count > (tableRoom - table) / offsetSize_ ||
            top >= count) {
            fail(code::PLIST_MALFORMED, "offset table, object count or root outside the list");
        }
        objectsEnd_ = static_cast<std::size_t>(table);
        count_ = count;
        return object(top, 0);
    }

private:
    [[noreturn]] static void malformed(const std::string& what) { fail(code::PLIST_MALFORMED, what); }

    // Checks that `size` bytes at `at` lie inside the object area.
    void need(std::size_t at, std::uint64_t size) const {
        // The first test keeps the subtraction from wrapping, and comparing with the remaining
        // room avoids computing at + size, which could overflow for a huge size.
        if (at > objectsEnd_ || size > objectsEnd_ - at) malformed("an object runs past the object area");
    }

    // Makes no range check of its own: callers have covered the bytes with need(), or with the
    // table check in document().
    std::uint64_t unsignedAt(std::size_t at, std::size_t size) const { return wire::load(in_.subspan(at, size)); }

    // Turns an object number into the position of its marker. The entry lies inside the table
    // because ref is below count_ and document() checked that count_ entries fit. With the table
    // at 60 and 2-byte offsets, reference 3 is read from bytes 66 and 67.
    std::size_t offsetOf(std::uint64_t ref) const {
        if (ref >= count_) malformed("a reference to object " + std::to_string(ref) + " of " + std::to_string(count_));
        std::size_t entry = objectsEnd_ + static_cast<std::size_t>(ref) * offsetSize_;
        std::uint64_t offset = unsignedAt(entry, offsetSize_);
        // This vouches for the marker byte alone; whatever follows the marker needs its own need()
        // call.
        if (offset < header.size() || offset >= objectsEnd_) malformed("an object offset outside the object area");
        return static_cast<std::size_t>(offset);
    }

    // The element or byte count of the object whose marker is at `at`, and where its contents start.
    std::pair<std::uint64_t, std::size_t> countOf(std::size_t at) const {
        // A marker 0xA3 gives count 3 with contents at at + 1. The bytes 0xAF 0x10 0x14 give count
        // 20 with contents at at + 3, after the marker, the integer's marker and its single byte.
        unsigned low = in_[at] & 0x0F;
        if (low != 0x0F) return {low, at + 1};
        need(at + 1, 1);
        unsigned marker = in_[at + 1];
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) malformed("a count that is not an integer");
        std::size_t size = std::size_t(1) << (marker & 0x0F);
        need(at + 2, size);
        std::uint64_t count = unsignedAt(at + 2, size);
        // An 8-byte integer is signed in this format, so a set top bit means a negative number.
        if (count >> 63) malformed("a negative count");
        return {count, at + 2 + size};
    }

    // Decodes one object and, for containers, everything below it. Nothing remembers which objects
    // were visited: one that is referenced twice is decoded and charged twice, and within this
    // reader only the budget calls can stop a chain of references that leads back to itself.
    Value object(std::uint64_t ref, std::size_t depth) {
        budget_.value();
        std::size_t at = offsetOf(ref);
        unsigned marker = in_[at];
        unsigned low = marker & 0x0F;
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) return Value::boolean(marker == 0x09);
                if (marker == 0x00 || marker == 0x0F) fail(code::PLIST_UNSUPPORTED, "a null or fill object");
                // Does not return, so control cannot run on into the integer case.
                malformed("an unknown marker");
            case 0x1:
                return Value::integer(integer(at, low));
            case 0x2: {
                if (low != 2 && low != 3) malformed("a real of another size");
                // The low half is the base-two logarithm of the size: 2 means a 4-byte float, 3 an
                // 8-byte double.
                need(at + 1, std::size_t(1) << low);
                if (low == 2) return Value::real(std::bit_cast<float>(wire::load32(in_.data() + at + 1)));
                return Value::real(std::bit_cast<double>(wire::load64(in_.data() + at + 1)));
            }
            case 0x3:
                if (marker != 0x33) malformed("a date of another size");
                need(at + 1, 8);
                return Value::date(Date(std::bit_cast<double>(wire::load64(in_.data() + at + 1))));
            case 0x4: {
                auto [size, start] = countOf(at);
                // Must come before the casts and the copy: once it passes, size is no larger than
                // the object area, so it fits std::size_t and the allocation is bounded by the
                // input.
                need(start, size);
                budget_.payload(static_cast<std::size_t>(size));
                auto bytes = in_.subspan(start, static_cast<std::size_t>(size));
                return Value::data(Bytes(bytes.begin(), bytes.end()));
            }
            case 0x5: {
                auto [size, start] = countOf(at);
                need(start, size);
                budget_.payload(static_cast<std::size_t>(size));
                std::string text(reinterpret_cast<const char*>(in_.data() + start), static_cast<std::size_t>(size));
                // Strings are held as UTF-8, where ASCII bytes can be copied unchanged but a lone
                // high byte would be invalid.
                for (char c : text) {
                    if (static_cast<unsigned char>(c) >= 0x80) malformed("a non-ASCII byte in an ASCII string");
                }
                return Value::string(std::move(text));
            }
            case 0x6:
                return Value::string(utf16(at));
            case 0x8:
                fail(code::PLIST_UNSUPPORTED, "a UID object");
            case 0xA: {
                auto [count, start] = countOf(at);
                Budget::container(depth + 1);
                // A count above objectsEnd_ cannot fit even with 1-byte references, so a size that
                // need() refuses is passed instead of the product. Without this, a count of 2^61
                // with 8-byte references would wrap to 0 and pass.
                need(start, count > objectsEnd_ ? objectsEnd_ + 1 : count * refSize_);
                Value::Array array;
                for (std::uint64_t i = 0; i < count; ++i) {
                    array.push_back(object(refAt(start, i), depth + 1));
                }
                return array;
            }
            case 0xB:
            case 0xC:
                fail(code::PLIST_UNSUPPORTED, "a set object");
            case 0xD: {
                auto [count, start] = countOf(at);
                Budget::container(depth + 1);
                // The contents are all key references followed by all value references. With 3
                // entries, references 0 to 2 are keys and 3 to 5 their values, hence count + i
                // below.
                need(start, count > objectsEnd_ ? objectsEnd_ + 1 : 2 * count * refSize_);
                Value::Dictionary dictionary;
                for (std::uint64_t i = 0; i < count; ++i) {
                    // Keys are ordinary objects here, so each one is charged to the budget like a
                    // value.
                    Value key = object(refAt(start, i), depth + 1);
                    auto* text = key.get<std::string>();
                    if (!text) fail(code::PLIST_UNSUPPORTED, "a dictionary key that is not a string");
                    Value value = object(refAt(start, count + i), depth + 1);
                    // When a key occurs twice, the later entry replaces the earlier one.
                    dictionary.insert_or_assign(std::move(*text), std::move(value));
                }
                return dictionary;
            }
            default:
                malformed("an unknown marker");
        }
    }

    // Relies on the container's need() call having covered the whole run of references.
    std::uint64_t refAt(std::size_t start, std::uint64_t index) const {
        return unsignedAt(start + static_cast<std::size_t>(index) * refSize_, refSize_);
    }

    std::int64_t integer(std::size_t at, unsigned low) const {
        if (low > 4) malformed("an integer of another size");
        std::size_t size = std::size_t(1) << low;
        need(at + 1, size);
        // Widening decides the sign: a single byte 0xFF becomes 255, while eight bytes of 0xFF
        // become -1.
        if (size < 16) {
            // 1, 2 and 4 bytes are unsigned, 8 bytes are two's complement.
            return static_cast<std::int64_t>(unsignedAt(at + 1, size));
        }
        std::uint64_t high = wire::load64(in_.data() + at + 1);
        std::uint64_t value = wire::load64(in_.data() + at + 9);
        // The high half must be the plain sign extension of the low half. 2^63 has a zero high
        // half but a set top bit below, so it is refused instead of turning negative.
        bool fits = (high == 0 && !(value >> 63)) || (high == ~std::uint64_t(0) && (value >> 63));
        if (!fits) fail(code::PLIST_UNSUPPORTED, "an integer beyond 64 bits");
        return static_cast<std::int64_t>(value);
    }

    std::string utf16(std::size_t at) {
        auto [units, start] = countOf(at);
        need(start, units > objectsEnd_ ? objectsEnd_ + 1 : units * 2);
        std::string text;
        for (std::uint64_t i = 0; i < units; ++i) {
            char32_t unit = wire::load16(in_.data() + start + 2 * i);
            // The pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The test of i
            // + 1 keeps a high surrogate in last place from reading beyond the string.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
                char32_t next = wire::load16(in_.data() + start + 2 * (i + 1));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                    ++i;
                }
            }
            // Pairs have been combined by now, so what is left in this range is a high surrogate
            // without its low one, or a low one on its own.
            if (unit >= 0xD800 && unit <= 0xDFFF) malformed("an unpaired surrogate in a string");
            appendUtf8(text, unit);
        }
        // Charges the UTF-8 length, which is known only after conversion and differs from the unit
        // count.
        budget_.payload(text.size());
        return text;
    }

    ByteView in_;
    Budget& budget_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    // Both the end of the object area and the start of the offset table.
    std::size_t objectsEnd_ = 0;
    std::uint64_t count_ = 0;
};

// ---- writing ----

std::size_t bytesFor(std::uint64_t value) {
    // Yields just the widths an integer marker can express as a power of two: 300 takes 2 bytes,
    // 70000 takes 4 rather than 3.
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
}

// Serves one document per instance, since objects_ is not cleared and out_ is moved away. The list
// points into the value being written, which must stay alive and unchanged until document()
// returns.
class BinaryWriter {
public:
    Bytes document(const Value& value) {
        flatten(value, 0);
        // Has to wait for flatten(), which settles the number of objects, and to precede encode(),
        // which writes references in this width.
        refSize_ = bytesFor(objects_.size());
        out_.assign(header.begin(), header.end());
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out_.size());
            encode(object);
        }
        std::uint64_t table = out_.size();
        // Every object starts before the table, so a width that holds the table's position holds
        // each offset too.
        std::size_t offsetSize = bytesFor(table);
        for (auto offset : offsets)
            wire::append(out_, offset, offsetSize);
        // The trailer adds up to 32 bytes: 6 zeros, two width bytes and three 8-byte numbers. The
        // reader takes the widths from bytes 6 and 7.
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offsetSize));
        out_.push_back(static_cast<std::uint8_t>(refSize_));
        wire::append(out_, objects_.size(), 8);
        // The root is object 0, because flatten() adds a value to the list before its children.
        wire::append(out_, 0, 8);
        wire::append(out_, table, 8);
        return std::move(out_);
    }

private:
    // One object of the list: a value, or a dictionary key. Containers list the objects they reference.
    struct Object {
        // Exactly one of value and key is set; encode() tells the two apart by testing key.
        const Value* value = nullptr;
        const std::string* key = nullptr;
        std::vector<std::size_t> refs;
    };

    // Numbers a value and its descendants and returns the value's index. For {a: 1, b: [2]},
    // visited in that order, the dictionary is 0, the keys are 1 and 2, the number 1 is 3, the
    // array 4 and its item 5; the dictionary's references are 1, 2, 3, 4.
    std::size_t flatten(const Value& value, std::size_t depth) {
        std::size_t index = objects_.size();
        objects_.push_back({&value});
        std::vector<std::size_t> refs;
        if (auto* dictionary = value.get<Value::Dictionary>()) {
            container(depth + 1);
            // All keys go in before any value, giving the layout the reader expects. Both loops
            // walk the dictionary in the same order, so key i and value i stay matched.
            for (const auto& entry : *dictionary) {
                refs.push_back(objects_.size());
                objects_.push_back({nullptr, &entry.first});
            }
            for (const auto& entry : *dictionary)
                refs.push_back(flatten(entry.second, depth + 1));
        } else if (auto* array = value.get<Value::Array>()) {
            container(depth + 1);
            for (const auto& item : *array)
                refs.push_back(flatten(item, depth + 1));
        }
        // Stored through the index at the end, because the recursive calls grow objects_ and may
        // move its elements, which would leave a reference taken earlier dangling.
        objects_[index].refs = std::move(refs);
        return index;
    }

    static void container(std::size_t depth) {
        if (depth > maxDepth) {
            fail(code::PLIST_WRITE, "containers nested more than " + std::to_string(maxDepth) + " deep");
        }
    }

    void marker(unsigned type, std::uint64_t count) {
        // 15 itself needs the long form, since 0xF is the flag for it. An ASCII string of 14 bytes
        // gets 0x5E; one of 15 gets 0x5F 0x10 0x0F.
        if (count < 15) {
            out_.push_back(static_cast<std::uint8_t>(type << 4 | count));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
        unsignedInteger(count);
    }

    void unsignedInteger(std::uint64_t value) {
        std::size_t size = bytesFor(value);
        // The count of trailing zeros turns widths 1, 2, 4 and 8 into 0, 1, 2 and 3, so 300 gets
        // the marker 0x11 and two bytes.
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
        wire::append(out_, value, size);
    }

    void string(const std::string& text) {
        if (!validUtf8(text)) fail(code::PLIST_WRITE, "a string that is not UTF-8");
        bool ascii = true;
        for (char c : text)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            marker(0x5, text.size());
            out_.insert(out_.end(), text.begin(), text.end());
            return;
        }
        // Collected apart from out_ because the marker comes first and carries the number of
        // UTF-16 units, known only at the end of the loop.
        Bytes units;
        std::size_t count = 0;
        for (std::size_t at = 0; at < text.size();) {
            // The dereference rests on the validUtf8() check above. The call also moves at
            // forward, as the loop has no other step.
            char32_t point = *nextCodePoint(text, at);
            // 0x1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00 and counts as
            // two units.
            if (point >= 0x10000) {
                point -= 0x10000;
                wire::append(units, 0xD800 + (point >> 10), 2);
                wire::append(units, 0xDC00 + (point & 0x3FF), 2);
                count += 2;
            } else {
                wire::append(units, point, 2);
                ++count;
            }
        }
        marker(0x6, count);
        out_.insert(out_.end(), units.begin(), units.end());
    }

    // Scalars return from their case; dictionaries and arrays break out of the switch to reach the
    // loop that writes their references.
    void encode(const Object& object) {
        if (object.key) {
            string(*object.key);
            return;
        }
        const Value& value = *object.value;
        switch (value.kind()) {
            case Value::Kind::dictionary:
                marker(0xD, object.refs.size() / 2);
                break;
            case Value::Kind::array:
                marker(0xA, object.refs.size());
                break;
            case Value::Kind::string:
                string(*value.get<std::string>());
                return;
            case Value::Kind::integer: {
                std::int64_t number = *value.get<std::int64_t>();
                // Negative numbers take the full 8 bytes, because shorter integers are read back
                // as unsigned.
                if (number < 0) {
                    out_.push_back(0x13);
                    wire::append(out_, static_cast<std::uint64_t>(number), 8);
                } else {
                    unsignedInteger(static_cast<std::uint64_t>(number));
                }
                return;
            }
            case Value::Kind::real:
                out_.push_back(0x23);
                wire::append(out_, std::bit_cast<std::uint64_t>(*value.get<double>()), 8);
                return;
            case Value::Kind::boolean:
                out_.push_back(*value.get<bool>() ? 0x09 : 0x08);
                return;
            case Value::Kind::date:
                out_.push_back(0x33);
                wire::append(out_, std::bit_cast<std::uint64_t>(value.get<Date>()->secondsSinceReferenceDate()), 8);
                return;
            case Value::Kind::data: {
                auto& bytes = *value.get<Bytes>();
                marker(0x4, bytes.size());
                out_.insert(out_.end(), bytes.begin(), bytes.end());
                return;
            }
        }
        for (auto ref : object.refs)
            wire::append(out_, ref, refSize_);
    }

    std::vector<Object> objects_;
    std::size_t refSize_ = 1;
    Bytes out_;
};

}  // namespace

Value readBinary(ByteView bytes, Budget& budget) { return BinaryReader(bytes, budget).document(); }

Bytes writeBinary(const Value& value) { return BinaryWriter().document(value); }

}  // namespace tovek::plist::detail
