#pragma once

// A CommandRunning that answers from a script: each expected run (tool and arguments) with its result, in
// order. A run that was not expected next answers exit 99 with the line it got, so a test sees what was run.

#include <deque>
#include <string>
#include <vector>

#include "MacSupport/Network/SystemCommands.hpp"

namespace tovek::fixtures {

class ScriptedCommands final : public CommandRunning {
public:
    struct Step {
        std::string path;
        std::vector<std::string> arguments;
        CommandResult result;
    };

    ScriptedCommands& expect(std::string path, std::vector<std::string> arguments, CommandResult result = {}) {
        steps_.push_back({std::move(path), std::move(arguments), std::move(result)});
        return *this;
    }

    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
        std::string line = path;
        for (const auto& argument : arguments)
            line += " " + argument;
        ran_.push_back(line);
        if (steps_.empty() || steps_.front().path != path || steps_.front().arguments != arguments) {
            return {99, "unexpected: " + line};
        }
        auto result = steps_.front().result;
        steps_.pop_front();
        return result;
    }

    const std::vector<std::string>& ran() const { return ran_; }
    bool finished() const { return steps_.empty(); }

private:
    std::deque<Step> steps_;
    std::vector<std::string> ran_;
};

}  // namespace tovek::fixtures
