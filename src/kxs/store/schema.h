#pragma once
// The metadata schema, created by `kxs init` and checked by `kxs serve`.
#include <cstdint>
#include <span>
#include <string_view>

namespace kxs {

inline constexpr std::int64_t schema_version = 1;

// Statements that create every table and index, in order.
std::span<const std::string_view> schema_statements();

}  // namespace kxs
