#pragma once

// Latency probes as QML sees them (`store.probes`): each catalogue line's latency text ("测速中…", "42 ms",
// "超时 / 不可用", "未测速") by line id, the raw measurements, and the operations that measure one line or all.
//
//     // QML: Text { text: store.probes.texts[lineID] ?? "" }   Button { onClicked: store.probes.measureAll() }

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include "MacApp/Adapter/StoreAdapter.hpp"

namespace tovek {

class ProbesAdapter final : public StoreFamily {
    Q_OBJECT
    // Line id → the store's latency text, for every line of the catalogue.
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)
    // Line id → the last successful round trip in milliseconds.
    Q_PROPERTY(QVariantMap latencies READ latencies NOTIFY latenciesChanged)
    // Line ids being measured (at most three) and those whose last measurement failed.
    Q_PROPERTY(QStringList probing READ probing NOTIFY probingChanged)
    Q_PROPERTY(QStringList failed READ failed NOTIFY failedChanged)
    Q_PROPERTY(bool measuringAll READ measuringAll NOTIFY measuringAllChanged)
public:
    using StoreFamily::StoreFamily;
    void changed(StoreField field) override;

    QVariantMap texts() const;
    QVariantMap latencies() const;
    QStringList probing() const;
    QStringList failed() const;
    bool measuringAll() const;

    // Measures the catalogue line `id` (ignored for an unknown id or a notice line).
    Q_INVOKABLE void measure(const QString& id);
    // Measures every catalogue line that carries traffic, three at a time.
    Q_INVOKABLE void measureAll();

Q_SIGNALS:
    void textsChanged();
    void latenciesChanged();
    void probingChanged();
    void failedChanged();
    void measuringAllChanged();
};

}  // namespace tovek
