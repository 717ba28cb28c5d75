#include "MacApp/Adapter/ProbesAdapter.hpp"

#include "MacApp/Adapter/QtText.hpp"

namespace tovek {
namespace {

QStringList ids(const std::set<std::string>& set) {
    QStringList list;
    for (const auto& id : set)
        list.append(qtText(id));
    return list;
}

}  // namespace

void ProbesAdapter::changed(StoreField field) {
    switch (field) {
        case StoreField::probing:
            Q_EMIT probingChanged();
            Q_EMIT textsChanged();
            break;
        case StoreField::latencies:
            Q_EMIT latenciesChanged();
            Q_EMIT textsChanged();
            break;
        case StoreField::failedProbes:
            Q_EMIT failedChanged();
            Q_EMIT textsChanged();
            break;
        case StoreField::endpoints:
            Q_EMIT textsChanged();
            break;
        case StoreField::measuringAll:
            Q_EMIT measuringAllChanged();
            break;
        default:
            break;
    }
}

QVariantMap ProbesAdapter::texts() const {
    QVariantMap map;
    if (auto s = store()) {
        for (const auto& line : s->endpoints())
            map.insert(qtText(line.id), qtText(s->latencyText(line)));
    }
    return map;
}

QVariantMap ProbesAdapter::latencies() const {
    QVariantMap map;
    if (auto s = store()) {
        for (const auto& [id, milliseconds] : s->latencies())
            map.insert(qtText(id), milliseconds);
    }
    return map;
}

QStringList ProbesAdapter::probing() const {
    auto s = store();
    return s ? ids(s->probing()) : QStringList();
}

QStringList ProbesAdapter::failed() const {
    auto s = store();
    return s ? ids(s->failedProbes()) : QStringList();
}

bool ProbesAdapter::measuringAll() const {
    return read(false, [](const GuardStore& s) { return s.measuringAll(); });
}

void ProbesAdapter::measure(const QString& id) {
    auto s = store();
    if (!s) return;
    const std::string wanted = id.toStdString();
    for (const auto& line : s->endpoints()) {
        if (line.id != wanted || line.isNotice()) continue;
        run([line](std::shared_ptr<GuardStore> store) { return store->measure(line); });
        return;
    }
}

void ProbesAdapter::measureAll() {
    auto s = store();
    if (!s) return;
    std::vector<NodeEndpoint> lines;
    for (const auto& line : s->endpoints())
        if (!line.isNotice()) lines.push_back(line);
    run([lines = std::move(lines)](std::shared_ptr<GuardStore> store) { return store->measureAll(lines); });
}

}  // namespace tovek
