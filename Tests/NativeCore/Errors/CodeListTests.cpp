/*
 * Checks the code lists that each library publishes through code::lists() and the way the sources
 * use them. One group of tests reads the lists alone: their libraries, the spelling and order of
 * their names, and no name listed twice. A second group passes the names to TraceCause::known and
 * compares what comes back. The last group scans the source tree as text: withoutComments blanks
 * the comments, literalCodeSites finds raising calls whose first argument is a quoted code, and
 * each hit fails the test with its file and line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "GuardDomain/Errors/CodeRegistry.hpp"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"

namespace tovek {
namespace {

bool isName(std::string_view name) {
    // The empty test must come first, since front() on an empty view is undefined. A digit or
    // underscore may follow the first letter but not replace it, so "HTTP_" passes and "7UP" does
    // not.
    if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

TEST(CodeList, EveryLibraryThatRaisesCodesIsListed) {
    std::vector<std::string_view> libraries;
    for (const code::List& list : code::lists())
        libraries.push_back(list.library);
    // The comparison is exact and ordered: a library added, dropped or moved in code::lists()
    // fails here until this list follows.
    EXPECT_EQ(libraries, (std::vector<std::string_view>{"Platform", "GuardDomain", "MacSupport", "NativeCore"}));
}

TEST(CodeList, EachLineNamesACodeAndSaysWhenItIsRaised) {
    for (const code::List& list : code::lists()) {
        std::string_view previous;
        for (const code::Listed& line : list.codes) {
            EXPECT_TRUE(isName(line.name)) << list.library << ": \"" << line.name << "\"";
            // The family flag and a trailing underscore must agree both ways, because a family is
            // a prefix that raising sites complete.
            EXPECT_EQ(line.family, line.name.ends_with('_')) << list.library << ": " << line.name;
            EXPECT_FALSE(line.when.empty()) << list.library << ": " << line.name << " says nothing of when";
            // Strictly less, so a name repeated in one list fails too. The order is by character
            // code, where '_' comes after capitals and digits: "DNSX" goes before "DNS_A". The
            // empty starting value is below every valid name.
            EXPECT_LT(previous, line.name) << list.library << ": " << line.name << " is out of order";
            previous = line.name;
        }
    }
}

TEST(CodeList, NoCodeIsInTwoLists) {
    std::map<std::string_view, std::string_view> owner;
    for (const code::List& list : code::lists()) {
        for (const code::Listed& line : list.codes) {
            // emplace keeps the first owner when the name is already there, so the message can
            // give both libraries.
            auto [at, fresh] = owner.emplace(line.name, list.library);
            EXPECT_TRUE(fresh) << line.name << " is listed by " << at->second << " and " << list.library;
        }
    }
}

// Trace classification keeps exactly the listed codes, the higher libraries' lists included.
TEST(CodeList, TracesKeepEveryListedCode) {
    for (const code::List& list : code::lists()) {
        for (const code::Listed& line : list.codes) {
            // A code that begins with one of the core's failure prefixes is kept under its rest.
            if (line.name.starts_with("CORE_OPERATION_FAILED_") || line.name.starts_with("CORE_START_FAILED_"))
                continue;
            // A family is only a prefix, so a digit completes it: NAME_ is tried as NAME_7, and
            // the bare NAME_ must be refused below.
            const std::string code = std::string(line.name) + (line.family ? "7" : "");
            EXPECT_EQ(TraceCause::known(code), code) << list.library;
            if (line.family) {
                EXPECT_EQ(TraceCause::known(line.name), std::nullopt) << list.library;
            }
        }
    }
}

// The codes of the libraries above trace classification, as their raising sites and the core's failure prefixes
// spell them.
TEST(CodeList, TracesKeepTheHigherLibrariesCodes) {
    // The two CORE_ cases come back without their prefix. "IPC_EOF_" shows that a plain code must
    // match whole: one more underscore makes it unknown.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"IPC_EOF", "IPC_EOF"},
        {"IPC_BUSY", "IPC_BUSY"},
        {"NO_ALTERNATIVE", "NO_ALTERNATIVE"},
        {"CORE_START_FAILED_LOCAL_PROXY_LISTEN", "LOCAL_PROXY_LISTEN"},
        {"CORE_OPERATION_FAILED_HELPER_POSIX_13", "HELPER_POSIX_13"},
        {"IPC_EOF_", std::nullopt},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(TraceCause::known(code), expected) << code;
}

// The text of a source file with its comments blanked out (strings and characters kept), so that a throw
// described in a comment is not taken for one in the code.
std::string withoutComments(const std::string& text) {
    std::string out = text;
    for (std::size_t i = 0; i < out.size();) {
        if (out.compare(i, 2, "//") == 0) {
            while (i < out.size() && out[i] != '\n')
                out[i++] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const std::size_t end = std::min(out.size(), out.find("*/", i + 2) + 2);
            // Newlines stay and other characters become spaces, so offsets and line counts in the
            // result still fit the original file.
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
        } else if (out.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(out[i - 1])))) {
            const std::size_t open = out.find('(', i);
            // The closing mark repeats the raw string's delimiter: R"x(a)x" ends at )x", and a
            // lone quote inside does not end it.
            const std::string close = ")" + out.substr(i + 2, open - i - 2) + "\"";
            i = std::min(out.size(), out.find(close, open) + close.size());
        } else if (out[i] == '"' ||
                   (out[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(out[i - 1]))))) {
            // (a quote after a digit separates digits: 1'000)
            const char quote = out[i++];
            // A backslash takes the next character with it, so an escaped quote does not end the
            // literal. Jumping over the whole literal also keeps a // inside a string from being
            // blanked as a comment.
            while (i < out.size() && out[i] != quote)
                i += out[i] == '\\' ? 2 : 1;
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

// The colon counts so that a qualified name such as GuardError::server is read in one run. The
// cast is needed because isalnum is undefined for negative char values.
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

std::size_t skipSpace(const std::string& text, std::size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

// Whether an upper-case code literal ("NAME" or a prefix "NAME_") starts at the position.
bool codeLiteralAt(const std::string& text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') return false;
    const std::size_t end = text.find('"', at + 1);
    return end != std::string::npos && isName(std::string_view(text).substr(at + 1, end - at - 1));
}

// Where a code is written as a literal at a raising site: `throw X("CODE"`, `throw X{"CODE"`, `fail("CODE"`, or a
// factory of the domain errors.
std::vector<std::size_t> literalCodeSites(const std::string& text) {
    std::vector<std::size_t> sites;
    auto callAt = [&](std::size_t at, std::string_view name) {
        // The character before must not belong to a name, so "fail" inside "selfail" and "throw"
        // inside "rethrow" do not match.
        return text.compare(at, name.size(), name) == 0 && (at == 0 || !isIdentifierChar(text[at - 1]));
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t open = std::string::npos;
        if (callAt(at, "throw") && at + 5 < text.size() && std::isspace(static_cast<unsigned char>(text[at + 5]))) {
            std::size_t name = skipSpace(text, at + 5);
            std::size_t end = name;
            while (end < text.size() && isIdentifierChar(text[end]))
                ++end;
            end = skipSpace(text, end);
            if (end > name && end < text.size() && (text[end] == '(' || text[end] == '{')) open = end;
            // The loop's own increment then lands on the bracket, past the thrown name, so throw
            // GuardError::server("X") counts once. The recorded position is therefore the
            // character just before the bracket, not the throw.
            at = end - 1;  // the call after throw is this site, not one more
        } else {
            for (std::string_view call : {"fail", "GuardError::server", "MacError::invalid", "MacError::system"}) {
                if (!callAt(at, call)) continue;
                const std::size_t end = skipSpace(text, at + call.size());
                if (end < text.size() && text[end] == '(') open = end;
                break;
            }
        }
        // Whitespace skipped here includes newlines, so a code on the line after the bracket is
        // found.
        if (open != std::string::npos && codeLiteralAt(text, skipSpace(text, open + 1))) sites.push_back(at);
    }
    return sites;
}

TEST(CodeList, TheFinderSeesLiteralCodesAndOnlyThem) {
    const std::string source = withoutComments(
        "throw GuardError::server(\"DNS_TIMEOUT\");\n"
        "throw MacError::invalid(\n    \"FRAME_SIZE\");\n"
        "throw Failure{\"HTTP_\" + status};\n"
        "fail(\"PLIST_WRITE\", detail);\n"
        "return GuardError::server(\"DNS_RESPONSE\");\n"
        "throw GuardError::server(code::DNS_TIMEOUT);\n"
        "throw std::runtime_error(\"SHA-256 unavailable\");\n"
        "throw GuardError::unsupportedProtocol(\"TLS fingerprint\");\n"
        "// throws MacError::invalid(\"FRAME_SIZE\")\n"
        "/* fail(\"PLIST_WRITE\") */ text = \"throw X(\\\"NOT_A_SITE\\\")\";\n"
        "selfail(\"NOT_A_SITE\"); rethrow (\"NOT_A_SITE\");\n");
    // The first five statements count. The others fail on a named constant, text that is no code
    // name, a blanked comment, an escaped quote after the bracket, or a longer identifier.
    EXPECT_EQ(literalCodeSites(source).size(), 5u);
}

TEST(CodeList, NoRaisingSiteSpellsACodeAsALiteral) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TOVEK_SOURCE_DIR)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() ||
            (extension != ".cpp" && extension != ".hpp" && extension != ".h" && extension != ".c")) {
            continue;
        }
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = withoutComments(buffer.str());
        for (std::size_t at : literalCodeSites(text)) {
            const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
            ADD_FAILURE() << std::filesystem::relative(entry.path(), TOVEK_SOURCE_DIR).string() << ":" << line
                          << ": a literal code; name it from its library's code list (code::NAME)";
        }
    }
    // Without this floor, a wrong or nearly empty source directory would pass with nothing
    // scanned.
    EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace tovek
