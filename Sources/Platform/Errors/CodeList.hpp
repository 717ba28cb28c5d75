#pragma once

// Where failure codes live. A library that raises codes keeps them in one list, Sources/<Lib>/Errors/<Lib>Codes.def,
// one line per code, sorted:
//
//     TOVEK_CODE(DNS_TIMEOUT, "a DNS exchange got no answer within its deadline")
//     TOVEK_CODE_FAMILY(HTTP_, "a control request answered with an unexpected HTTP status; the status follows")
//
// Each code is listed once in the whole tree, in the lowest layer that raises it (Platform < GuardDomain <
// MacSupport < NativeCore). <Lib>Codes.hpp makes each line a constant, code::DNS_TIMEOUT == "DNS_TIMEOUT", and
// includes the header of the layer below, so a code listed in two layers is a redefinition wherever the higher
// header is included. Throw sites write the constant, never the literal: `throw GuardError::server(code::DNS_TIMEOUT)`.
// A family is the listed part of codes built at run time, a prefix and a decimal number
// (`platform::darwinErrnoCode(code::CONNECT_POSIX_, errno)`); the spelling on the wire is the line's NAME.
//
// To add a code: add its line to the lowest library that raises it, with a "when" text that says what happened, and
// include that library's <Lib>Codes.hpp at the throw site. Codes nobody raises any more stay listed, saying so: stored
// traces may hold them.
//
// Trace classification (GuardDomain/Trace/TraceCause) keeps as labels only the codes of these lists. It sees the
// Platform and GuardDomain lists itself; MacSupport's and NativeCore's headers register their lists with it
// (code::registerList, GuardDomain/Errors/CodeRegistry.hpp) while the program starts, so no include goes up a layer.

#include <span>
#include <string_view>

namespace tovek::code {

// One line of a list.
struct Listed {
    std::string_view name;
    std::string_view when;
    bool family;  // a prefix that a decimal number follows
};

// A library's whole list.
struct List {
    std::string_view library;
    std::span<const Listed> codes;
};

}  // namespace tovek::code
