#pragma once

// The adapter's list models: a list of the store's records, replaced as a whole when the store publishes a new
// list, with `count` for QML. A model is a RecordList of its record type that names its roles and reads one
// record's field for a role.
//
//     class NotificationModel final : public RecordList<GuardNotification> { Q_OBJECT … };
//     model->reset(store.notifications());

#include <utility>
#include <vector>

#include <QtCore/QAbstractListModel>

namespace tovek {

class RecordModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;
    virtual int count() const = 0;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }

Q_SIGNALS:
    void countChanged();
};

template <class Record>
class RecordList : public RecordModel {
public:
    using RecordModel::RecordModel;
    void reset(std::vector<Record> records) {
        const bool counted = records.size() != records_.size();
        beginResetModel();
        records_ = std::move(records);
        endResetModel();
        if (counted) Q_EMIT countChanged();
    }
    int count() const override { return static_cast<int>(records_.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
        return field(records_[static_cast<std::size_t>(index.row())], role);
    }

protected:
    virtual QVariant field(const Record& record, int role) const = 0;
    // The record of `row`, or none for a row outside the list.
    const Record* at(int row) const {
        return row >= 0 && row < count() ? &records_[static_cast<std::size_t>(row)] : nullptr;
    }

private:
    std::vector<Record> records_;
};

}  // namespace tovek
