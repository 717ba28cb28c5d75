#include "NativeCore/DNS/SplitDNSFlow.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek {

namespace {

std::uint32_t randomSequence() {
    const Bytes bytes = crypto::randomBytes(4);
    return wire::load32(bytes.data());
}

// The addresses of an answer, or none when it holds none or cannot be read.
std::vector<SplitDNS::Address> addressesOf(ByteView answer, const SplitDNS::Question& question) {
    try {
        return SplitDNS::addresses(answer, question);
    } catch (const GuardError&) {
        return {};
    }
}

}  // namespace

std::shared_ptr<SplitDNSFlow> SplitDNSFlow::create(rt::any_io_executor strand, Uuid id, IPPacket packet,
                                                   std::optional<ChinaRules> rules, Exchange exchange,
                                                   Callbacks callbacks, std::shared_ptr<TransitRecorder> diagnostics,
                                                   std::shared_ptr<ProxyReadActivity> requestActivity) {
    return std::shared_ptr<SplitDNSFlow>(new SplitDNSFlow(std::move(strand), id, std::move(packet), std::move(rules),
                                                          std::move(exchange), std::move(callbacks),
                                                          std::move(diagnostics), std::move(requestActivity)));
}

SplitDNSFlow::SplitDNSFlow(rt::any_io_executor strand, Uuid id, IPPacket packet, std::optional<ChinaRules> rules,
                           Exchange exchange, Callbacks callbacks, std::shared_ptr<TransitRecorder> diagnostics,
                           std::shared_ptr<ProxyReadActivity> requestActivity)
    : strand_(std::move(strand)),
      id_(id),
      packet_(std::move(packet)),
      rules_(std::move(rules)),
      exchange_(std::move(exchange)),
      callbacks_(std::move(callbacks)),
      diagnostics_(std::move(diagnostics)),
      requestActivity_(std::move(requestActivity)),
      lastActivity_(now()) {
    if (packet_.protocolNumber() == IPPacket::tcp) {
        machine_.emplace(packet_, randomSequence(), maximumPayload);
    }
}

double SplitDNSFlow::now() {
    return std::chrono::duration<double>(rt::now(rt::ClockKind::continuous).sinceOrigin).count();
}

void SplitDNSFlow::start() {
    if (stopped_) {
        return;
    }
    if (machine_) {
        perform(machine_->begin(now()));
        return;
    }
    const ByteView payload = packet_.payload();
    enqueue(Bytes(payload.begin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(payload.size())),
                  payload.end()));
}

bool SplitDNSFlow::input(const IPPacket& packet) {
    if (stopped_) {
        return false;
    }
    lastActivity_ = now();
    if (machine_) {
        perform(machine_->receive(packet, lastActivity_));
    } else {
        const ByteView payload = packet.payload();
        enqueue(Bytes(payload.begin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(payload.size())),
                      payload.end()));
    }
    return true;
}

void SplitDNSFlow::tick() {
    if (!stopped_ && machine_) {
        perform(machine_->tick(now()));
    }
}

void SplitDNSFlow::enqueue(Bytes query) {
    if (stopped_ || requests_.size() >= queryLimit) {
        return;  // the 17th query in flight is dropped unanswered
    }
    SplitDNS::Question question = SplitDNS::question(query, false);
    const bool domestic = rules_ && rules_->contains(question.name);
    if (diagnostics_) {
        diagnostics_->add(domestic ? TransitMetric::domesticDNS : TransitMetric::proxyDNS, 1);
    }
    const Uuid id = Uuid::random();
    std::shared_ptr<ProxyBusinessRequest> request;
    if (!domestic && requestActivity_) {
        request = requestActivity_->request();
    }
    // What the asker takes in one datagram; over TCP every answer goes whole.
    const std::size_t answerLimit = machine_ ? DNSWire::maximumMessageLength : DNSWire::udpPayloadLimit(query);
    requests_.emplace(id, rt::spawn(strand_, resolve(weak_from_this(), id, std::move(query), std::move(question),
                                                     domestic, answerLimit, std::move(request))));
}

rt::Awaitable<void> SplitDNSFlow::resolve(std::weak_ptr<SplitDNSFlow> weak, Uuid id, Bytes query,
                                          SplitDNS::Question question, bool domestic, std::size_t answerLimit,
                                          std::shared_ptr<ProxyBusinessRequest> request) {
    // Spawning dispatches: on the strand the task would run inline, inside enqueue, before it is in `requests_`.
    co_await rt::yield();
    // Taken while the flow exists; the task holds the flow only weakly.
    Exchange exchange;
    Callbacks callbacks;
    if (auto flow = weak.lock()) {
        exchange = flow->exchange_;
        callbacks = flow->callbacks_;
    } else {
        co_return;
    }
    std::exception_ptr error;
    try {
        if (request) request->sent(static_cast<std::int64_t>(query.size()));
        Bytes answer = co_await exchange(query, domestic);
        co_await rt::checkCancellation();
        if (callbacks.learned) co_await callbacks.learned(question, answer);
        // An AAAA query for a name whose addresses are all global IPv6, on a line whose exit reaches no IPv6:
        // the client gets an empty AAAA answer and the name's IPv4 addresses are pinned to the line.
        if (!domestic) {
            const auto family = SplitDNS::familyQuestions(query);
            const auto addresses = family ? addressesOf(answer, question) : std::vector<SplitDNS::Address>{};
            const bool allGlobal =
                !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const auto& address) {
                    return ExitAddressFamily::internetIPv6(address.bytes);
                });
            // Separate statements: GCC 12 mishandles a co_await inside a condition's && chain.
            bool substitute = false;
            if (allGlobal && callbacks.ipv4Only) {
                substitute = co_await callbacks.ipv4Only();
            }
            if (substitute) {
                std::optional<Bytes> answer4;
                try {
                    answer4 = co_await exchange(family->ipv4, false);
                } catch (...) {
                    if (rt::isCancelled()) throw;
                }
                if (answer4) {
                    const SplitDNS::Question question4 = SplitDNS::question(family->ipv4, false);
                    if (!addressesOf(*answer4, question4).empty()) {
                        co_await rt::checkCancellation();
                        if (callbacks.pinIPv4) co_await callbacks.pinIPv4(question4, *answer4);
                        answer = family->empty;
                    }
                }
            }
        }
        if (auto flow = weak.lock()) {
            flow->deliver(answer, answerLimit);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !rt::isCancelled() && !rt::isCancellation(error)) {
        if (request) request->failed(error, false);
        const bool authentication =
            !domestic && ConnectionHealthPolicy::failure(error) == ConnectionHealthPolicy::Failure::authentication;
        if (auto flow = weak.lock()) {
            flow->failed(question, authentication, answerLimit);
        }
    }
    if (auto flow = weak.lock()) {
        flow->finished(id);
    }
}

void SplitDNSFlow::deliver(const Bytes& answer, std::size_t answerLimit) {
    if (stopped_) {
        return;
    }
    lastActivity_ = now();
    if (machine_) {
        Bytes framed;
        framed.reserve(answer.size() + 2);
        wire::append16(framed, static_cast<std::uint16_t>(answer.size()));
        framed.insert(framed.end(), answer.begin(), answer.end());
        perform(machine_->remoteData(framed, lastActivity_));
        return;
    }
    // An answer larger than the asker takes goes as its truncated form, and the asker asks again over TCP; what
    // goes out is at most DNSWire::maximumUDPPayload, which one datagram always holds.
    const std::optional<Bytes> truncated = DNSWire::truncatedForUDP(answer, answerLimit);
    const Bytes& fitted = truncated ? *truncated : answer;
    const std::size_t length = fitted.size() + 8;
    const ByteView header = packet_.payload();
    Bytes transport(8);
    transport[0] = header[2];
    transport[1] = header[3];
    transport[2] = header[0];
    transport[3] = header[1];
    wire::store16(transport.data() + 4, static_cast<std::uint16_t>(length));
    transport.insert(transport.end(), fitted.begin(), fitted.end());
    if (callbacks_.emit) callbacks_.emit(packet_.reply(transport, 6));
}

Bytes SplitDNSFlow::serverFailure(const SplitDNS::Question& question) {
    Bytes out(12, 0);
    wire::store16(out.data(), question.id);
    out[2] = 0x81;
    out[3] = 0x82;
    out[5] = 1;
    std::string_view name = question.name;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (!label.empty()) {
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out.push_back(0);
    wire::append16(out, question.type);
    wire::append16(out, question.klass);
    return out;
}

void SplitDNSFlow::failed(const SplitDNS::Question& question, bool peerAuthenticationFailed, std::size_t answerLimit) {
    if (stopped_) {
        return;
    }
    if (diagnostics_) {
        diagnostics_->add(TransitMetric::dnsFailed, 1);
        if (peerAuthenticationFailed) diagnostics_->add(TransitMetric::peerAuthenticationFailed, 1);
    }
    try {
        deliver(serverFailure(question), answerLimit);
    } catch (...) {
        // A SERVFAIL that cannot be delivered is let go.
    }
}

void SplitDNSFlow::finished(const Uuid& query) {
    requests_.erase(query);
    if (stopped_ || !requests_.empty()) {
        return;
    }
    if (!machine_) {
        stop();
    } else if (clientEnded_) {
        perform(machine_->remoteEOF(now()));
    }
}

void SplitDNSFlow::perform(TCPMachine::Actions actions) {
    for (auto& action : actions) {
        if (stopped_) {
            return;
        }
        switch (action.kind) {
            case TCPMachine::Action::Kind::packet:
                if (callbacks_.emit) callbacks_.emit(std::move(action.bytes));
                break;
            case TCPMachine::Action::Kind::upstream: {
                std::vector<Bytes> frames;
                try {
                    frames = decoder_.append(action.bytes);
                    for (auto& frame : frames) {
                        enqueue(std::move(frame));
                    }
                } catch (...) {
                    // A framing error leaves the stream out of step for good: reset the client and stop at once,
                    // rather than hang until the idle limit.
                    for (auto& reset : machine_->abort()) {
                        if (reset.kind == TCPMachine::Action::Kind::packet && callbacks_.emit) {
                            callbacks_.emit(std::move(reset.bytes));
                        }
                    }
                    stop();
                    throw;
                }
                for (auto& more : machine_->consumed(action.bytes.size())) {
                    if (more.kind == TCPMachine::Action::Kind::packet && callbacks_.emit) {
                        callbacks_.emit(std::move(more.bytes));
                    }
                }
                break;
            }
            case TCPMachine::Action::Kind::endUpstream:
                clientEnded_ = true;
                if (requests_.empty()) {
                    perform(machine_->remoteEOF(now()));
                }
                break;
            case TCPMachine::Action::Kind::closed:
                close();
                return;
        }
    }
}

void SplitDNSFlow::close() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    std::map<Uuid, rt::Task<>> requests;
    requests.swap(requests_);
    for (auto& [id, task] : requests) {
        task.cancel();
    }
    if (callbacks_.closed) callbacks_.closed();
}

void SplitDNSFlow::stop() { close(); }

}  // namespace tovek
