/*
 * Decides with a file lock whether this process is the running instance, and lets a later start
 * reach that instance over a local socket. The constructor settles `primary_` once; afterwards
 * listen() acts only for the primary and askPrimaryToShow() only for a later start. An empty
 * `directory_` means nothing is shared, and both calls then return without doing anything.
 */
#include "MacApp/Shell/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

namespace tovek {
namespace {

constexpr const char* lockName = "tovek-mac.lock";
constexpr const char* socketName = "tovek-mac.sock";
constexpr QByteArrayView showMessage = "show\n";

}  // namespace

std::optional<std::filesystem::path> SingleInstance::runtimeDirectory() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    std::error_code error;
    // The error_code overload makes a path that cannot be examined count as no directory instead
    // of throwing.
    if (!path.is_absolute() || !std::filesystem::is_directory(path, error)) {
        return std::nullopt;
    }
    return path;
}

SingleInstance::SingleInstance(std::optional<std::filesystem::path> directory) : directory_(std::move(directory)) {
    if (!directory_) {
        return;
    }
    // The file's content is never used, only the lock on it. Close-on-exec matters because a flock
    // belongs to the open file: a child program that inherited the descriptor would keep the lock
    // after this process ended.
    lock_ = ::open((*directory_ / lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
        directory_.reset();  // no lock to share: a start of its own
        return;
    }
    // Returns at once instead of waiting for the holder. The kernel drops the lock when the
    // descriptor closes, also after a crash, so a leftover file does not block the next start.
    primary_ = ::flock(lock_, LOCK_EX | LOCK_NB) == 0;
}

SingleInstance::~SingleInstance() {
    // The server closes while the lock is still held. Closing it removes the socket file, and with
    // the lock already free that could be the socket of a new primary.
    server_.reset();
    if (lock_ >= 0) {
        ::close(lock_);
    }
}

void SingleInstance::listen(std::function<void()> show) {
    if (!primary_ || !directory_) {
        return;
    }
    const QString path = QString::fromStdString((*directory_ / socketName).string());
    QLocalServer::removeServer(path);  // a crashed instance's socket: the lock says it is ours now
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        server_.reset();
        return;
    }
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, show = std::move(show)] {
        // One signal can stand for several waiting connections, so they are taken until none is
        // left.
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, show] {
                // One short line; anything longer or other is not ours to answer.
                const QByteArray line = socket->read(16);
                if (line == showMessage.toByteArray()) {
                    show();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

bool SingleInstance::askPrimaryToShow() {
    if (primary_ || !directory_) {
        return false;
    }
    const QString path = QString::fromStdString((*directory_ / socketName).string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The primary may hold the lock and not listen yet (it is still starting): try again until it does.
    while (std::chrono::steady_clock::now() < until) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(500)) {
            socket.write(showMessage.data(), showMessage.size());
            // Until here the message may only be buffered, and the socket is destroyed on return.
            // True means the bytes were written, not that the window was shown.
            const bool sent = socket.waitForBytesWritten(2000);
            socket.disconnectFromServer();
            return sent;
        }
        // A refused connection fails at once rather than after 500 ms, so this pause keeps the
        // loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace tovek
