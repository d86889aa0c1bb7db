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

template <class A, class B>
kxlib::Status read_pair(const kxlib::json::Reader& reader, const kxlib::json::Value& v, std::pair<A, B>& out) {
    if (v.type != kxlib::json::Type::Array) return reader.wrong_type(v, "a tuple of size 2");
    if (v.items.size() != 2)
        return reader.error("invalid length " + std::to_string(v.items.size()) + ", expected a tuple of size 2", v);
    KX_CHECK(reader.read(v.items[0], out.first));
    return reader.read(v.items[1], out.second);
}

template <class A, class B> kxlib::Result<std::pair<A, B>> decode_pair(std::string_view text) {
    kxlib::json::Value doc = KX_TRY(kxlib::json::parse(text));
    std::pair<A, B> out{};
    KX_CHECK(read_pair(kxlib::json::Reader{text}, doc, out));
    return out;
}

template <class A, class B> kxlib::Result<std::vector<std::pair<A, B>>> decode_pair_list(std::string_view text) {
    kxlib::json::Value doc = KX_TRY(kxlib::json::parse(text));
    kxlib::json::Reader reader{text};
    if (doc.type != kxlib::json::Type::Array) return reader.wrong_type(doc, "a sequence");
    std::vector<std::pair<A, B>> out(doc.items.size());
    for (std::size_t i = 0; i < out.size(); ++i) KX_CHECK(read_pair(reader, doc.items[i], out[i]));
    return out;
}

}  // namespace kxclib
