#pragma once

// The usage tab and its allowance details: what the page shows for the store's bootstrap and usage record,
// worked out here so that qml/UsageScreen.qml only draws. UsageContent and UsageDetailsContent are plain C++ over
// the store (the tables test them without a display); UsageViewModel is their face for QML and runs the page's
// loads: the first usage load when the page is shown without a record (cancelled when it is removed), the
// refresh (a manual sync, then the usage load, each awaited) and "重试".
//
//     UsageViewModel usage(store, main);
//     usage.shown();                      // the home screen creates the tab page: the first load starts
//     // QML: usage.traffic.headline, usage.free.summary, usage.plans (two cards), usage.rewards (the gift card)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include "GuardDomain/ControlAPI/ClientUsage.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Tabs/StoreTask.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct UsageContent {
    std::string headline;     // today's billed traffic, "0 字节" without a bootstrap
    std::string balance;      // "¥ " and the balance as received, or "¥ —"
    std::string status;       // "可用" for "ACTIVE" exactly, else "请查看账户状态"
    std::string freeSummary;  // "剩余 <remaining> / <limit>"
    std::string freeShare;    // "已用 <whole percent>"
    double freeFraction = 0;
    std::string freeUsed;
    std::string freeRemaining;
    std::string freeLimit;
    // The gift section (with its divider) shows only with a usage record.
    bool showsRewards = false;

    static UsageContent of(const GuardStore& store);
};

struct UsageDetailsContent {
    enum class Section { all, rewards, plans };

    // One grant as itemDetails shows it, in the package form or the plain form.
    struct Item {
        std::string id;
        std::string name;
        std::optional<std::string> category;
        double fraction = 0;
        std::string usedLabel;  // "已扣套餐额度" or "已使用"
        std::string used;
        std::string remainingOfTotal;  // "<remaining> / <total>"
        std::optional<std::string> note;
        std::optional<std::string> validity;
        bool divider = false;
    };
    struct Plan {
        std::string title;
        std::vector<Item> items;  // empty: "暂无有效额度"
    };
    struct Gift {
        std::string summary;  // "有效剩余 R / T", or "赠送明细尚未完整加载"
        double fraction = 0;
        std::optional<std::string> used;          // the summary's used amount, with a summary only
        std::optional<std::string> activeGrants;  // "当前有效奖励 N 笔"
        std::string header;                       // "最近 N 条赠送" or "赠送明细"
        struct Record {
            std::optional<std::string> grantTime;  // "赠送时间 " and the time
            Item item;
        };
        std::vector<Record> records;  // empty: "暂无赠送记录"
    };

    std::optional<Gift> gift;  // with a record, unless the section is plans
    std::vector<Plan> plans;   // with a record, unless the section is rewards: "我的套餐", "我的独享节点"
    bool loading = false;      // "正在更新用量…", unless the section is rewards
    std::optional<std::string> error;  // the store's usage error, unless the section is rewards

    static UsageDetailsContent of(const GuardStore& store, Section section, Date now);
    static Item item(const ClientUsageItem& item, bool package, Date now);
    // "长期有效", "已到期 · <date>" or "有效期至 <date>": the expiry compared as text with `now` in whole seconds.
    static std::string validity(std::string_view expiresAt, Date now);
};

class UsageViewModel : public QObject {
    Q_OBJECT
    // headline, balance, status.
    Q_PROPERTY(QVariantMap traffic READ traffic NOTIFY changed)
    // summary, share, fraction, used, remaining, limit, expanded, showsRewards.
    Q_PROPERTY(QVariantMap free READ free NOTIFY changed)
    // The plans section: plans (each title, items), loading, error.
    Q_PROPERTY(QVariantMap plans READ plans NOTIFY changed)
    // The rewards section's gift card (empty without a record): summary, fraction, used, activeGrants, header,
    // records (each id, grantTime, item), expanded.
    Q_PROPERTY(QVariantMap rewards READ rewards NOTIFY changed)

public:
    UsageViewModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                   std::shared_ptr<rt::TimeSource> time = nullptr, QObject* parent = nullptr);
    ~UsageViewModel() override;

    QVariantMap traffic() const;
    QVariantMap free() const;
    QVariantMap plans() const;
    QVariantMap rewards() const;

    // The page entered the page tree: loads the usage record when there is none.
    Q_INVOKABLE void shown();
    // The page left it: the first load is cancelled (the store reports no error for it).
    Q_INVOKABLE void removed();
    // Ctrl+R and F5: a manual sync, then the usage load.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void toggleFree();
    Q_INVOKABLE void toggleRewards();
    // The per-process page's view model for one push (owned by QML once returned).
    Q_INVOKABLE QObject* makeProcessUsage() const;

Q_SIGNALS:
    void changed();

private:
    Date now() const;
    void run(StoreOperation operation) { runOnStore(store_, main_, std::move(operation)); }

    std::weak_ptr<GuardStore> store_;
    rt::any_io_executor main_;
    std::shared_ptr<rt::TimeSource> time_;
    rt::Task<void> firstLoad_;
    bool freeExpanded_ = false;
    bool rewardsExpanded_ = false;
    std::uint64_t observer_ = 0;
};

QVariantMap toVariant(const UsageDetailsContent::Item& item);

}  // namespace tovek
