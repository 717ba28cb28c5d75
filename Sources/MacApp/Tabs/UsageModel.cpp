/*
 * Derives the page's texts, fractions and flags from the store's bootstrap and usage record and
 * hands them to QML as variant maps. Each property getter locks the weakly held store and works
 * its content out again, so no derived value is cached; once the store is gone the maps are empty.
 * Store changes and the two toggles all end in the single changed signal, on which QML reads the
 * properties again. Loads run the other way: shown, refresh and retry start store work, and its
 * result comes back through the store observer.
 */
#include "MacApp/Tabs/UsageModel.hpp"

#include "GuardDomain/Format/TrafficFormat.hpp"
#include "MacApp/Tabs/ProcessUsageModel.hpp"
#include "MacApp/Tabs/TabText.hpp"
#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {

// ---- UsageContent ----

UsageContent UsageContent::of(const GuardStore& store) {
    UsageContent content;
    const auto& bootstrap = store.bootstrap();
    // A missing amount counts as "0", so a bootstrap without the figure reads the same as no
    // bootstrap at all. The amounts stay text here; TrafficFormat does the arithmetic.
    auto amount = [](const std::optional<std::string>& text) { return text.value_or("0"); };
    std::string today = "0", limit = "0", used = "0", remaining = "0";
    if (bootstrap) {
        if (bootstrap->todayTraffic) today = amount(bootstrap->todayTraffic->usedBytes);
        if (bootstrap->freeTraffic) {
            limit = amount(bootstrap->freeTraffic->limitBytes);
            used = amount(bootstrap->freeTraffic->usedBytes);
            remaining = amount(bootstrap->freeTraffic->remainingBytes);
        }
    }
    content.headline = TrafficFormat::bytes(today);
    // The parentheses keep the conditional whole, as + binds tighter than ?:.
    content.balance =
        "¥ " + (bootstrap && bootstrap->account.serviceBalanceCny ? *bootstrap->account.serviceBalanceCny : "—");
    content.status = bootstrap && bootstrap->subscription.status == "ACTIVE" ? "可用" : "请查看账户状态";
    content.freeUsed = TrafficFormat::bytes(used);
    content.freeRemaining = TrafficFormat::bytes(remaining);
    content.freeLimit = TrafficFormat::bytes(limit);
    content.freeSummary = "剩余 " + content.freeRemaining + " / " + content.freeLimit;
    content.freeFraction = TrafficFormat::fraction(used, limit);
    content.freeShare = "已用 " + localePercent(content.freeFraction);
    // The same condition lets UsageDetailsContent::of fill its gift for the rewards section, so
    // the section and its card appear together.
    content.showsRewards = store.usage().has_value();
    return content;
}

// ---- UsageDetailsContent ----

std::string UsageDetailsContent::validity(std::string_view expiresAt, Date now) {
    // Ten characters cover the date part of a timestamp: "2030-05-01T08:00:00Z" gives
    // "2030-05-01".
    const std::string date = firstCharacters(expiresAt, 10);
    // Without this branch a year-9999 expiry would pass the comparison below and be shown as an
    // ordinary end date.
    if (expiresAt.starts_with("9999")) return "长期有效";
    // Text order, as the service's timestamps sort: a bare date of today sorts before the current time.
    if (expiresAt < std::string_view(encoding::formatInternetDate(now, false))) return "已到期 · " + date;
    // An expiry equal to the current second lands here, since the comparison is strict. An empty
    // one sorts before the current time and has already returned as expired, with no date after
    // the dot.
    return "有效期至 " + date;
}

// `package` selects the whole form at once: name, category, labels and amount format.
// UsageDetailsContent::of sets it only for standard entries of the packages list, so rewards,
// dedicated nodes and non-standard packages take the plain form.
UsageDetailsContent::Item UsageDetailsContent::item(const ClientUsageItem& source, bool package, Date now) {
    auto format = [package](const std::string& bytes) {
        return package ? ClientPackageDisplay::amount(bytes) : TrafficFormat::bytes(bytes);
    };
    Item item;
    item.id = source.id;
    item.name = package ? ClientPackageDisplay::name(source.name, source.totalBytes) : source.name;
    if (package) {
        // The package form replaces the category that came with the item. In the plain form an
        // empty category leaves the field unset.
        item.category = std::string(ClientPackageDisplay::category);
    } else if (!source.category.empty()) {
        item.category = source.category;
    }
    // The fraction comes from the raw byte counts, so it doesn't depend on which format the labels
    // use.
    item.fraction = TrafficFormat::fraction(source.usedBytes, source.totalBytes);
    item.usedLabel = package ? "已扣套餐额度" : "已使用";
    item.used = format(source.usedBytes);
    item.remainingOfTotal = format(source.remainingBytes) + " / " + format(source.totalBytes);
    // Reads as two choices: no note unless the item is standard, then the text by form. The second
    // text therefore belongs to standard items in the plain form, such as a standard dedicated
    // node.
    if (source.standard) item.note = package ? std::string(ClientPackageDisplay::note) : "所示为套餐额度。";
    if (source.expiresAt) item.validity = validity(*source.expiresAt, now);
    return item;
}

// Without a usage record both the gift and the plans stay empty, yet loading and error are still
// filled, so the plans section can show a first load or its failure. One `now` serves the whole
// pass, so all rows are judged against the same instant.
UsageDetailsContent UsageDetailsContent::of(const GuardStore& store, Section section, Date now) {
    UsageDetailsContent content;
    if (const auto& usage = store.usage()) {
        if (section != Section::plans) {
            Gift gift;
            if (auto summary = usage->giftSummary(now)) {
                gift.summary = "有效剩余 " + TrafficFormat::bytes(summary->remainingBytes) + " / " +
                               TrafficFormat::bytes(summary->totalBytes);
                gift.fraction = TrafficFormat::fraction(summary->usedBytes, summary->totalBytes);
                gift.used = TrafficFormat::bytes(summary->usedBytes);
                gift.activeGrants = "当前有效奖励 " + std::to_string(summary->activeGrants) + " 笔";
            } else {
                // Only the summary line is replaced: the fraction stays 0, used and activeGrants
                // stay unset, and the records below are still listed.
                gift.summary = "赠送明细尚未完整加载";
            }
            const auto recent = usage->recentRewards();
            // || binds tighter than ?:, so either source being present gives the counted header,
            // "最近 0 条赠送" for an empty list included.
            gift.header = usage->rewardHistory || usage->rewardOverview
                              ? "最近 " + std::to_string(recent.size()) + " 条赠送"
                              : "赠送明细";
            for (const auto& reward : recent) {
                Gift::Record record{std::nullopt, item(reward, false, now)};
                if (reward.createdAt) record.grantTime = "赠送时间 " + grantTime(*reward.createdAt);
                // The last row is recognised by its id, which relies on ids being unique in the
                // list. back() is reached only inside the loop, so an empty list never calls it.
                record.item.divider = reward.id != recent.back().id;
                gift.records.push_back(std::move(record));
            }
            content.gift = std::move(gift);
        }
        if (section != Section::rewards) {
            auto plan = [&](std::string title, const std::vector<ClientUsageItem>& items, bool package) {
                Plan plan{std::move(title), {}};
                for (const auto& source : items) {
                    // Both conditions must hold: a non-standard entry among the packages is still
                    // drawn in the plain form.
                    auto shown = item(source, package && source.standard, now);
                    shown.divider = source.id != items.back().id;
                    plan.items.push_back(std::move(shown));
                }
                return plan;
            };
            // An empty list still yields its card, with a title and no items, so a record gives
            // both cards in this order.
            content.plans.push_back(plan("我的套餐", usage->packages, true));
            content.plans.push_back(plan("我的独享节点", usage->dedicated, false));
        }
    }
    if (section != Section::rewards) {
        content.loading = store.usageLoading();
        content.error = store.usageError();
    }
    return content;
}

// ---- UsageViewModel ----

namespace {

// A missing text becomes an empty string instead of an invalid QVariant, so QML gets a string
// either way.
QVariant optionalText(const std::optional<std::string>& text) {
    return text ? QVariant(qText(*text)) : QVariant(QString());
}

}  // namespace

// Plan rows and gift records both pass through here, so they share one set of keys. QML finds the
// values by these names; renaming one means changing the QML with it.
QVariantMap toVariant(const UsageDetailsContent::Item& item) {
    return {{"id", qText(item.id)},
            {"name", qText(item.name)},
            {"category", optionalText(item.category)},
            {"fraction", item.fraction},
            {"usedLabel", qText(item.usedLabel)},
            {"used", qText(item.used)},
            {"remainingOfTotal", qText(item.remainingOfTotal)},
            {"note", optionalText(item.note)},
            {"validity", optionalText(item.validity)},
            {"divider", item.divider}};
}

// The store must not be null, as the observer is added to it at once. Only a weak reference is
// kept, so the page doesn't prolong the store's life.
UsageViewModel::UsageViewModel(std::shared_ptr<GuardStore> store, rt::any_io_executor main,
                               std::shared_ptr<rt::TimeSource> time, QObject* parent)
    : QObject(parent), store_(store), main_(std::move(main)), time_(std::move(time)) {
    // The callback holds a bare `this`, so it must be removed before this object goes. Only the
    // fields the properties are computed from raise the signal.
    observer_ = store->addObserver([this](StoreField field) {
        switch (field) {
            case StoreField::bootstrap:
            case StoreField::usage:
            case StoreField::usageLoading:
            case StoreField::usageError:
                Q_EMIT changed();
                break;
            default:
                break;
        }
    });
}

// The first load holds the store strongly, so it is cancelled here rather than left to run for a
// page that is gone.
UsageViewModel::~UsageViewModel() {
    firstLoad_.cancel();
    if (auto store = store_.lock()) store->removeObserver(observer_);
}

Date UsageViewModel::now() const { return time_ ? Date::fromTimePoint(time_->wallNow()) : Date::now(); }

QVariantMap UsageViewModel::traffic() const {
    auto store = store_.lock();
    if (!store) return {};
    auto content = UsageContent::of(*store);
    return {
        {"headline", qText(content.headline)}, {"balance", qText(content.balance)}, {"status", qText(content.status)}};
}

QVariantMap UsageViewModel::free() const {
    auto store = store_.lock();
    if (!store) return {};
    auto content = UsageContent::of(*store);
    // `expanded` is this object's own state; the other values come from the store.
    return {{"summary", qText(content.freeSummary)},
            {"share", qText(content.freeShare)},
            {"fraction", content.freeFraction},
            {"used", qText(content.freeUsed)},
            {"remaining", qText(content.freeRemaining)},
            {"limit", qText(content.freeLimit)},
            {"expanded", freeExpanded_},
            {"showsRewards", content.showsRewards}};
}

QVariantMap UsageViewModel::plans() const {
    auto store = store_.lock();
    if (!store) return {};
    auto content = UsageDetailsContent::of(*store, UsageDetailsContent::Section::plans, now());
    QVariantList plans;
    for (const auto& plan : content.plans) {
        QVariantList items;
        for (const auto& item : plan.items)
            items.append(toVariant(item));
        plans.append(QVariantMap{{"title", qText(plan.title)}, {"items", items}});
    }
    return {{"plans", plans}, {"loading", content.loading}, {"error", optionalText(content.error)}};
}

QVariantMap UsageViewModel::rewards() const {
    auto store = store_.lock();
    if (!store) return {};
    auto content = UsageDetailsContent::of(*store, UsageDetailsContent::Section::rewards, now());
    // No record gives the same empty map as an expired store, so QML has one case to test.
    if (!content.gift) return {};
    const auto& gift = *content.gift;
    QVariantList records;
    for (const auto& record : gift.records)
        records.append(QVariantMap{{"id", qText(record.item.id)},
                                   {"grantTime", optionalText(record.grantTime)},
                                   {"item", toVariant(record.item)}});
    return {{"summary", qText(gift.summary)},  {"fraction", gift.fraction},
            {"used", optionalText(gift.used)}, {"activeGrants", optionalText(gift.activeGrants)},
            {"header", qText(gift.header)},    {"records", records},
            {"expanded", rewardsExpanded_}};
}

// A first load that ended without a record is tried again the next time the page is shown.
// Cancelling before the spawn keeps at most one such load wanted.
void UsageViewModel::shown() {
    auto store = store_.lock();
    if (!store || store->usage()) return;
    firstLoad_.cancel();
    // The task captures the store strongly, unlike store_, so the store outlasts the await.
    firstLoad_ = rt::spawn(main_, [store]() -> rt::Awaitable<void> { co_await store->loadUsage(); });
}

void UsageViewModel::removed() { firstLoad_.cancel(); }

// Runs outside firstLoad_, so removed() doesn't cancel it. If the sync throws, the usage load
// doesn't start. The store is a by-value parameter and so lives in the coroutine frame across both
// awaits.
void UsageViewModel::refresh() {
    run([](std::shared_ptr<GuardStore> store) -> rt::Awaitable<void> {
        co_await store->sync(false);
        co_await store->loadUsage();
    });
}

void UsageViewModel::retry() {
    run([](std::shared_ptr<GuardStore> store) { return store->loadUsage(); });
}

// Each call makes a new object that shares this model's executor and time source; it is null once
// the store is gone.
QObject* UsageViewModel::makeProcessUsage() const {
    auto store = store_.lock();
    if (!store) return nullptr;
    return new ProcessUsageViewModel(store, main_, time_);
}

// The flag lives outside the store, so no observer reports it and the signal has to be raised
// here.
void UsageViewModel::toggleFree() {
    freeExpanded_ = !freeExpanded_;
    Q_EMIT changed();
}

void UsageViewModel::toggleRewards() {
    rewardsExpanded_ = !rewardsExpanded_;
    Q_EMIT changed();
}

}  // namespace tovek
