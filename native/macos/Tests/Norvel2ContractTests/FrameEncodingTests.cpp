#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/FrameEncoding.h"

namespace norvel2 {
namespace {

using nlohmann::json;

// What no record can hold is refused when the frame is built: a name outside the contract and
// a value of the wrong JSON type (by the schema check or by decoding).
TEST(FrameBuildingTest, AnUnknownNameOrAWrongTypeIsRefused) {
    const json hello = {{"platform", "darwin"}, {"microphone", "granted"}, {"paste", true}, {"hotkey", true}};
    EXPECT_NO_THROW(makeFrame("i", rawValue(MessageType::hello), hello, std::nullopt));
    EXPECT_THROW(makeFrame("i", "NoSuchMessage", hello, std::nullopt), std::exception);
    json wrongType = hello;
    wrongType["microphone"] = 5;
    EXPECT_THROW(makeFrame("i", rawValue(MessageType::hello), wrongType, std::nullopt), std::exception);
}

TEST(FrameSizeTest, EveryCheckRefusesAnOversizedFrameInTheSameWords) {
    const std::string oversized(ContractValidation::maximumFrameBytes + 1, ' ');
    const std::vector<std::pair<const char*, std::function<void()>>> checks = {
        {"validate", [&] { ContractValidation::validate(oversized); }},
        {"message", [&] { ContractMessage::fromData(oversized); }},
        {"writer",
         [&] {
             makeFrame("i", "Ping", {{"sequence", 1}, {"note", oversized}}, std::nullopt);
         }},
    };
    for (const auto& [name, check] : checks) {
        try {
            check();
            ADD_FAILURE() << name << " accepted the frame";
        } catch (const ContractError& error) {
            EXPECT_EQ(error.code(), contractErrorTooLarge) << name;
            EXPECT_STREQ(error.what(), "Norvel2Contract error 2: frame exceeds 1048576 bytes") << name;
        }
    }
}

}  // namespace
}  // namespace norvel2
