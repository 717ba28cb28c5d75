#pragma once

// The signed documents' part of the control API fuzzer: a health document and a release manifest read from
// server text, their canonical texts and verification.

#include <string>

namespace tovek::fuzz {

// Decoding fails only as a JSON decoding error; a decoded document encodes and decodes to the same document; its
// canonical texts (with and without a challenge) are one JSON object with the v3 or v4 label; verification ends
// only with the verifier's errors.
void entranceHealth(const std::string& text);

// The same for a release manifest: canonical() fails only as invalidProfile, and verification only with an
// "UPDATE_" code.
void releaseManifest(const std::string& text);

}  // namespace tovek::fuzz
