// The tab tables run in the Chinese locale (the percent, time and date styles) and in a time zone far from UTC+8,
// so a day counted in the local zone instead of Beijing's shows. Set before anything reads the locale.

#include <stdlib.h>
#include <time.h>

namespace {

const bool localeSet = [] {
    ::setenv("TZ", "America/New_York", 1);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::tzset();
    return true;
}();

}  // namespace
