/*
 * Works out what the routes page shows from the store and the page's own filter, and passes the
 * page's controls back to the store as operations. The content getters keep no derived state: each
 * builds fresh content, so a changed signal is enough for QML to read current values. Filter edits
 * stay in the view model and emit changed themselves, while edits to the store count on the
 * observer to emit it. The store is held weakly; once it is gone, the getters give defaults and no
 * store operation starts.
 */
#include "MacApp/Tabs/RoutesModel.hpp"

#include <cmath>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QVariantMap>

#include "GuardDomain/Catalog/NodeDisplayOrder.hpp"
#include "MacApp/Tabs/TabText.hpp"

namespace tovek {

// ---- RoutesContent ----

bool RoutesContent::contains(std::string_view text, std::string_view search) {
    if (search.empty()) return true;
    return qText(text).toCaseFolded().contains(qText(search).toCaseFolded());
}

std::vector<NodeEndpoint> RoutesContent::filtered(const GuardStore& store, const RoutesFilter& filter) {
    std::vector<NodeEndpoint> visible;
    for (const auto& line : store.endpoints()) {
        if (line.isNotice()) continue;
        // Either match is enough, so searching for a group's title keeps its lines even when their
        // own names do not contain the text.
        if (!contains(line.name, filter.search) && !contains(line.groupTitle(), filter.search)) continue;
        if (filter.onlyFavorites && !store.favorites().count(line.id)) continue;
        visible.push_back(line);
    }
    return visible;
}

// A stored latency sets the colour only while the line is not being probed. During a probe the old
// number is passed over, and the line is red if it is still among the failed probes, otherwise
// secondary.
LatencyTone RoutesContent::tone(const GuardStore& store, const NodeEndpoint& line) {
    auto latency = store.latencies().find(line.id);
    if (latency != store.latencies().end() && !store.probing().count(line.id)) {
        // The limits apply to the rounded number: 500.4 becomes 500 and stays green, 500.5 becomes
        // 501 and turns amber.
        const double rounded = std::round(latency->second);  // half away from zero, as the text
        if (rounded <= 500) return LatencyTone::green;
        if (rounded <= 1000) return LatencyTone::amber;
        return LatencyTone::red;
    }
    return store.failedProbes().count(line.id) ? LatencyTone::red : LatencyTone::secondary;
}

std::string RoutesContent::protocol(const NodeEndpoint& line) {
    // Only Hysteria 2 is tested for, so a further transport would read as VLESS until it gets a
    // case here.
    return line.transport == NodeTransport::hysteria2 ? "Hysteria 2 · UDP" : "VLESS · TCP";
}

RoutesContent RoutesContent::of(const GuardStore& store, const RoutesFilter& filter) {
    RoutesContent content;
    content.visible = filtered(store, filter);
    content.empty = content.visible.empty();
    content.favoritesOn = filter.onlyFavorites;
    content.favoritesLabel = filter.onlyFavorites ? "显示全部线路" : "只看收藏";
    content.measuringAll = store.measuringAll();
    // One running probe is enough to disable measure-all, whereas a row's own button waits only
    // for its own probe or a full run.
    content.measureAllEnabled = !store.measuringAll() && store.probing().empty();
    content.updateEnabled = !store.busy();
    if (store.lastSync()) content.lastSync = "上次同步 " + shortLocalTime(*store.lastSync());

    const auto selected = store.selected();
    for (auto& group : NodeDisplayOrder::groups(content.visible)) {
        RouteSection section;
        section.id = group.id;
        section.title = group.title;
        section.collapsible = group.collapsible;
        // A group that cannot be folded stays open even if its id is in collapsedGroups.
        section.expanded = !group.collapsible || !filter.collapsedGroups.count(group.id);
        section.count = std::to_string(group.nodes.size()) + " 条";
        // back() is undefined on an empty vector, so this relies on each group holding at least
        // one line.
        const std::string lastID = group.nodes.back().id;
        for (auto& line : group.nodes) {
            RouteRow row;
            row.selected = selected && selected->id == line.id;
            row.favorite = store.favorites().count(line.id) > 0;
            row.probing = store.probing().count(line.id) > 0;
            row.protocol = protocol(line);
            row.latency = store.latencyText(line);
            row.tone = tone(store, line);
            row.measureEnabled = !store.measuringAll() && !row.probing;
            row.measureLabel = "测量 " + line.name + " 延迟";
            row.favoriteLabel = (row.favorite ? "取消收藏 " : "收藏 ") + line.name;
            row.divider = group.collapsible && line.id != lastID;
            // The move comes last because the labels, the tone and the divider above still read
            // the line.
            row.line = std::move(line);
            section.rows.push_back(std::move(row));
        }
        content.sections.push_back(std::move(section));
    }
    return content;
}

QString toneName(LatencyTone tone) {
    switch (tone) {
        case LatencyTone::green:
            return QStringLiteral("green");
        case LatencyTone::amber:
            return QStringLiteral("amber");
        case LatencyTone::red:
            return QStringLiteral("red");
        // Leaves the switch for the shared return below, which also catches a value outside the
        // enum. Without a default, compilers can warn about a tone that has no case.
        case LatencyTone::secondary:
            break;
    }
    return QStringLiteral("secondary");
}

// ---- RoutesViewModel ----

RoutesViewModel::RoutesViewModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : QObject(parent), store_(store), main_(std::move(main)) {
    // The callback captures this, so it must be removed before the object dies. The store is used
    // unchecked here and must not be null.
    observer_ = store->addObserver([this](StoreField field) {
        // These are the fields the page's properties depend on; a property that reads another
        // field needs its case here, or QML keeps showing the old value.
        switch (field) {
            case StoreField::endpoints:
            case StoreField::selection:
            case StoreField::favorites:
            case StoreField::busy:
            case StoreField::lastSync:
            case StoreField::refreshInterval:
            case StoreField::probing:
            case StoreField::latencies:
            case StoreField::failedProbes:
            case StoreField::measuringAll:
                Q_EMIT changed();
                break;
            default:
                break;
        }
    });
}

RoutesViewModel::~RoutesViewModel() {
    if (auto store = store_.lock()) store->removeObserver(observer_);
}

// Without a store the defaults apply: no sections, empty true, and the measure-all and update
// buttons enabled.
RoutesContent RoutesViewModel::content() const {
    auto store = store_.lock();
    return store ? RoutesContent::of(*store, filter_) : RoutesContent{};
}

QString RoutesViewModel::search() const { return qText(filter_.search); }

void RoutesViewModel::setSearch(const QString& search) {
    const std::string text = search.toStdString();
    // Setting the same text again emits nothing, which keeps a two-way QML binding from looping.
    if (text == filter_.search) return;
    filter_.search = text;
    Q_EMIT changed();
}

void RoutesViewModel::setOnlyFavorites(bool on) {
    if (on == filter_.onlyFavorites) return;
    filter_.onlyFavorites = on;
    Q_EMIT changed();
}

QVariantList RoutesViewModel::sections() const {
    QVariantList sections;
    // The loop binds to a member of the temporary content, which keeps the whole object alive
    // until the loop ends.
    for (const auto& section : content().sections) {
        QVariantList rows;
        for (const auto& row : section.rows) {
            rows.append(QVariantMap{{"id", qText(row.line.id)},
                                    {"name", qText(row.line.name)},
                                    {"selected", row.selected},
                                    {"favorite", row.favorite},
                                    {"probing", row.probing},
                                    {"protocol", qText(row.protocol)},
                                    {"latency", qText(row.latency)},
                                    {"tone", toneName(row.tone)},
                                    {"measureEnabled", row.measureEnabled},
                                    {"measureLabel", qText(row.measureLabel)},
                                    {"favoriteLabel", qText(row.favoriteLabel)},
                                    {"divider", row.divider}});
        }
        sections.append(QVariantMap{{"id", qText(section.id)},
                                    {"title", qText(section.title)},
                                    {"collapsible", section.collapsible},
                                    {"expanded", section.expanded},
                                    {"count", qText(section.count)},
                                    {"rows", rows}});
    }
    return sections;
}

QString RoutesViewModel::favoritesLabel() const { return qText(content().favoritesLabel); }

// QML gets an empty string when there has been no sync yet.
QString RoutesViewModel::lastSync() const { return qText(content().lastSync.value_or(std::string())); }

int RoutesViewModel::refreshInterval() const {
    auto store = store_.lock();
    return rawValue(store ? store->refreshInterval() : SubscriptionRefreshInterval::hourly);
}

QVariantList RoutesViewModel::intervals() const {
    QVariantList items;
    for (auto interval : allSubscriptionRefreshIntervals)
        items.append(QVariantMap{{"minutes", rawValue(interval)}, {"title", qText(title(interval))}});
    return items;
}

// Searches all the store's lines, not just the visible ones, and returns a copy, so an operation
// can keep it while the store's list changes.
std::optional<NodeEndpoint> RoutesViewModel::line(const QString& id) const {
    auto store = store_.lock();
    if (!store) return std::nullopt;
    const std::string wanted = id.toStdString();
    for (const auto& line : store->endpoints())
        if (line.id == wanted) return line;
    return std::nullopt;
}

void RoutesViewModel::choose(const QString& id) {
    auto chosen = line(id);
    // Emitted before the check, so an unknown id still switches the tab. The line is looked up
    // first, so slots run by the signal cannot alter the choice.
    Q_EMIT tabRequested(0);
    if (!chosen) return;
    // The lambda owns its copy of the line, and runOnStore holds the lambda until the operation
    // ends.
    run([chosen = *chosen](std::shared_ptr<GuardStore> store) { return store->chooseAndConnect(chosen); });
}

void RoutesViewModel::measure(const QString& id) {
    if (auto chosen = line(id))
        run([chosen = *chosen](std::shared_ptr<GuardStore> store) { return store->measure(chosen); });
}

void RoutesViewModel::favorite(const QString& id) {
    auto chosen = line(id);
    auto store = store_.lock();
    if (chosen && store) store->favorite(*chosen);
}

void RoutesViewModel::measureAll() {
    // The list is fixed at the click, so later filter edits do not change what is measured. Lines
    // in folded groups are included, since folding only clears expanded.
    auto visible = content().visible;
    run([visible = std::move(visible)](std::shared_ptr<GuardStore> store) { return store->measureAll(visible); });
}

void RoutesViewModel::update() {
    // The store comes in as a parameter, so the coroutine frame holds it across the co_await.
    run([](std::shared_ptr<GuardStore> store) -> rt::Awaitable<void> {
        if (co_await store->sync(false)) store->showNotice(std::string(RoutesContent::updatedText), 5);
    });
}

void RoutesViewModel::refresh() {
    run([](std::shared_ptr<GuardStore> store) -> rt::Awaitable<void> { co_await store->sync(false); });
}

void RoutesViewModel::setRefreshInterval(int minutes) {
    auto store = store_.lock();
    auto interval = subscriptionRefreshInterval(minutes);
    // Minutes that match no interval leave the setting as it was.
    if (store && interval) store->setRefreshInterval(*interval);
}

void RoutesViewModel::toggleGroup(const QString& id) {
    const std::string group = id.toStdString();
    // erase returns 1 for a folded group, which unfolds it, and 0 for an open one, whose id is
    // then inserted.
    if (!filter_.collapsedGroups.erase(group)) filter_.collapsedGroups.insert(group);
    Q_EMIT changed();
}

}  // namespace tovek
