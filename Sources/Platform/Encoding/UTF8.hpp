#pragma once

// The one UTF-8 decoder of the system. Well-formed means what Unicode (§3.9, table 3-7) and RFC 3629 say: no
// overlong forms, no surrogates (U+D800–U+DFFF), nothing above U+10FFFF, no sequence cut short. Its users differ
// only in what they do with a malformed sequence: refuse the text (isWellFormed), replace each byte that starts
// none (repaired), or replace each maximal ill-formed subpart once (lossy, as the WHATWG decoder and most
// browsers do).

#include <cstddef>
#include <string>
#include <string_view>

namespace tovek::utf8 {

// The length (1 to 4) of the well-formed sequence at `offset` and, then, its scalar in `scalar`; 0 when the bytes
// there are not one (`scalar` untouched). `offset` must be below text.size().
std::size_t sequence(std::string_view text, std::size_t offset, char32_t& scalar) noexcept;

// For a malformed sequence at `offset`: how many bytes one replacement character stands for under the
// maximal-subpart rule (the lead and the continuation bytes that could still have completed it); at least 1.
std::size_t maximalSubpart(std::string_view text, std::size_t offset) noexcept;

// True for well-formed UTF-8 (the empty text is).
bool isWellFormed(std::string_view text) noexcept;

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string repaired(std::string_view text);

// The text with every maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view text);

}  // namespace tovek::utf8
