#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "Platform/Files/FileAccess.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;

void put(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
}

std::errc readFailure(const fs::path& path, std::size_t limit, bool map = false) {
    try {
        if (map) {
            files::mapRegularFile(path, limit);
        } else {
            files::readRegularFile(path, limit);
        }
    } catch (const std::system_error& error) {
        return static_cast<std::errc>(error.code().value());
    }
    ADD_FAILURE() << path << " was read";
    return {};
}

TEST(FileAccess, ReadIsBoundedAndRefusesWhatIsNotARegularFile) {
    TemporaryDirectory directory;
    fs::path file = directory.path() / "f";
    put(file, 100);
    EXPECT_EQ(files::readRegularFile(file, 100).size(), 100u);
    put(directory.path() / "empty", 0);
    EXPECT_TRUE(files::readRegularFile(directory.path() / "empty", 0).empty());

    fs::create_symlink(file, directory.path() / "link");
    ASSERT_EQ(::mkfifo((directory.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(directory.path() / "folder");

    struct Case {
        const char* name;
        std::size_t limit;
        std::errc expected;
    };
    for (const Case& c :
         {Case{"f", 99, std::errc::file_too_large}, Case{"link", 1000, std::errc::too_many_symbolic_link_levels},
          Case{"fifo", 1000, std::errc::invalid_argument}, Case{"folder", 1000, std::errc::invalid_argument},
          Case{"absent", 1000, std::errc::no_such_file_or_directory}}) {
        EXPECT_EQ(readFailure(directory.path() / c.name, c.limit), c.expected) << c.name;
        EXPECT_EQ(readFailure(directory.path() / c.name, c.limit, true), c.expected) << "mapped " << c.name;
    }
}

TEST(FileAccess, MappingShowsTheWholeFileAndMovesWithItsOwner) {
    TemporaryDirectory directory;
    fs::path file = directory.path() / "f";
    std::ofstream(file, std::ios::binary) << "mapped bytes";
    files::MappedFile mapped = files::mapRegularFile(file, 12);
    EXPECT_EQ(toString(mapped.bytes()), "mapped bytes");
    files::MappedFile moved = std::move(mapped);
    EXPECT_TRUE(mapped.bytes().empty());  // NOLINT(bugprone-use-after-move): a moved-from mapping is empty
    EXPECT_EQ(toString(moved.bytes()), "mapped bytes");
    put(directory.path() / "empty", 0);
    EXPECT_TRUE(files::mapRegularFile(directory.path() / "empty", 0).bytes().empty());
}

TEST(FileAccess, CheckpointCanStopALongRead) {
    TemporaryDirectory directory;
    fs::path file = directory.path() / "big";
    put(file, 9 * 1024 * 1024);
    int calls = 0;
    EXPECT_THROW(files::readRegularFile(file, 16 * 1024 * 1024,
                                        [&] {
                                            if (++calls == 2) throw std::runtime_error("stop");
                                        }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(FileAccess, AtomicWriteReplacesWholeFileWithTheGivenModeAndLeavesNoTemporary) {
    TemporaryDirectory directory;
    fs::path file = directory.path() / "settings.json";
    put(file, 10);
    ::umask(022);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
        Bytes text(5000, static_cast<std::uint8_t>('a' + mode % 7));
        files::writeFileAtomically(file, text, mode);
        EXPECT_EQ(files::readRegularFile(file, 10000), text);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    // A write into a missing folder fails and creates nothing.
    EXPECT_THROW(files::writeFileAtomically(directory.path() / "none" / "f", Bytes(3, 1)), std::system_error);
    EXPECT_FALSE(fs::exists(directory.path() / "none"));
}

}  // namespace
}  // namespace tovek
