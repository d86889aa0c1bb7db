#pragma once
// Replies whose entries are two-member JSON arrays of differently typed members
// (pairs rather than records). Only the array form is accepted: an object, or
// an array of any other length, is a decoding error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kxlib/records.h"

namespace kxclib {

template <class A, class B> kxlib::Status read_pair(kxlib::json::Reader& reader, std::pair<A, B>& out) {
    if (reader.in.peek() != '[') return reader.wrong_type("a tuple of size 2");
    std::size_t at = reader.in.offset();
    std::size_t given = reader.in.count_items();
    if (given != 2) return reader.error("invalid length " + std::to_string(given) + ", expected a tuple of size 2", at);
    reader.in.enter();
    KX_CHECK(reader.read(out.first));
    reader.in.more();
    KX_CHECK(reader.read(out.second));
    reader.in.more();
    return {};
}

template <class A, class B> kxlib::Result<std::pair<A, B>> decode_pair(std::string_view text) {
    kxlib::json::Layout layout;
    KX_CHECK(kxlib::json::validate(text, &layout));
    kxlib::json::Reader reader(text, &layout);
    std::pair<A, B> out{};
    KX_CHECK(read_pair(reader, out));
    return out;
}

template <class A, class B> kxlib::Result<std::vector<std::pair<A, B>>> decode_pair_list(std::string_view text) {
    kxlib::json::Layout layout;
    KX_CHECK(kxlib::json::validate(text, &layout));
    kxlib::json::Reader reader(text, &layout);
    if (reader.in.peek() != '[') return reader.wrong_type("a sequence");
    std::vector<std::pair<A, B>> out;
    out.reserve(reader.in.count_items());
    reader.in.enter();
    if (reader.in.peek() == ']') return out;
    do {
        KX_CHECK(read_pair(reader, out.emplace_back()));
    } while (reader.in.more());
    return out;
}

}  // namespace kxclib
