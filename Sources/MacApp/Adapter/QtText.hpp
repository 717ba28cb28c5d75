#pragma once

// The store's texts and times as Qt values, for the adapter's families.

#include <cmath>
#include <optional>
#include <string>

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include "Platform/Encoding/Date.hpp"

namespace tovek {

inline QString qtText(const std::string& value) { return QString::fromStdString(value); }
// Empty for none.
inline QString qtText(const std::optional<std::string>& value) { return value ? qtText(*value) : QString(); }
// UTC, to the millisecond; invalid for none.
inline QDateTime qtTime(const std::optional<Date>& date) {
    if (!date) return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date->unixSeconds() * 1000)), Qt::UTC);
}

}  // namespace tovek
