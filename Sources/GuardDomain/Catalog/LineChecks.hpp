#pragma once

#include <string_view>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"

// Checks shared by the two ways a catalogue describes a line (a JSON object
// and a share link).
namespace tovek::detail {

// True when the text holds a control character (below U+0020, or DEL).
bool hasControl(std::string_view text) noexcept;

// GuardError::invalidProfile unless the line can be handed to a protocol
// client: a usable host, a port of 1 to 65535, a credential of the transport's
// form and at most NodeEndpoint::maximumParameters parameters without control
// characters. A notice line carries only a message, so its credential is not
// checked.
void checkLine(const NodeEndpoint& line);

}  // namespace tovek::detail
