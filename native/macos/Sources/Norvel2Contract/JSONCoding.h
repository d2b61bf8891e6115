#pragma once

// Typed conversion between nlohmann::json values and the contract's records.
//
// Decoding checks JSON types, presence of required keys and membership of value sets
// only; lengths, ranges and patterns are the schema check's business. Encoding never
// writes null: an empty optional leaves its key out.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvel2 {

// A value that does not decode as the type asked for. `codingPath()` names where, as
// "payload.shortcuts[0].action".
class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

    DecodingError(Kind kind, std::string description, std::string codingPath = {});

    Kind kind() const noexcept { return kind_; }
    const std::string& description() const noexcept { return description_; }
    const std::string& codingPath() const noexcept { return codingPath_; }

    // Adds an enclosing key ("payload") or index ("[3]") in front of the path.
    void prependPath(std::string_view component);

private:
    void refreshWhat();

    Kind kind_;
    std::string description_;
    std::string codingPath_;
    std::string what_;

public:
    const char* what() const noexcept override { return what_.c_str(); }
};

// A typed value that has no JSON form: a non-finite number or an enumerator outside its set.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSONCodec<T>::decode / ::encode, specialised for every type that crosses the wire.
template <class T, class Enable = void>
struct JSONCodec;

namespace coding {

const char* jsonTypeName(const nlohmann::json& value) noexcept;
[[noreturn]] void throwTypeMismatch(std::string_view expected, const nlohmann::json& value);

}  // namespace coding

template <>
struct JSONCodec<std::string> {
    static std::string decode(const nlohmann::json& value) {
        if (!value.is_string()) coding::throwTypeMismatch("string", value);
        return value.get_ref<const std::string&>();
    }
    static nlohmann::json encode(const std::string& value) { return value; }
};

template <>
struct JSONCodec<bool> {
    static bool decode(const nlohmann::json& value) {
        if (!value.is_boolean()) coding::throwTypeMismatch("boolean", value);
        return value.get<bool>();
    }
    static nlohmann::json encode(bool value) { return value; }
};

template <>
struct JSONCodec<std::int64_t> {
    static std::int64_t decode(const nlohmann::json& value);
    static nlohmann::json encode(std::int64_t value) { return value; }
};

template <>
struct JSONCodec<double> {
    static double decode(const nlohmann::json& value);
    static nlohmann::json encode(double value);
};

template <class T>
struct JSONCodec<std::vector<T>> {
    static std::vector<T> decode(const nlohmann::json& value) {
        if (!value.is_array()) coding::throwTypeMismatch("array", value);
        std::vector<T> result;
        result.reserve(value.size());
        std::size_t index = 0;
        for (const auto& element : value) {
            try {
                result.push_back(JSONCodec<T>::decode(element));
            } catch (DecodingError& error) {
                error.prependPath("[" + std::to_string(index) + "]");
                throw;
            }
            ++index;
        }
        return result;
    }
    static nlohmann::json encode(const std::vector<T>& values) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& element : values) result.push_back(JSONCodec<T>::encode(element));
        return result;
    }
};

// Records describe their fields with a static `visitFields(self, visitor)` that calls
// visitor("jsonKey", self.member) for every field in declared order. A std::optional member
// is an optional key; any other member is required.
template <class T>
concept CodableRecord = requires(T& record) {
    T::visitFields(record, [](std::string_view, auto&) {});
};

namespace coding {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record>
Record decodeRecord(const nlohmann::json& value) {
    if (!value.is_object()) throwTypeMismatch("object", value);
    Record record{};
    Record::visitFields(record, [&value](std::string_view key, auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        const auto found = value.find(key);
        try {
            if constexpr (IsOptional<Member>::value) {
                if (found == value.end() || found->is_null()) {
                    member.reset();
                } else {
                    member = JSONCodec<typename Member::value_type>::decode(*found);
                }
            } else {
                if (found == value.end()) {
                    throw DecodingError(DecodingError::Kind::keyNotFound,
                                        "No value associated with key \"" + std::string(key) + "\".");
                }
                if (found->is_null()) {
                    throw DecodingError(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
                }
                member = JSONCodec<Member>::decode(*found);
            }
        } catch (DecodingError& error) {
            error.prependPath(key);
            throw;
        }
    });
    return record;
}

template <class Record>
nlohmann::json encodeRecord(const Record& record) {
    nlohmann::json result = nlohmann::json::object();
    Record::visitFields(record, [&result](std::string_view key, const auto& member) {
        using Member = std::remove_cvref_t<decltype(member)>;
        if constexpr (IsOptional<Member>::value) {
            if (member) result[std::string(key)] = JSONCodec<typename Member::value_type>::encode(*member);
        } else {
            result[std::string(key)] = JSONCodec<Member>::encode(member);
        }
    });
    return result;
}

}  // namespace coding

template <CodableRecord T>
struct JSONCodec<T> {
    static T decode(const nlohmann::json& value) { return coding::decodeRecord<T>(value); }
    static nlohmann::json encode(const T& value) { return coding::encodeRecord(value); }
};

// Whole-value helpers for records and value sets.
template <class T>
T decodeJSON(const nlohmann::json& value) {
    return JSONCodec<T>::decode(value);
}

template <class T>
nlohmann::json encodeJSON(const T& value) {
    return JSONCodec<T>::encode(value);
}

// Parses the whole of `text` as one JSON value or throws nlohmann::json::parse_error. The
// parser takes a NUL byte for the end of its input and would hand back the value before it,
// ignoring whatever follows; a NUL byte can stand nowhere in a JSON text, so a text holding
// one is refused as a whole.
nlohmann::json parseJSONText(std::string_view text);

// Parses JSON bytes and decodes them as T; a parse failure is thrown as the parser's error.
template <class T>
T decodeJSONData(std::string_view data) {
    return JSONCodec<T>::decode(parseJSONText(data));
}

// Compact JSON text of T. Throws EncodingError for values without a JSON form and the
// serialiser's error for strings that are not valid UTF-8.
template <class T>
std::string encodeJSONData(const T& value) {
    return JSONCodec<T>::encode(value).dump();
}

}  // namespace norvel2
