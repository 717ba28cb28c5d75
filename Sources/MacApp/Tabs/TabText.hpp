#pragma once

// The tab pages' locale texts: times and shares in the user's locale (QLocale's system locale, which follows
// LANG), and the UTF-8 bridge to QString.

#include <string>
#include <string_view>

#include <QtCore/QString>

#include "Platform/Encoding/Date.hpp"

namespace tovek {

inline QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string firstCharacters(std::string_view text, int count);
// The time of day of `date` in the local time zone, the locale's short time style ("14:05").
std::string shortLocalTime(Date date);
// `share` (0 to 1) as a whole percentage in the locale's style ("42%").
std::string localePercent(double share);
// A grant time of the service: internet date-time text that must carry fractional seconds, shown as the locale's
// numeric date and short time in the local time zone; text that does not parse so shows its first ten characters.
std::string grantTime(std::string_view createdAt);
// `date` as the locale's numeric date and short time in the local time zone ("2026/12/28 14:05" under zh_CN): the
// one formatter of the pages' dates and times.
std::string localDateAndTime(Date date);

}  // namespace tovek
