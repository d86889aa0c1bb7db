#pragma once
// The metadata schema, created by `kxs init`; a root made by an older kxs is
// upgraded when it is opened.
#include <cstdint>
#include <span>
#include <string_view>

#include "kxs/store/meta_store.h"

namespace kxs {

inline constexpr std::int64_t schema_version = 2;

// Statements that create every table and index, in order.
std::span<const std::string_view> schema_statements();
// Brings the tables of version `from` to schema_version, inside the caller's transaction.
kxlib::Status upgrade_schema(Tx& tx, std::int64_t from);

}  // namespace kxs
