/*
 * Turns a captured exception into one display string by rethrowing it and matching its type; a
 * null pointer gives an empty string.
 */
#include "MacApp/Controller/LocalizedError.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

std::string localizedText(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    if (rt::isCancellation(error)) {
        return "操作已取消。";
    }
    // Handlers are tried from the top, so the specific types must stay above std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const MacError& e) {
        return e.errorDescription();
    } catch (const GuardError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误。";
    }
}

}  // namespace tovek
