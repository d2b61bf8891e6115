// The compiled evaluation against the literal one on randomly mutated frames. Any value on
// which the two disagree is a fault of the compiled evaluation.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ContractLimitsTable.h"
#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidation.h"

namespace norvel2 {
namespace {

using nlohmann::json;
namespace CV = ContractValidation;

// Produces random near-misses of real frames. Each mutate call applies one to three edits at
// randomly chosen nodes. Replacement values come from a fixed scalar list, from every key and
// string in the contract schema, and from subtrees of the pool frames. The pool is held by
// reference, so it must outlive the mutator, and a given seed reproduces the same sequence of
// edits.
class Mutator {
public:
    Mutator(std::uint32_t seed, const std::vector<json>& pool) : random_(seed), pool_(pool) {
        collectStrings(ContractSchema::value());
    }

    // The frame is taken by value, so the pool entry stays unchanged. The node list is rebuilt
    // every round because the previous edit may have replaced or removed nodes, which would leave
    // older pointers dangling. The root is always among the candidates.
    json mutate(json frame) {
        const int rounds = 1 + pick(3);
        for (int i = 0; i < rounds; ++i) {
            std::vector<json*> nodes;
            gather(frame, nodes);
            mutateNode(frame, *nodes[pick(nodes.size())]);
        }
        return frame;
    }

private:
    // Uniform over 0 to n - 1. n must be at least 1, because for zero n - 1 wraps to the largest
    // size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // Records each object key and string value in the schema, so that edits can insert names the
    // validator looks for, such as property names and enumeration members. wordList_ mirrors the
    // sorted set as a vector so words can be picked by index.
    void collectStrings(const json& schema) {
        if (schema.is_object()) {
            for (const auto& [key, value] : schema.items()) {
                words_.insert(key);
                collectStrings(value);
            }
        } else if (schema.is_array()) {
            for (const json& value : schema) {
                collectStrings(value);
            }
        } else if (schema.is_string()) {
            words_.insert(schema.get<std::string>());
        }
        wordList_.assign(words_.begin(), words_.end());
    }

    // Pre-order list of every node, root first, covering containers and all of their descendants.
    static void gather(json& node, std::vector<json*>& out) {
        out.push_back(&node);
        if (node.is_object() || node.is_array()) {
            for (json& child : node) {
                gather(child, out);
            }
        }
    }

    json randomScalar() {
        // Fixed edge values: null and booleans, zero and signs, halves, numbers on either side of
        // small bounds (15/16, 63/64, 255/256), huge and negative-zero doubles, large integers
        // near the double-exact range, and strings that probe digit rules, spaces and a four-byte
        // character.
        static const std::vector<json> scalars = {nullptr,
                                                  true,
                                                  false,
                                                  0,
                                                  1,
                                                  -1,
                                                  0.5,
                                                  1.0,
                                                  2,
                                                  15,
                                                  16,
                                                  63,
                                                  64,
                                                  255,
                                                  256,
                                                  1e300,
                                                  -0.0,
                                                  9007199254740991LL,
                                                  9007199254740992LL,
                                                  18446744073709551615ULL,
                                                  0.49,
                                                  100.5,
                                                  "",
                                                  "0",
                                                  "00",
                                                  "007",
                                                  "1234567890123456789",
                                                  "12345678901234567890",
                                                  " 1",
                                                  "1 ",
                                                  "\xF0\x9F\x98\x80",
                                                  "a",
                                                  "ab"};
        // One time in three the scalar is a word from the schema instead of a fixed value.
        if (pick(3) == 0) {
            return wordList_[pick(wordList_.size())];
        }
        return scalars[pick(scalars.size())];
    }

    // Changes a string's length in characters rather than bytes, so that length limits get probed.
    // It can drop the last character, append or prepend a unit of one to four bytes, or swap every
    // 'a' for a four-byte character; the swap keeps the character count but grows the byte count.
    std::string resized(const std::string& text) {
        static const std::vector<std::string> units = {"a", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "9", "0"};
        std::string out = text;
        switch (pick(4)) {
            case 0:
                if (!out.empty()) {
                    // Drop the last scalar, whatever its width.
                    std::size_t end = out.size() - 1;
                    // Step back over continuation bytes (10xxxxxx) to the lead byte. For a
                    // two-byte last character, end moves back one place and erase drops both
                    // bytes, so valid UTF-8 input stays valid.
                    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) {
                        --end;
                    }
                    out.erase(end);
                }
                break;
            case 1:
                out += units[pick(units.size())];
                break;
            case 2: {
                std::string swapped;
                for (const char c : out) {
                    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                        swapped += c == 'a' ? std::string("\xF0\x9F\x98\x80") : std::string(1, c);
                    } else {
                        swapped += c;
                    }
                }
                out = swapped;
                break;
            }
            default:
                out = units[pick(units.size())] + out;
                break;
        }
        return out;
    }

    // Picks one of eight edits uniformly. An edit that does not fit the node's type falls back to
    // a different change instead of doing nothing. Case 5 leaves the frame untouched only when the
    // root is not an object.
    void mutateNode(json& root, json& node) {
        switch (pick(8)) {
            case 0:
                node = randomScalar();
                return;
            case 1:
                // Removes a random member or element. A scalar or an empty container is replaced
                // with an empty object.
                if (node.is_object() && !node.empty()) {
                    auto it = node.begin();
                    std::advance(it, static_cast<long>(pick(node.size())));
                    node.erase(it);
                    return;
                }
                if (node.is_array() && !node.empty()) {
                    node.erase(node.begin() + static_cast<long>(pick(node.size())));
                    return;
                }
                node = json::object();
                return;
            case 2:
                if (node.is_object()) {
                    // Adds a key taken from the schema's words, or overwrites it if it is already
                    // there.
                    node[wordList_[pick(wordList_.size())]] = randomScalar();
                    return;
                }
                if (node.is_array()) {
                    // Duplicating an existing element probes item-count limits with an element
                    // that is already plausible.
                    node.push_back(node.empty() ? randomScalar() : node[pick(node.size())]);
                    return;
                }
                // Wraps a scalar in a one-element array.
                node = json::array({node});
                return;
            case 3:
                if (node.is_string()) {
                    node = resized(node.get<std::string>());
                    return;
                }
                node = randomScalar();
                return;
            case 4:
                if (node.is_number()) {
                    static const std::vector<double> steps = {1, -1, 0.5, -0.5, 0.01, -0.01};
                    // Nudges a number across nearby bounds. The sum is stored as a double, so
                    // integers become floats as well.
                    node = node.get<double>() + steps[pick(steps.size())];
                    return;
                }
                node = randomScalar();
                return;
            case 5:
                if (root.is_object()) {
                    // Switches the frame to another pool frame's message type while keeping this
                    // payload, so the payload is checked against the wrong message. A donor
                    // without messageType gives "Ping".
                    root["messageType"] = pool_[pick(pool_.size())].value("messageType", json("Ping"));
                }
                return;
            case 6: {
                // Graft a subtree of another frame.
                std::vector<json*> donors;
                // The donor is a local copy. The pointers from gather point into it and are used
                // before it goes out of scope.
                json donor = pool_[pick(pool_.size())];
                gather(donor, donors);
                node = *donors[pick(donors.size())];
                return;
            }
            default:
                // Flips between the integer and float encodings of the same value, e.g. 63 becomes
                // 63.0 and 5.0 becomes 5. The 1e18 cap keeps the cast inside the int64 range.
                if (node.is_number_integer()) {
                    node = node.get<double>();
                } else if (node.is_number_float() && std::floor(node.get<double>()) == node.get<double>() &&
                           std::abs(node.get<double>()) < 1e18) {
                    node = static_cast<std::int64_t>(node.get<double>());
                } else {
                    node = randomScalar();
                }
                return;
        }
    }

    std::mt19937 random_;
    const std::vector<json>& pool_;
    std::set<std::string> words_;
    std::vector<std::string> wordList_;
};

// Runs 100000 mutated frames through both validators: matches interprets the schema JSON directly,
// and conforms is the compiled check. Any difference in their verdicts fails the test.
TEST(ContractDifferentialTest, CompiledAndLiteralAgreeOnMutatedFrames) {
    std::vector<json> pool;
    for (const limits::Case& c : limits::cases()) {
        // Small frames keep the run short; the large ones are in the limits table already.
        if (c.frame.dump().size() <= 2048) {
            pool.push_back(c.frame);
        }
    }
    // The pool needs many distinct starting frames so that mutations reach every message type.
    ASSERT_GT(pool.size(), 1000u);
    std::uint32_t seed = 20261213;
    // NORVEL2_DIFFERENTIAL_SEED overrides the seed so that a reported failure can be replayed.
    // strtoul yields 0 for text that does not start with a number.
    if (const char* text = std::getenv("NORVEL2_DIFFERENTIAL_SEED")) {
        seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    }
    Mutator mutator(seed, pool);
    // A second generator, seeded one higher, picks the base frame, so frame choice does not draw
    // from the mutator's stream.
    std::mt19937 choose(seed + 1);
    const json& schema = ContractSchema::value();
    constexpr int rounds = 100000;
    int valid = 0;
    int disagreements = 0;
    for (int i = 0; i < rounds; ++i) {
        const json frame = mutator.mutate(pool[choose() % pool.size()]);
        const bool literal = CV::matches(frame, schema);
        const bool compiled = CV::conforms(frame);
        valid += literal;
        // Short-circuiting means the count rises only on a disagreement. Only the first ten are
        // reported in full, each with its seed, round and frame, while the final check still sees
        // the total.
        if (literal != compiled && ++disagreements <= 10) {
            ADD_FAILURE() << "seed " << seed << " round " << i << ": literal " << literal << ", compiled " << compiled
                          << " on " << frame.dump();
        }
    }
    EXPECT_EQ(disagreements, 0);
    // The mutations must exercise both verdicts to mean anything.
    EXPECT_GT(valid, rounds / 50);
    // rounds / 50 is 2000, so valid frames and invalid frames must each number more than 2000 of
    // the 100000.
    EXPECT_LT(valid, rounds - rounds / 50);
}

}  // namespace
}  // namespace norvel2
