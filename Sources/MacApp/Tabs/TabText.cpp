/*
 * Formats times, shares and text prefixes for the tab pages, with dates going through one
 * conversion to local time before the system locale writes them.
 */
#include "MacApp/Tabs/TabText.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>

#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {

namespace {

QDateTime localDateTime(Date date) {
    // floor rounds down before 1970 too: -0.0015 s is -1.5 ms and becomes -2, where a bare cast
    // would give -1.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(date.unixSeconds() * 1000)), Qt::LocalTime);
}

}  // namespace

std::string firstCharacters(std::string_view text, int count) { return qText(text).left(count).toStdString(); }

std::string shortLocalTime(Date date) {
    return QLocale::system().toString(localDateTime(date).time(), QLocale::ShortFormat).toStdString();
}

std::string localePercent(double share) {
    // Must precede the clamp, which would turn infinity into 100%; a finite 1.2 does clamp to
    // 100%.
    if (!std::isfinite(share)) share = 0;
    const QLocale locale = QLocale::system();
    return (locale.toString(std::round(std::clamp(share, 0.0, 1.0) * 100), 'f', 0) + locale.percent()).toStdString();
}

std::string grantTime(std::string_view createdAt) {
    auto parsed = encoding::parseInternetDate(createdAt, {.fraction = encoding::FractionalSeconds::required});
    if (!parsed) return firstCharacters(createdAt, 10);
    return localDateAndTime(*parsed);
}

std::string localDateAndTime(Date date) {
    return QLocale::system().toString(localDateTime(date), QLocale::ShortFormat).toStdString();
}

}  // namespace tovek
