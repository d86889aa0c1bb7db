#pragma once
// A small JSON document model: the reader that every reply goes through and the
// writer primitives that the record encoder uses.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"

namespace kxlib::json {

enum class Type { Null, Bool, Number, String, Array, Object };

struct Value {
    Type type = Type::Null;
    bool boolean = false;
    std::string text;               // a string's contents, or a number's literal text
    std::vector<Value> items;       // array elements, or object member values
    std::vector<std::string> keys;  // object member names, parallel to items
    std::size_t offset = 0;         // where the value starts in the source text
};

inline constexpr int max_depth = 128;

// Parses one JSON document; only white space may follow the top-level value.
Result<Value> parse(std::string_view text);

// "... at line L column C" for a byte offset into text.
std::string at_position(std::string_view text, std::size_t offset);

void write_string(std::string& out, std::string_view s);

}  // namespace kxlib::json
