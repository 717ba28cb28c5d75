#pragma once

// One application per user. Linux has no dock and may lack a tray, so a hidden window could be lost: a second
// start asks the running instance to show its window and exits. The first start holds an exclusive lock on
// "tovek-mac.lock" in $XDG_RUNTIME_DIR for its whole life and listens on "tovek-mac.sock" beside it; a later start
// that cannot take the lock connects there and sends "show". The lock (not the socket) decides, so two starts at
// the same moment cannot both become the instance, and a socket left by a crashed instance is replaced.
//
//     SingleInstance instance(SingleInstance::runtimeDirectory());
//     if (!instance.isPrimary()) return instance.askPrimaryToShow() ? 0 : 1;
//     instance.listen([&] { window.show(); window.raise(); });

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;

namespace tovek {

class SingleInstance {
public:
    // $XDG_RUNTIME_DIR when it is an absolute directory; none otherwise (then every start is its own instance:
    // the shared /tmp would let another user answer).
    static std::optional<std::filesystem::path> runtimeDirectory();

    // Takes the lock when it can. Without a directory the start is primary and listens nowhere.
    explicit SingleInstance(std::optional<std::filesystem::path> directory);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool isPrimary() const noexcept { return primary_; }
    // The primary's server: `show` runs on the GUI thread for each "show" a later start sends.
    void listen(std::function<void()> show);
    // A later start: sends "show" to the primary, waiting at most 5 s for it to listen. False when nobody answered.
    bool askPrimaryToShow();

private:
    std::optional<std::filesystem::path> directory_;
    int lock_ = -1;
    bool primary_ = true;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace tovek
