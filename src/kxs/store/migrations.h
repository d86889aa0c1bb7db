#pragma once
// The numbered steps that build the metadata schema: a new root runs them all,
// an older root the ones after its `schema_version` (`kxs upgrade`), each in
// its own transaction together with the new version number.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kxs/store/meta_store.h"

namespace kxs::store {

struct Migration {
    std::int64_t version;      // the schema version the step brings a root to
    std::string_view summary;  // what it adds, for the operator
    kxlib::Status (*apply)(Tx& tx);
};

// A schema statement with its placeholders ({id}, {sequence_id}, {int})
// spelt for the backend.
std::string schema_statement(std::string_view statement, Dialect dialect);

// In order; versions count up from 1 without gaps.
std::span<const Migration> migrations();

}  // namespace kxs::store
