#pragma once
// JSON text: the checking pass every received document goes through, the pull
// reader that decodes it afterwards, and the writer primitives of the record encoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"

namespace kxlib::json {

inline constexpr int max_depth = 128;

// What the checking pass learns on its way through a document: the element
// count of every array, in the order the arrays open. With it the pull reader
// sizes lists and checks array lengths without walking ahead.
struct Layout {
    std::vector<std::uint32_t> array_sizes;
};

// Checks one JSON document (only white space may follow the top-level value);
// a fault is reported as "... at line L column C". Fills layout when given.
Status validate(std::string_view text, Layout* layout = nullptr);

// A pull reader over a text that validate() accepted: with no syntax fault left
// to find, every step only moves over the text. The record reader drives it
// member by member, so replies decode straight into their records.
class Cursor {
public:
    // Without a layout, array lengths are counted by walking ahead.
    explicit Cursor(std::string_view text, const Layout* layout = nullptr) : text_(text), layout_(layout) {}

    std::string_view text() const { return text_; }
    // Skips white space; the first character of the next value (or of a closing bracket).
    char peek() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    // Where the next value starts (after peek()).
    std::size_t offset() const { return pos_; }

    // Enters the object or array at the cursor (or steps over a closing bracket).
    void enter() {
        if (text_[pos_] == '[') ++arrays_;
        ++pos_;
    }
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
    const Layout* layout_ = nullptr;
    std::size_t arrays_ = 0;  // arrays opened before the cursor, in text order
};

// Decodes the contents of one JSON string (the text between its quotation
// marks) into out when they are valid and hold no unescaped quotation mark.
// False otherwise (out is then unspecified): the caller takes the general way,
// which reports the fault.
bool decode_string_body(std::string_view body, std::string& out);

// "... at line L column C" for a byte offset into text.
std::string at_position(std::string_view text, std::size_t offset);

void write_string(std::string& out, std::string_view s);

}  // namespace kxlib::json
