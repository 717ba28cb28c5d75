#pragma once

// The observers of a main-thread model: each is told which published property changed, after the change. The
// models' Qt adapters turn these into their NOTIFY signals. Not thread-safe: models live on the main executor.
//
//     Observers<Property> observers_;
//     auto token = model.addObserver([](Property p) { ... });   // forwards to observers_.add
//     observers_.notify(Property::phase);

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tovek {

template <class Property>
class Observers {
public:
    using Observer = std::function<void(Property)>;

    std::uint64_t add(Observer observer) {
        const std::uint64_t token = next_++;
        entries_.emplace_back(token, std::move(observer));
        return token;
    }
    void remove(std::uint64_t token) {
        std::erase_if(entries_, [token](const auto& entry) { return entry.first == token; });
    }
    void notify(Property property) const {
        // A copy: an observer may add or remove observers.
        const auto entries = entries_;
        for (const auto& entry : entries) {
            entry.second(property);
        }
    }

private:
    std::vector<std::pair<std::uint64_t, Observer>> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace tovek
