#include "MacApp/Update/MacUpdateModel.hpp"

namespace tovek {

MacUpdateModel::MacUpdateModel(std::shared_ptr<UserDefaults> defaults, std::optional<Bytes> key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

MacUpdateModel::~MacUpdateModel() { operation_.cancel(); }

void MacUpdateModel::setShowDialog(bool show) {
    showDialog_ = show;
    publish(Property::showDialog);
}

Date MacUpdateModel::snoozedUntil() const {
    if (!defaults_) {
        return Date::distantPast();
    }
    const auto value = defaults_->value(snoozeKey);
    if (value) {
        if (const Date* date = std::get_if<Date>(&*value)) {
            return *date;
        }
    }
    return Date::distantPast();
}

}  // namespace tovek
