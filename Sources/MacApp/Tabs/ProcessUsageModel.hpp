#pragma once

// The per-process usage page ("进程用量"): the period, the page of rows, the 3-second refresh while the usage tab
// is the visible one, and what qml/ProcessUsageScreen.qml draws of them. ProcessUsageModel is plain C++ on the
// main executor (the tables drive it on a manual clock); ProcessUsageViewModel is its face for QML.
//
//     auto model = ProcessUsageModel::make(store, main, time, [] { ...redraw... });
//     model->shown();                    // pushed: loads, then again every 3 s while the tab is visible
//     model->setTabVisible(false);       // another tab: the refresh stops; true again reloads at once
//     model->removed();                  // popped: a load still in flight is ignored
//
// Days are counted at the fixed offset of UTC+8 (28,800 s) whatever TZ says; the refresh sleeps on the
// continuous clock (CLOCK_BOOTTIME), so a sleep that spans a suspend ends 3 s after it began. Loads may overlap;
// only the latest started (by its load id) changes the rows or the failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>

#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class ProcessUsageModel final : public std::enable_shared_from_this<ProcessUsageModel> {
public:
    static constexpr std::int64_t pageSize = 128;
    static constexpr std::int64_t beijingOffset = 28'800;
    static constexpr std::string_view readFailure = "本地统计暂不可用，VPN连接不受影响。";
    static constexpr std::string_view emptyText = "该周期暂无记录。连接后产生代理流量即可查看。";
    static constexpr std::string_view explanation =
        "本机代理进程的计费流量估算，按北京时间统计。账户计费流量以服务端为准。";

    struct Range {
        Date from;
        Date to;
        friend bool operator==(const Range&, const Range&) = default;
    };
    // The period's range at `now`: 0 today, 1 yesterday, 2 the last 7 days, 3 the last 30 days (days in UTC+8).
    static Range range(int period, Date now);
    // The segment labels in period order.
    static const std::vector<std::string>& periodTitles();

    struct Row {
        std::string owner;
        std::string name;
        std::string amounts;  // "上传 <billed upload> · 下载 <billed download>"
    };
    // A row's line of billed estimates.
    static std::string amounts(const ProcessUsageRow& row);

    static std::shared_ptr<ProcessUsageModel> make(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                                                   std::shared_ptr<rt::TimeSource> time, std::function<void()> changed);
    ProcessUsageModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main, std::shared_ptr<rt::TimeSource> time,
                      std::function<void()> changed);
    ~ProcessUsageModel();
    ProcessUsageModel(const ProcessUsageModel&) = delete;
    ProcessUsageModel& operator=(const ProcessUsageModel&) = delete;

    bool tabVisible() const noexcept { return tabVisible_; }
    int period() const noexcept { return period_; }
    std::int64_t offset() const noexcept { return offset_; }
    const std::vector<ProcessUsageRow>& rows() const noexcept { return rows_; }
    const std::optional<std::string>& failure() const noexcept { return failure_; }
    // The rows on screen: the first 128 of the page.
    std::vector<Row> shownRows() const;
    bool hasPrevious() const noexcept { return offset_ >= 1; }
    bool hasNext() const noexcept { return static_cast<std::int64_t>(rows_.size()) > pageSize; }

    // The page entered the tree: starts the refresh for the current visibility.
    void shown();
    // The page left it: the refresh ends and a load in flight is ignored.
    void removed();
    // The home screen's guardTabVisible: restarts the refresh (stopped while false).
    void setTabVisible(bool visible);
    // A new period: first page, no rows until the load ends.
    void setPeriod(int period);
    void previous();
    void next();

    // One load (the rules of the page): nothing while the tab is hidden or the store saves nothing.
    rt::Awaitable<void> load();

private:
    static rt::Awaitable<void> load(std::weak_ptr<ProcessUsageModel> weak);
    void restartRefresh();
    void startLoad();
    Date now() const;

    std::shared_ptr<GuardStore> store_;
    rt::any_io_executor main_;
    std::shared_ptr<rt::TimeSource> time_;
    std::function<void()> changed_;
    bool tabVisible_ = true;
    bool onScreen_ = false;
    int period_ = 0;
    std::int64_t offset_ = 0;
    std::vector<ProcessUsageRow> rows_;
    Uuid loadID_ = Uuid::random();
    std::optional<std::string> failure_;
    rt::Task<void> refresh_;
};

class ProcessUsageViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool tabVisible READ tabVisible WRITE setTabVisible NOTIFY changed)
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY changed)
    Q_PROPERTY(QStringList periods READ periods CONSTANT)
    // Each row: owner, name, amounts.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool hasPrevious READ hasPrevious NOTIFY changed)
    Q_PROPERTY(bool hasNext READ hasNext NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(QString storeError READ storeError NOTIFY changed)

public:
    ProcessUsageViewModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                          std::shared_ptr<rt::TimeSource> time = nullptr, QObject* parent = nullptr);
    ~ProcessUsageViewModel() override;

    const std::shared_ptr<ProcessUsageModel>& model() const { return model_; }

    bool tabVisible() const { return model_->tabVisible(); }
    void setTabVisible(bool visible) { model_->setTabVisible(visible); }
    int period() const { return model_->period(); }
    void setPeriod(int period) { model_->setPeriod(period); }
    QStringList periods() const;
    QVariantList rows() const;
    bool hasPrevious() const { return model_->hasPrevious(); }
    bool hasNext() const { return model_->hasNext(); }
    QString failure() const;
    QString storeError() const;

    Q_INVOKABLE void shown() { model_->shown(); }
    Q_INVOKABLE void removed() { model_->removed(); }
    Q_INVOKABLE void previous() { model_->previous(); }
    Q_INVOKABLE void next() { model_->next(); }

Q_SIGNALS:
    void changed();

private:
    std::weak_ptr<GuardStore> store_;
    std::shared_ptr<ProcessUsageModel> model_;
    std::uint64_t observer_ = 0;
};

}  // namespace tovek
