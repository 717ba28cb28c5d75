#include "GuardDomain/Usage/ProcessTrafficCharge.hpp"

namespace tovek {

ProcessTrafficCharge::Directions ProcessTrafficCharge::directions(std::int64_t upload, std::int64_t download) {
    using Integer = Decimal::Integer;
    // The products exceed 64 bits for large counts; Integer is unbounded.
    Integer up = upload > 0 ? upload : 0;
    Integer down = download > 0 ? download : 0;
    Integer billedTotal = (up + down) * 22 / 10;
    Integer billedUp = up * 22 / 10;
    Integer billedDown = down * 22 / 10;
    if (billedUp + billedDown < billedTotal) {
        // The two dropped fractions add up to at least one whole byte.
        if (up * 22 % 10 > down * 22 % 10)
            billedUp += 1;
        else
            billedDown += 1;
    }
    return {Decimal::integer(std::move(billedUp)), Decimal::integer(std::move(billedDown))};
}

}  // namespace tovek
