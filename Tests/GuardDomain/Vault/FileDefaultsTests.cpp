// The settings store over a scratch file: every kind round-trips through the file, unknown entries survive a
// write, a file that does not parse is kept aside, and the file and folder get their modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "GuardDomain/Plan/FileDefaults.hpp"
#include "Platform/Json/Json.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
namespace fs = std::filesystem;

namespace {

std::string fileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void putText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace

TEST(FileDefaults, EveryKindRoundTripsThroughTheFile) {
    testsupport::TemporaryDirectory scratch("tovek-defaults");
    auto file = scratch.path() / "config" / "TovekNativeMac" / "defaults.json";
    const std::vector<std::pair<std::string, DefaultsValue>> values{
        {"guard-data", toBytes(std::string("\0\x01receipt", 9))},
        {"guard-string", std::string("线路 \"a\"\n")},
        {"guard-bool", true},
        {"guard-int", std::int64_t{-9'007'199'254'740'993}},
        {"guard-double", 0.1},
        {"guard-strings", std::vector<std::string>{"a", "", "b"}},
        {"guard-update-snoozed-until", Date(788'918'400.25)},
    };
    {
        FileDefaults defaults(file);
        EXPECT_EQ(defaults.value("guard-bool"), std::nullopt);  // no file yet
        for (const auto& [key, value] : values)
            defaults.set(key, value);
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
    auto stored = json::parse(fileText(file));
    EXPECT_EQ(json::serialize(stored.at("guard-update-snoozed-until")), R"({"date":788918400.25})");
    EXPECT_EQ(json::serialize(stored.at("guard-data")), R"({"data":"AAFyZWNlaXB0"})");

    FileDefaults again(file);
    for (const auto& [key, value] : values)
        EXPECT_EQ(again.value(key), value) << key;
    again.remove("guard-bool");
    again.remove("guard-never-set");
    EXPECT_EQ(FileDefaults(file).value("guard-bool"), std::nullopt);
    EXPECT_EQ(FileDefaults(file).value("guard-int"), values[3].second);
}

TEST(FileDefaults, NothingStoredIsLost) {
    testsupport::TemporaryDirectory scratch("tovek-defaults");
    auto file = scratch.path() / "defaults.json";
    // Kinds of a later release, and a known kind in a shape this build does not read.
    putText(file, R"({"guard-later":{"url":"https://x"},"guard-odd":{"int":"3"},"guard-two":{"bool":true,"int":1},)"
                  R"("guard-bool":{"bool":false}})");
    {
        FileDefaults defaults(file);
        EXPECT_EQ(defaults.value("guard-later"), std::nullopt);
        EXPECT_EQ(defaults.value("guard-odd"), std::nullopt);
        EXPECT_EQ(defaults.value("guard-two"), std::nullopt);
        EXPECT_EQ(defaults.value("guard-bool"), DefaultsValue(false));
        defaults.set("guard-int", std::int64_t{7});
    }
    auto stored = json::parse(fileText(file));
    EXPECT_EQ(json::serialize(stored.at("guard-later")), R"({"url":"https://x"})");
    EXPECT_EQ(json::serialize(stored.at("guard-odd")), R"({"int":"3"})");
    EXPECT_EQ(json::serialize(stored.at("guard-two")), R"({"bool":true,"int":1})");
    EXPECT_EQ(FileDefaults(file).value("guard-int"), DefaultsValue(std::int64_t{7}));

    // A file that does not parse (or is not an object) is kept as defaults.json.bad before the first write.
    for (std::string broken :
         {std::string("{\"guard-bool\":"), std::string("[1,2]"), std::string(2 * 1024 * 1024, ' ')}) {
        putText(file, broken);
        fs::remove(scratch.path() / "defaults.json.bad");
        FileDefaults defaults(file);
        EXPECT_EQ(defaults.value("guard-bool"), std::nullopt);
        EXPECT_EQ(fileText(file), broken);  // reading changes nothing
        defaults.set("guard-bool", true);
        EXPECT_EQ(fileText(scratch.path() / "defaults.json.bad"), broken);
        EXPECT_EQ(FileDefaults(file).value("guard-bool"), DefaultsValue(true));
    }
}

TEST(FileDefaults, AWriteThatCannotBeSavedChangesNothing) {
    testsupport::TemporaryDirectory scratch("tovek-defaults");
    auto file = scratch.path() / "defaults.json";
    FileDefaults defaults(file);
    defaults.set("guard-a", std::string("kept"));
    // Above 1 MiB in all: refused, the earlier value and file stay.
    EXPECT_THROW(defaults.set("guard-big", Bytes(900 * 1024, 1)), std::system_error);
    EXPECT_EQ(defaults.value("guard-big"), std::nullopt);
    EXPECT_EQ(FileDefaults(file).value("guard-a"), DefaultsValue(std::string("kept")));
    EXPECT_THROW(defaults.set("guard-nan", std::numeric_limits<double>::quiet_NaN()), std::exception);
    EXPECT_EQ(defaults.value("guard-nan"), std::nullopt);

    // A folder where the file's folder should be cannot be written into.
    putText(scratch.path() / "blocked", "");
    FileDefaults blocked(scratch.path() / "blocked" / "defaults.json");
    EXPECT_THROW(blocked.set("guard-a", true), std::system_error);
    EXPECT_EQ(blocked.value("guard-a"), std::nullopt);

    // Without a file the values live in memory.
    FileDefaults memory(std::nullopt);
    memory.set("guard-a", true);
    EXPECT_EQ(memory.value("guard-a"), DefaultsValue(true));
}

TEST(FileDefaults, ThreadsShareOneStore) {
    testsupport::TemporaryDirectory scratch("tovek-defaults");
    auto file = scratch.path() / "defaults.json";
    FileDefaults defaults(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                defaults.set("guard-" + std::to_string(t) + "-" + std::to_string(i), std::int64_t{i});
        });
    }
    for (auto& thread : threads)
        thread.join();
    FileDefaults again(file);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(again.value("guard-" + std::to_string(t) + "-24"), DefaultsValue(std::int64_t{24}));
}

TEST(FileDefaults, TheLocationFollowsXdgConfigHome) {
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(FileDefaults::defaultLocation(), fs::path("/srv/config/TovekNativeMac/defaults.json"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    auto fallback = FileDefaults::defaultLocation();
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(FileDefaults::defaultLocation(), fallback);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->filename(), "defaults.json");
    EXPECT_EQ(fallback->parent_path().parent_path().filename(), ".config");
}
