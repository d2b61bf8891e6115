/*
 * Defines the stored schema text and its length, without the terminating null.
 */
#include <cstddef>
namespace norvel2::ContractSchema::detail {
extern const char storedText[] = "{}";
extern const std::size_t storedTextLength = sizeof(storedText) - 1;
}  // namespace norvel2::ContractSchema::detail
