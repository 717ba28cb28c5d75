/*
 * Works out what the update dialog and settings row display, and carries out the two side effects
 * of those views. The `of` functions read the model and return plain values, using the stage,
 * percentage and speed helpers, so a caller must call them again after a change. Revealing a file
 * first tries the desktop's file manager over D-Bus and falls back to opening the folder, through
 * a pair of replaceable functions.
 */
#include "MacApp/Update/UpdateViews.hpp"

#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <cmath>
#include <limits>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Format/TrafficFormat.hpp"

namespace tovek {

std::string_view updateStageText(MacDownloadProgress::Stage stage) {
    switch (stage) {
        case MacDownloadProgress::Stage::connecting:
            return "正在连接…";
        case MacDownloadProgress::Stage::downloading:
            return "正在下载…";
        case MacDownloadProgress::Stage::verifying:
            return "正在校验…";
        case MacDownloadProgress::Stage::ready:
            return "下载完成";
    }
    return "";
}

int updatePercent(std::int64_t received, std::int64_t total) {
    // Converting before multiplying keeps a large count from overflowing the integer type. For
    // example, 42 of 100 gives 42, 0 of 0 gives NaN and 5 of 0 gives infinity; the next line turns
    // the last two into 100.
    const double quotient = static_cast<double>(received) * 100.0 / static_cast<double>(total);
    if (std::isnan(quotient) || quotient >= 100) return 100;
    if (quotient <= 0) return 0;
    return static_cast<int>(quotient);
}

std::optional<std::string> updateSpeedText(double bytesPerSecond) {
    // Written as a negated comparison so that NaN, which fails every ordering test, is rejected
    // along with zero and negative speeds.
    if (!(bytesPerSecond > 0)) return std::nullopt;
    // The largest double below 2^63 converts safely; infinity and larger speeds stop there.
    constexpr double largest = 9'223'372'036'854'774'784.0;
    // The fraction is dropped: 1536.7 becomes 1536, and a speed of 0.5 still produces a text, for
    // 0 bytes.
    const auto whole = static_cast<std::int64_t>(std::min(bytesPerSecond, largest));
    return TrafficFormat::bytes(std::to_string(whole)) + "/s";
}

UpdateDialogContent UpdateDialogContent::of(const MacUpdateModel& model) {
    UpdateDialogContent content;
    if (model.release()) content.version = "版本 " + model.release()->version;
    if (const auto& progress = model.progress()) {
        content.stage = std::string(updateStageText(progress->stage));
        content.progressValue = static_cast<double>(progress->received);
        content.progressTotal = static_cast<double>(progress->total);
        content.amounts = std::to_string(updatePercent(progress->received, progress->total)) + "% · " +
                          TrafficFormat::bytes(std::to_string(progress->received)) + " / " +
                          TrafficFormat::bytes(std::to_string(progress->total));
        content.speed = updateSpeedText(progress->speed);
    }
    if (!model.status().empty()) content.status = model.status();
    // Busy is tested first, so an archive that is already verified still gets the cancel row while
    // work goes on. In the other two cases `cancelEnabled` keeps its default of true.
    if (model.busy()) {
        content.buttons = Buttons::cancel;
        content.cancelEnabled = model.canCancel();
    } else if (!model.verified()) {
        content.buttons = Buttons::offer;
    } else {
        content.buttons = Buttons::downloaded;
    }
    content.dismissable = !model.busy();
    return content;
}

UpdateSettingsRowContent UpdateSettingsRowContent::of(const MacUpdateModel& model) {
    UpdateSettingsRowContent row;
    row.button = model.busy() ? "正在检测…" : "检测更新";
    row.buttonEnabled = !model.busy();
    // A status takes the place of the version text, so the two never appear together.
    row.footnote = model.status().empty() ? "当前版本 " + std::string(MacBuild::version) : model.status();
    return row;
}

void updateDialogDismissed(MacUpdateModel& model, const std::function<void()>& quit) {
    if (!model.restartPending()) return;
    // Cleared before the call because quitting may close the dialog and come back here. The flag
    // is used up even when `quit` is empty.
    model.clearRestartPending();
    if (quit) quit();
}

std::string fileURI(const std::filesystem::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // The bytes must be unsigned: a negative `char` would make `c >> 4` a negative index into
    // `hex`. A space (0x20) becomes %20, and the three UTF-8 bytes of 版 become %E7%89%88.
    for (const unsigned char c : file.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    return uri;
}

FileReveal desktopFileReveal() {
    FileReveal reveal;
    reveal.showItems = [](const std::string& uri) {
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        // The method takes a list of URIs and a startup id; the id is sent empty.
        call << QStringList{QString::fromStdString(uri)} << QString();
        // Blocks the calling thread for up to five seconds. An error reply or a timeout is not a
        // `ReplyMessage`, so it yields false and lets the caller fall back.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    reveal.open = [](const std::string& program, const std::vector<std::string>& arguments) {
        QStringList list;
        for (const auto& argument : arguments)
            list << QString::fromStdString(argument);
        // True means only that the program was started, not that it managed to open anything.
        return QProcess::startDetached(QString::fromStdString(program), list);
    };
    return reveal;
}

void revealInFileManager(const std::filesystem::path& file, const FileReveal& reveal) {
    // Either function may be empty and is then skipped. The result of `open` is dropped, so a
    // failure of both ways goes unreported.
    if (reveal.showItems && reveal.showItems(fileURI(file))) return;
    if (reveal.open) reveal.open("xdg-open", {file.parent_path().string()});
}

}  // namespace tovek
