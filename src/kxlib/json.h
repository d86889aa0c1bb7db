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

// Checks one JSON document exactly as parse() does (same faults, same messages)
// without building anything.
Status validate(std::string_view text);

// A pull reader over a text that validate() accepted: with no syntax fault left
// to find, every step only moves over the text. The record reader drives it
// member by member, so replies decode straight into their records.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    // Skips white space; the first character of the next value (or of a closing bracket).
    char peek() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    // Where the next value starts (after peek()).
    std::size_t offset() const { return pos_; }

    // Enters the object or array at the cursor.
    void enter() { ++pos_; }
    // Inside a container: true when another element or member follows (the
    // separating comma consumed), false when the container closed (consumed).
    bool more() {
        char c = peek();
        if (c == ',') { ++pos_; return true; }
        if (c == ']' || c == '}') { ++pos_; return false; }
        return true;
    }
    // A member name and its colon; the view lies in the text unless the name
    // holds an escape, when it lies in scratch.
    std::string_view key(std::string& scratch);
    // The number of elements of the array at the cursor, which does not move.
    std::size_t count_items() const;

    void skip_value();
    std::string_view number();
    bool boolean() {
        bool value = text_[pos_] == 't';
        pos_ += value ? 4 : 5;
        return value;
    }
    void null() { pos_ += 4; }
    // Decodes the string at the cursor into out (replacing its contents).
    void string(std::string& out);

private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // The end (closing quotation mark) of the string opening at start, and whether it holds an escape.
    std::size_t string_end(std::size_t start, bool& escaped) const;

    std::string_view text_;
    std::size_t pos_ = 0;
};

// "... at line L column C" for a byte offset into text.
std::string at_position(std::string_view text, std::size_t offset);

void write_string(std::string& out, std::string_view s);

}  // namespace kxlib::json
