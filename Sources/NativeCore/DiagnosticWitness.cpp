// Placeholder bodies until the witness lands; replaced wholesale.
#include "NativeCore/DiagnosticWitness.hpp"

namespace tovek {

std::shared_ptr<DiagnosticWitness> DiagnosticWitness::create(rt::any_io_executor executor,
                                                             std::shared_ptr<rt::TimeSource> time) {
    // The constructor takes a Private tag, which create supplies so that make_shared can call it
    // directly.
    return std::make_shared<DiagnosticWitness>(Private{}, std::move(executor), std::move(time));
}
DiagnosticWitness::DiagnosticWitness(Private, rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time)
    : executor_(std::move(executor)), time_(std::move(time)) {}
void DiagnosticWitness::begin(const Uuid&) {}
// An empty optional tells the caller there is no recorder, whichever socket it passes.
std::optional<DiagnosticWitness::Recorder> DiagnosticWitness::observe(const DiagnosticSocket&) { return std::nullopt; }
// Yields no value, which differs from an empty vector, whatever begin was given.
std::optional<std::vector<DiagnosticSocket>> DiagnosticWitness::finish(const Uuid&) { return std::nullopt; }

}  // namespace tovek
