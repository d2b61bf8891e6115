#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "Norvel2Engine/EngineError.h"

namespace norvel2::test {

// The code of the EngineError that `body` throws; a test failure when it throws none.
inline EngineError::Code codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no EngineError";
    return EngineError::inferenceFailed;
}

}  // namespace norvel2::test
