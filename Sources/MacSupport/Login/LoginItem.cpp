#include "MacSupport/Login/LoginItem.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Encoding/PropertyList.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek {

namespace {

constexpr mode_t fileMode = 0600;
// Far above the few hundred bytes of the agent document this code writes.
constexpr std::size_t agentLimit = 64 * 1024;

// The executable's path inside a bundle the rules accept.
std::string executablePath(const std::filesystem::path& bundle, std::string_view executable) {
    const std::string text = bundle.string();
    if (!bundle.is_absolute() || !text.ends_with(".app") || text.find('\n') != std::string::npos ||
        executable != LoginItem::executableName) {
        throw MacError::invalid(code::LOGIN_ITEM_PATH);
    }
    return (bundle / "Contents/MacOS" / std::string(executable)).string();
}

// One argument of an Exec key: in double quotes, with ", `, $ and \ escaped by a backslash and % doubled (it
// would start a field code); then the escapes of a string value (\\, \t, \r), which apply to the whole key.
std::string execArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '\t') {
            value += "\\t";
        } else if (c == '\r') {
            value += "\\r";
        } else {
            value += c;
        }
    }
    return value;
}

// The home directory the user database gives this user.
std::filesystem::path databaseHome() {
    std::vector<char> buffer(16'384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throw std::system_error(error != 0 ? error : ENOENT, std::generic_category(), "home directory of this user");
    }
    return found->pw_dir;
}

void writeFile(const std::filesystem::path& path, ByteView bytes) {
    std::filesystem::create_directories(path.parent_path());  // default permissions
    files::writeFileAtomically(path, bytes, fileMode);
}

}  // namespace

std::filesystem::path LoginItem::agentFile(const std::filesystem::path& home) {
    return home / "Library/LaunchAgents" / (std::string(label) + ".plist");
}

std::filesystem::path LoginItem::autostartFile(const std::filesystem::path& home, std::string_view xdgConfigHome) {
    const std::filesystem::path config = !xdgConfigHome.empty() && xdgConfigHome.front() == '/'
                                             ? std::filesystem::path(xdgConfigHome)
                                             : home / ".config";
    return config / "autostart" / (std::string(label) + ".desktop");
}

Bytes LoginItem::document(const std::filesystem::path& bundle, std::string_view executable) {
    const std::string path = executablePath(bundle, executable);
    const plist::Value::Dictionary agent{
        {"Label", plist::Value::string(std::string(label))},
        {"ProgramArguments", plist::Value(plist::Value::Array{plist::Value::string(path)})},
        {"RunAtLoad", plist::Value::boolean(true)},
        {"ProcessType", plist::Value::string("Interactive")},
    };
    return plist::write(agent, plist::Format::xml);
}

std::string LoginItem::desktopEntry(const std::filesystem::path& bundle, std::string_view executable) {
    const std::string path = executablePath(bundle, executable);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=托维\n"
           "Exec=" +
           execArgument(path) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void LoginItem::save(bool enabled, const std::filesystem::path& bundle) {
    const std::filesystem::path home = databaseHome();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path agent = agentFile(home);
    const std::filesystem::path autostart = autostartFile(home, xdg ? xdg : "");
    if (enabled) {
        // Both documents first: a refused bundle leaves the files as they were.
        const Bytes document = LoginItem::document(bundle, executableName);
        const std::string entry = desktopEntry(bundle, executableName);
        // Both files or neither: when the entry cannot be written, the agent file goes back to what it was
        // (absent, or the earlier document), so no half of a login item starts the application alone.
        std::optional<Bytes> earlier;
        if (std::filesystem::is_regular_file(agent)) earlier = files::readRegularFile(agent, agentLimit);
        writeFile(agent, document);
        try {
            writeFile(autostart, asBytes(entry));
        } catch (...) {
            std::error_code ignored;
            if (earlier) {
                try {
                    files::writeFileAtomically(agent, *earlier, fileMode);
                } catch (...) {
                    std::filesystem::remove(agent, ignored);
                }
            } else {
                std::filesystem::remove(agent, ignored);
            }
            throw;
        }
        return;
    }
    for (const auto& file : {agent, autostart}) {
        std::filesystem::remove(file);  // absent is fine; another failure is thrown
    }
}

}  // namespace tovek
