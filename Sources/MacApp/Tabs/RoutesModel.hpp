#pragma once

// The routes tab: what its page shows for the store's published lines, probes and favourites and for the page's
// own filter and folded groups, worked out here so that qml/RoutesScreen.qml only draws. RoutesContent is plain
// C++ over the store (the tables test it without a display); RoutesViewModel is its face for QML, holding the
// page-local state for as long as the page lives (the home screen keeps the tab pages alive, so a search, the
// favourites filter and folded groups survive a tab switch and no launch).
//
//     RoutesViewModel routes(store, main);
//     // QML: routes.search = "香港"; routes.sections (each {id, title, collapsible, expanded, count, rows});
//     routes.choose(id)
//
// Search is a containment test on the case folding of both texts (QString::toCaseFolded, Unicode's simple folding:
// "ς" and "Σ" find each other, "ß" does not find "ss"), the search text used as typed; it is not tailored to a
// locale (a Turkish dotless i folds as everywhere else).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Tabs/StoreTask.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The colour of a latency text; the page maps it to the design tokens (green, the amber of the latency scale,
// red, the secondary text colour).
enum class LatencyTone { green, amber, red, secondary };

// The page's own state.
struct RoutesFilter {
    std::string search;
    bool onlyFavorites = false;
    std::set<std::string> collapsedGroups;
};

struct RouteRow {
    NodeEndpoint line;
    bool selected = false;
    bool favorite = false;
    bool probing = false;
    std::string protocol;  // "Hysteria 2 · UDP" or "VLESS · TCP"
    std::string latency;   // the store's latencyText
    LatencyTone tone = LatencyTone::secondary;
    bool measureEnabled = true;
    std::string measureLabel;   // "测量 <name> 延迟"
    std::string favoriteLabel;  // "收藏 <name>" or "取消收藏 <name>"
    bool divider = false;       // a divider follows (collapsible groups, all rows but the last)
};

struct RouteSection {
    std::string id;
    std::string title;
    bool collapsible = true;
    bool expanded = true;
    std::string count;  // "<n> 条"
    std::vector<RouteRow> rows;
};

struct RoutesContent {
    // The visible lines in catalogue order: no notice entries, the search and the favourites filter applied. The
    // empty state, the groups and measure-all all take this list.
    std::vector<NodeEndpoint> visible;
    std::vector<RouteSection> sections;
    bool empty = true;
    bool favoritesOn = false;
    std::string favoritesLabel;  // accessibility: "显示全部线路" when on, "只看收藏" when off
    bool measureAllEnabled = true;
    bool measuringAll = false;  // the measure-all icon pulses
    bool updateEnabled = true;
    // "上次同步 " and the short local time of the last sync, when there was one.
    std::optional<std::string> lastSync;

    static RoutesContent of(const GuardStore& store, const RoutesFilter& filter);

    static std::vector<NodeEndpoint> filtered(const GuardStore& store, const RoutesFilter& filter);
    // Case-insensitive containment on the case folding; an empty search is contained in everything.
    static bool contains(std::string_view text, std::string_view search);
    static LatencyTone tone(const GuardStore& store, const NodeEndpoint& line);
    static std::string protocol(const NodeEndpoint& line);

    static constexpr std::string_view updatedText = "订阅线路已更新";
};

class RoutesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(bool onlyFavorites READ onlyFavorites WRITE setOnlyFavorites NOTIFY changed)
    // Each section: id, title, collapsible, expanded, count, rows; each row: id, name, selected, favorite,
    // probing, protocol, latency, tone ("green", "amber", "red", "secondary"), measureEnabled, measureLabel,
    // favoriteLabel, divider.
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QString favoritesLabel READ favoritesLabel NOTIFY changed)
    Q_PROPERTY(bool measureAllEnabled READ measureAllEnabled NOTIFY changed)
    Q_PROPERTY(bool measuringAll READ measuringAll NOTIFY changed)
    Q_PROPERTY(bool updateEnabled READ updateEnabled NOTIFY changed)
    Q_PROPERTY(QString lastSync READ lastSync NOTIFY changed)
    // Minutes of the automatic refresh: 60, 360 or 1440; the picker's items are `intervals` ({minutes, title}).
    Q_PROPERTY(int refreshInterval READ refreshInterval NOTIFY changed)
    Q_PROPERTY(QVariantList intervals READ intervals CONSTANT)

public:
    RoutesViewModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent = nullptr);
    ~RoutesViewModel() override;

    QString search() const;
    void setSearch(const QString& search);
    bool onlyFavorites() const { return filter_.onlyFavorites; }
    void setOnlyFavorites(bool on);
    QVariantList sections() const;
    bool empty() const { return content().empty; }
    QString favoritesLabel() const;
    bool measureAllEnabled() const { return content().measureAllEnabled; }
    bool measuringAll() const { return content().measuringAll; }
    bool updateEnabled() const { return content().updateEnabled; }
    QString lastSync() const;
    int refreshInterval() const;
    QVariantList intervals() const;

    const RoutesFilter& filter() const { return filter_; }
    RoutesContent content() const;

    // A click on a line: the connection tab at once (tabRequested(0)), then the store's choice of the line.
    Q_INVOKABLE void choose(const QString& id);
    Q_INVOKABLE void measure(const QString& id);
    Q_INVOKABLE void favorite(const QString& id);
    Q_INVOKABLE void measureAll();
    // The update button: a manual sync, "订阅线路已更新" for 5 seconds when it refreshed the lines.
    Q_INVOKABLE void update();
    // Ctrl+R and F5: the same sync, showing nothing of its own.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void setRefreshInterval(int minutes);
    Q_INVOKABLE void toggleGroup(const QString& id);

Q_SIGNALS:
    void changed();
    void tabRequested(int index);

private:
    std::optional<NodeEndpoint> line(const QString& id) const;
    void run(StoreOperation operation) { runOnStore(store_, main_, std::move(operation)); }

    std::weak_ptr<GuardStore> store_;
    rt::any_io_executor main_;
    RoutesFilter filter_;
    std::uint64_t observer_ = 0;
};

// The token name of a tone, as the QML pages read it.
QString toneName(LatencyTone tone);

}  // namespace tovek
