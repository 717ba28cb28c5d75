#pragma once

// What the update dialog and the settings row show for the update model's state, worked out here so that the QML
// only binds (qml/UpdateDialog.qml, qml/UpdateSettingsRow.qml), and the two things the views do besides calling
// the model: the dismissal that quits after a committed update, and showing a download in the file manager.
//
//     UpdateDialogContent content = UpdateDialogContent::of(*updates);
//     if (content.buttons == UpdateDialogContent::Buttons::cancel) { ... content.cancelEnabled ... }
//     updateDialogDismissed(*updates, [] { delegate.requestQuit(); });
//
// Numbers: the percentage and the speed are worked out in double and clamped before they become integers, so no
// report (a total of 0, NaN, infinity, a negative count) reaches an undefined conversion.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MacApp/Update/MacUpdateModel.hpp"

namespace tovek {

struct UpdateDialogContent {
    // The button row, chosen in this order: busy, nothing verified, a verified archive not installed in place.
    enum class Buttons { cancel, offer, downloaded };

    std::string title = "托维有新版本";
    std::optional<std::string> version;  // "版本 " + the release's version
    // The progress lines, present with a report.
    std::optional<std::string> stage;
    double progressValue = 0;
    double progressTotal = 0;
    std::optional<std::string> amounts;  // "42% · 1.5 MiB / 3 MiB"
    std::optional<std::string> speed;    // "512 字节/s", only for a speed above 0
    std::optional<std::string> status;
    Buttons buttons = Buttons::offer;
    // "取消更新" is disabled once the core has accepted the prepared update.
    bool cancelEnabled = true;
    // While busy the user cannot close the dialog (Escape, a click outside).
    bool dismissable = true;

    static UpdateDialogContent of(const MacUpdateModel& model);

    static constexpr std::string_view cancelTitle = "取消更新";
    static constexpr std::string_view laterTitle = "稍后再说";
    static constexpr std::string_view updateTitle = "立即更新";
    static constexpr std::string_view revealTitle = "打开下载位置";
    static constexpr std::string_view doneTitle = "完成";
};

struct UpdateSettingsRowContent {
    std::string title = "软件更新";
    std::string button;  // "正在检测…" while busy (downloads and installations too), else "检测更新"
    bool buttonEnabled = true;
    std::string footnote;  // the status, else "当前版本 " + the running version

    static UpdateSettingsRowContent of(const MacUpdateModel& model);
};

// The stage's text.
std::string_view updateStageText(MacDownloadProgress::Stage stage);
// min(received × 100 ÷ total, 100) truncated toward zero; a quotient that is not a number counts as above 100
// (a total of 0 shows 100), a negative one as 0.
int updatePercent(std::int64_t received, std::int64_t total);
// The speed truncated to whole bytes per second, as TrafficFormat writes a count; none unless above 0.
std::optional<std::string> updateSpeedText(double bytesPerSecond);

// The dialog's dismissal, for any reason: after a committed update it clears the flag first (so the request is
// made once) and asks the application to quit; otherwise nothing.
void updateDialogDismissed(MacUpdateModel& model, const std::function<void()>& quit);

// Shows `file` selected in the file manager: org.freedesktop.FileManager1.ShowItems with its file URI on the
// session bus, else xdg-open on its folder (an argument list, no shell). `showItems` and `open` are the two
// ways, replaceable in tests; showItems returns false when no file manager answered.
struct FileReveal {
    std::function<bool(const std::string& uri)> showItems;
    std::function<bool(const std::string& program, const std::vector<std::string>& arguments)> open;
};
FileReveal desktopFileReveal();
void revealInFileManager(const std::filesystem::path& file, const FileReveal& reveal = desktopFileReveal());

// The file URI of an absolute path, its bytes percent-encoded outside the unreserved set and "/".
std::string fileURI(const std::filesystem::path& file);

}  // namespace tovek
