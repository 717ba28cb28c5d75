#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string_view>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::vlesstest {

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline void expectServerCode(const std::function<void()>& action, std::string_view code) {
    try {
        action();
        ADD_FAILURE() << "expected " << code;
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), code) << error.what();
    }
}

inline void expectInvalidProfile(const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "expected invalid profile";
    } catch (const GuardError& error) {
        EXPECT_TRUE(error.is(GuardError::Kind::invalidProfile)) << error.what();
        EXPECT_EQ(error.failureCode(), "INVALID_PROFILE");
    }
}

}  // namespace tovek::vlesstest
