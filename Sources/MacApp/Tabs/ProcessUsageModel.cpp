/*
 * Shows per-process traffic one page at a time for a chosen period, rereading it from the store
 * while the page is on screen and its tab is visible. Period and paging calls start a detached
 * load at once, beside the repeating refresh task. Both go through the same load, where the newest
 * one claims loadID_ and older ones drop their results. Each accepted result or failure calls the
 * changed callback, which the view model turns into its Qt signal.
 */
#include "MacApp/Tabs/ProcessUsageModel.hpp"

#include <chrono>
#include <cmath>

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include "GuardDomain/Format/TrafficFormat.hpp"
#include "GuardDomain/Usage/ProcessTrafficCharge.hpp"
#include "MacApp/Tabs/TabText.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

// ---- Periods and rows ----

ProcessUsageModel::Range ProcessUsageModel::range(int period, Date now) {
    // Adding the offset before rounding down puts the day boundary at midnight in UTC+8. At 20:00
    // UTC, 72,000 s into the day, local is 100,800; that rounds down to 86,400, and taking 28,800
    // off leaves 57,600, which is 16:00 UTC.
    constexpr double day = 86'400;
    // The start of the current day in UTC+8, as Unix seconds.
    const double local = now.unixSeconds() + beijingOffset;
    const double today = std::floor(local / day) * day - beijingOffset;
    // Today is one of the counted days, so seven days start 6 days back and thirty start 29 back.
    static constexpr int startDays[] = {0, -1, -6, -29};
    const int index = period < 0 || period > 3 ? 0 : period;
    const Date start = Date::fromUnixSeconds(today + startDays[index] * day);
    // Yesterday ends where today starts; the other periods run up to now.
    const Date end = index == 1 ? Date::fromUnixSeconds(today) : now;
    return {start, end};
}

const std::vector<std::string>& ProcessUsageModel::periodTitles() {
    static const std::vector<std::string> titles{"今日", "昨日", "近7天", "近30天"};
    return titles;
}

std::string ProcessUsageModel::amounts(const ProcessUsageRow& row) {
    // The amounts shown are those the charging rule returns for the row, not the raw counters.
    const auto billed = ProcessTrafficCharge::directions(row.upload, row.download);
    return "上传 " + TrafficFormat::decimalBytes(billed.upload) + " · 下载 " +
           TrafficFormat::decimalBytes(billed.download);
}

std::vector<ProcessUsageModel::Row> ProcessUsageModel::shownRows() const {
    std::vector<Row> shown;
    for (const auto& row : rows_) {
        // Rows beyond pageSize stay in rows_ but are not shown.
        if (static_cast<std::int64_t>(shown.size()) == pageSize) break;
        shown.push_back({row.owner, row.name, amounts(row)});
    }
    return shown;
}

// ---- The page's state ----

std::shared_ptr<ProcessUsageModel> ProcessUsageModel::make(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                                                           std::shared_ptr<rt::TimeSource> time,
                                                           std::function<void()> changed) {
    // The model has to be owned by a shared_ptr: its tasks start from weak_from_this(), which is
    // empty otherwise, and load would then return at once.
    return std::make_shared<ProcessUsageModel>(std::move(store), std::move(main), std::move(time), std::move(changed));
}

ProcessUsageModel::ProcessUsageModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                                     std::shared_ptr<rt::TimeSource> time, std::function<void()> changed)
    : store_(std::move(store)), main_(std::move(main)), time_(std::move(time)), changed_(std::move(changed)) {}

ProcessUsageModel::~ProcessUsageModel() { refresh_.cancel(); }

Date ProcessUsageModel::now() const { return time_ ? Date::fromTimePoint(time_->wallNow()) : Date::now(); }

rt::Awaitable<void> ProcessUsageModel::load() { return load(weak_from_this()); }

// Holds the page only between its waits, so a page that goes away during a read is not kept alive by it.
rt::Awaitable<void> ProcessUsageModel::load(std::weak_ptr<ProcessUsageModel> weak) {
    auto self = weak.lock();
    if (!self || !self->tabVisible_ || !self->store_->savesPreferences()) co_return;
    const Uuid id = Uuid::random();
    // Claiming the ID before the wait makes this the newest load. If the period changes during a
    // slow read, the next load takes a new ID and the late rows of the old period are dropped
    // below.
    self->loadID_ = id;
    const Range span = range(self->period_, self->now());
    const std::int64_t offset = self->offset_;
    auto store = self->store_;
    // Everything the read needs has been copied to locals by now, so the page can be destroyed
    // during the wait.
    self.reset();
    std::vector<ProcessUsageRow> result;
    bool failed = false;
    try {
        result = co_await store->processUsageRows(span.from, span.to, offset);
    } catch (const rt::CancellationError&) {
        // A cancelled read leaves the rows and any earlier failure as they were.
        co_return;
    } catch (...) {
        failed = true;
    }
    self = weak.lock();
    if (!self || self->loadID_ != id) co_return;
    if (failed) {
        // The rows of the last good read stay in place beside the failure.
        self->failure_ = std::string(readFailure);
    } else {
        // A read can finish normally although its task was cancelled meanwhile; its rows are
        // dropped too.
        if (rt::isCancelled()) co_return;
        self->rows_ = std::move(result);
        self->failure_.reset();
    }
    if (self->changed_) self->changed_();
}

// This task is not tied to refresh_, so restartRefresh does not cancel it; only the ID check in
// load can outdate its result.
void ProcessUsageModel::startLoad() {
    rt::detach(main_, [weak = weak_from_this()]() -> rt::Awaitable<void> { co_await load(weak); });
}

void ProcessUsageModel::restartRefresh() {
    refresh_.cancel();
    refresh_ = {};
    // The old task is already cancelled here, so hiding the page or its tab ends the refresh.
    if (!onScreen_ || !tabVisible_) return;
    refresh_ = rt::spawn(main_, [weak = weak_from_this()]() -> rt::Awaitable<void> {
        while (!rt::isCancelled() && !weak.expired()) {
            co_await load(weak);
            // The three seconds count from the end of a load, so loads of this loop never overlap.
            co_await rt::sleepFor(std::chrono::seconds(3), rt::ClockKind::continuous);
        }
    });
}

void ProcessUsageModel::shown() {
    onScreen_ = true;
    restartRefresh();
}

void ProcessUsageModel::removed() {
    onScreen_ = false;
    // A fresh ID that no load holds makes reads still waiting drop their results, detached ones
    // included.
    loadID_ = Uuid::random();
    restartRefresh();
}

void ProcessUsageModel::setTabVisible(bool visible) {
    if (visible == tabVisible_) return;
    tabVisible_ = visible;
    restartRefresh();
    if (changed_) changed_();
}

void ProcessUsageModel::setPeriod(int period) {
    if (period < 0 || period > 3 || period == period_) return;
    period_ = period;
    offset_ = 0;
    // Clearing before the signal keeps the old period's rows from showing under the new title
    // while the read runs.
    rows_.clear();
    if (changed_) changed_();
    startLoad();
}

void ProcessUsageModel::previous() {
    // Stops at the first page. The current rows stay until the new page arrives, unlike after a
    // change of period.
    offset_ = std::max<std::int64_t>(offset_ - pageSize, 0);
    if (changed_) changed_();
    startLoad();
}

void ProcessUsageModel::next() {
    offset_ += pageSize;
    if (changed_) changed_();
    startLoad();
}

// ---- ProcessUsageViewModel ----

ProcessUsageViewModel::ProcessUsageViewModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                                             std::shared_ptr<rt::TimeSource> time, QObject* parent)
    : QObject(parent), store_(store) {
    model_ = ProcessUsageModel::make(store, std::move(main), std::move(time), [this] { Q_EMIT changed(); });
    observer_ = store->addObserver([this](StoreField field) {
        if (field == StoreField::processUsageError) Q_EMIT changed();
    });
}

ProcessUsageViewModel::~ProcessUsageViewModel() {
    // Comes first so that a read still waiting cannot call back into this object. The observer
    // captures this as well, so it has to be removed before the object goes.
    model_->removed();
    if (auto store = store_.lock()) store->removeObserver(observer_);
}

QStringList ProcessUsageViewModel::periods() const {
    QStringList titles;
    for (const auto& title : ProcessUsageModel::periodTitles())
        titles.append(qText(title));
    return titles;
}

QVariantList ProcessUsageViewModel::rows() const {
    QVariantList rows;
    for (const auto& row : model_->shownRows())
        rows.append(
            QVariantMap{{"owner", qText(row.owner)}, {"name", qText(row.name)}, {"amounts", qText(row.amounts)}});
    return rows;
}

// No failure reads as an empty string in QML.
QString ProcessUsageViewModel::failure() const { return qText(model_->failure().value_or(std::string())); }

QString ProcessUsageViewModel::storeError() const {
    auto store = store_.lock();
    return store && store->processUsageError() ? qText(*store->processUsageError()) : QString();
}

}  // namespace tovek
