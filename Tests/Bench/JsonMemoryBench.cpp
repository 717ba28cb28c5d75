// Peak heap per input byte while reading JSON: for a document of small objects, one of numbers and a realistic
// catalogue of lines, Boost.JSON's own parse (the baseline, same run), json::parse and the catalogue's decode.
// Every operator new of the process is counted (Support/CountingHeap.hpp).

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <boost/json/parse.hpp>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "Platform/Json/Json.hpp"
#include "Support/CountingHeap.hpp"

namespace {

using namespace tovek;

constexpr std::size_t documentBytes = 20'000'000;

// A JSON array of `element(i)` texts up to about documentBytes.
std::string arrayOf(const std::function<std::string(std::size_t)>& element) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < documentBytes; ++i) {
        text += i == 0 ? "" : ",";
        text += element(i);
    }
    text += "]";
    return text;
}

std::string catalogueLine(std::size_t i) {
    std::string n = std::to_string(i);
    return R"({"id":"line-)" + n + R"(","name":"香港 )" + n + R"( 号","host":"hk)" + n +
           R"(.lines.example.com","port":443,"transport":"vless","credential":"2f0c7a52-4c1d-4e0b-9a57-)" +
           std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n +
           R"(","parameters":{"security":"reality","sni":"www.example.com","pbk":"Gk3b9GJ5sVfHq2l1H7PZ6bq0Ue2xXQ4bW8kC0T3n9Xk","sid":"6ba85179e30d4fc2","flow":"xtls-rprx-vision","fp":"chrome"},"groupID":"g1","groupName":"亚洲","automatic":true})";
}

// Peak heap above what was live before, per byte of `text`.
double peakPerByte(const std::string& text, const std::function<void()>& read) {
    return static_cast<double>(testsupport::peakHeapOf(read)) / static_cast<double>(text.size());
}

double secondsOf(const std::function<void()>& read) {
    auto start = std::chrono::steady_clock::now();
    read();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* name, const std::string& text, bool catalogue) {
    auto baseline = [&] { boost::json::parse(text); };
    bool refused = false;
    auto ours = [&] {
        try {
            json::parse(text);
        } catch (const json::DecodeError&) {
            refused = true;
        }
    };
    double baselineBytes = peakPerByte(text, baseline);
    double ourBytes = peakPerByte(text, ours);
    std::printf("%-14s %9zu bytes  boost::json::parse %5.2f B/B %4.0f ms   json::parse %5.2f B/B %4.0f ms%s\n", name,
                text.size(), baselineBytes, 1000 * secondsOf(baseline), ourBytes, 1000 * secondsOf(ours),
                refused ? "  (refused)" : "");
    if (catalogue) {
        Bytes bytes = toBytes(text);
        double decoded = peakPerByte(text, [&] { NodeEndpoint::parseCatalog(bytes); });
        std::printf("%-14s %9s        NodeEndpoint::parseCatalog (text copy, tree and records) %5.2f B/B\n", "", "",
                    decoded);
    }
}

}  // namespace

int main() {
    report("small objects", arrayOf([](std::size_t) { return std::string(R"({"a":1})"); }), false);
    report("empty objects", arrayOf([](std::size_t) { return std::string("{}"); }), false);
    report("numbers", arrayOf([](std::size_t i) { return std::to_string(i % 10); }), false);
    report("integers", arrayOf([](std::size_t i) { return std::to_string(i); }), false);
    report("catalogue", arrayOf(catalogueLine), true);
    return 0;
}
