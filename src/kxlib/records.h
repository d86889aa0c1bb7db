#pragma once
// Records are declared once with their JSON member list:
//
//     struct IdPath { std::int64_t id = 0; std::string file; };
//     KX_RECORD(IdPath, id, file)
//
// Declaration order is write order. One generic encoder and decoder serve every
// record: members may arrive in any order, unknown members are skipped, a member
// given twice fails, std::optional members may be absent or null, a record may be
// given as an array of its members, and integers are checked against their width.
// Enumerations list their wire names with KX_ENUM_NAMES. A record declared with
// KX_INLINE_RECORD stands in any record that holds it as its own members, in
// place, as if they were declared there.
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/json.h"

namespace kxlib::json {

template <class R, class M>
struct Field {
    std::string_view name;
    M R::*member;

    M& of(R& record) const { return record.*member; }
    const M& of(const R& record) const { return record.*member; }
};

// A member of an inline record, reached through the member that holds it.
template <class R, class H, class Inner>
struct InlineField {
    std::string_view name;
    H R::*holder;
    Inner inner;

    auto& of(R& record) const { return inner.of(record.*holder); }
    const auto& of(const R& record) const { return inner.of(record.*holder); }
};

template <class T>
concept Record = requires(const T* p) { kx_fields(p); };

template <class T>
concept InlineRecord = Record<T> && requires(const T* p) { kx_inline(p); };

template <class T> constexpr auto fields_of();

// One declared field, or the fields of the inline record it holds.
template <class R, class M> constexpr auto expand_field(const Field<R, M>& field) {
    if constexpr (InlineRecord<M>) {
        return std::apply(
            [&](const auto&... inner) {
                return std::make_tuple(
                    InlineField<R, M, std::decay_t<decltype(inner)>>{inner.name, field.member, inner}...);
            },
            fields_of<M>());
    } else {
        return std::make_tuple(field);
    }
}

// The members of a record as they stand on the wire, in write order.
template <class T> constexpr auto fields_of() {
    return std::apply([](const auto&... field) { return std::tuple_cat(expand_field(field)...); },
                      kx_fields(static_cast<const T*>(nullptr)));
}

template <class T>
concept Enum = std::is_enum_v<T> && requires(const T* p) { kx_enum_names(p); };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

// ---- writing ------------------------------------------------------------

template <class T> void write_value(std::string& out, const T& v);

template <class T> void write_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_string(out, std::string_view(v));
    } else if constexpr (is_optional<T>::value) {
        if (v) write_value(out, *v);
        else out += "null";
    } else if constexpr (is_vector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            write_value(out, item);
        }
        out.push_back(']');
    } else if constexpr (Enum<T>) {
        write_string(out, kx_enum_names(static_cast<const T*>(nullptr))[static_cast<std::size_t>(v)]);
    } else if constexpr (Record<T>) {
        out.push_back('{');
        bool first = true;
        std::apply(
            [&](const auto&... field) {
                ((out += first ? "" : ",", first = false, write_string(out, field.name), out.push_back(':'),
                  write_value(out, field.of(v))),
                 ...);
            },
            fields_of<T>());
        out.push_back('}');
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

template <class T> std::string to_json(const T& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// ---- reading ------------------------------------------------------------

// Reads typed values from a text that validate() accepted, member by member,
// with no document tree in between. Faults of kind and value point at the value
// that has them, as "... at line L column C".
struct Reader {
    Cursor in;

    // The layout, when given, is the one validate() filled for this text.
    explicit Reader(std::string_view text, const Layout* layout = nullptr) : in(text, layout) {}

    std::unexpected<Error> error(std::string what, std::size_t at) const {
        return fail(what + at_position(in.text(), at));
    }

    static const char* type_name(char first) {
        switch (first) {
            case 'n': return "null";
            case 't':
            case 'f': return "boolean";
            case '"': return "string";
            case '[': return "sequence";
            case '{': return "map";
            default: return "number";
        }
    }

    // A fault of kind for the value at the cursor.
    std::unexpected<Error> wrong_type(std::string_view expected) {
        char first = in.peek();
        return error(std::string("invalid type: ") + type_name(first) + ", expected " + std::string(expected),
                     in.offset());
    }

    template <class T> Status read(T& out) {
        const char first = in.peek();
        const std::size_t at = in.offset();
        if constexpr (std::is_same_v<T, bool>) {
            if (first != 't' && first != 'f') return wrong_type("a boolean");
            out = in.boolean();
            return {};
        } else if constexpr (std::is_integral_v<T>) {
            if (first != '-' && (first < '0' || first > '9')) return wrong_type("an integer");
            std::string_view t = in.number();
            if (t.find_first_of(".eE") != std::string_view::npos)
                return error("invalid type: floating point `" + std::string(t) + "`, expected an integer", at);
            T parsed{};
            auto r = std::from_chars(t.data(), t.data() + t.size(), parsed);
            if (r.ec != std::errc() || r.ptr != t.data() + t.size())
                return error("invalid value: integer `" + std::string(t) + "`, expected " +
                                 (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8),
                             at);
            out = parsed;
            return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (first != '"') return wrong_type("a string");
            in.string(out);
            return {};
        } else if constexpr (is_optional<T>::value) {
            if (first == 'n') {
                in.null();
                out.reset();
                return {};
            }
            typename T::value_type inner{};
            KX_CHECK(read(inner));
            out = std::move(inner);
            return {};
        } else if constexpr (is_vector<T>::value) {
            if (first != '[') return wrong_type("a sequence");
            out.clear();
            out.reserve(in.count_items());
            in.enter();
            if (in.peek() == ']') {
                in.enter();
                return {};
            }
            do {
                typename T::value_type element{};
                KX_CHECK(read(element));
                out.push_back(std::move(element));
            } while (in.more());
            return {};
        } else if constexpr (Enum<T>) {
            if (first != '"') return wrong_type("a variant name");
            std::string name;
            in.string(name);
            auto names = kx_enum_names(static_cast<const T*>(nullptr));
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == name) {
                    out = static_cast<T>(i);
                    return {};
                }
            }
            return error("unknown variant `" + name + "`", at);
        } else if constexpr (Record<T>) {
            return read_record(out);
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this type");
        }
    }

    // The members of a record by their position in its member list.
    template <class T, std::size_t... I>
    Status read_member(std::size_t index, T& out, std::index_sequence<I...>) {
        constexpr auto fields = fields_of<T>();
        Status st;
        (void)((index == I ? (st = read(std::get<I>(fields).of(out)), true) : false) || ...);
        return st;
    }

    template <class T> Status read_record(T& out) {
        constexpr auto fields = fields_of<T>();
        constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
        constexpr auto order = std::make_index_sequence<count>();
        constexpr auto names = std::apply(
            [](const auto&... f) { return std::array<std::string_view, count>{f.name...}; }, fields);
        const char first = in.peek();
        const std::size_t at = in.offset();
        if (first == '[') {
            std::size_t given = in.count_items();
            if (given != count)
                return error("invalid length " + std::to_string(given) + ", expected " + std::to_string(count) +
                                 " members",
                             at);
            in.enter();
            for (std::size_t i = 0; i < count; ++i) {
                in.more();
                KX_CHECK(read_member(i, out, order));
            }
            in.more();
            return {};
        }
        if (first != '{') return wrong_type("a record");
        in.enter();
        std::array<bool, count> seen{};
        std::string scratch;
        std::size_t hint = 0;  // members usually come in declaration order
        while (in.more()) {
            std::string_view key = in.key(scratch);
            std::size_t index = count;
            for (std::size_t k = 0; k < count; ++k) {
                std::size_t candidate = (hint + k) % count;
                if (names[candidate] == key) {
                    index = candidate;
                    break;
                }
            }
            if (index == count) {
                in.skip_value();
                continue;
            }
            in.peek();
            if (seen[index]) return error("duplicate field `" + std::string(key) + "`", in.offset());
            seen[index] = true;
            hint = index + 1;
            KX_CHECK(read_member(index, out, order));
        }
        Status st;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((st = !st || seen[i] ? st : absent(at, f.name, f.of(out)), ++i), ...);
            },
            fields);
        return st;
    }

    template <class M> Status absent(std::size_t at, std::string_view name, M& member) const {
        if constexpr (is_optional<M>::value) {
            member.reset();
            return {};
        } else {
            return error("missing field `" + std::string(name) + "`", at);
        }
    }
};

// Decodes a JSON text into a record (or any supported type) by the rules above.
// The text is checked whole first, so a syntax fault anywhere is reported
// before any fault of kind or value.
template <class T> Result<T> decode_json(std::string_view text) {
    Layout layout;
    KX_CHECK(validate(text, &layout));
    T out{};
    Reader reader(text, &layout);
    KX_CHECK(reader.read(out));
    return out;
}

}  // namespace kxlib::json

#define KX_JSON_FIELD_(Type, m) ::kxlib::json::Field<Type, decltype(Type::m)>{#m, &Type::m}

#define KX_FE_1(M, T, a) M(T, a)
#define KX_FE_2(M, T, a, ...) M(T, a), KX_FE_1(M, T, __VA_ARGS__)
#define KX_FE_3(M, T, a, ...) M(T, a), KX_FE_2(M, T, __VA_ARGS__)
#define KX_FE_4(M, T, a, ...) M(T, a), KX_FE_3(M, T, __VA_ARGS__)
#define KX_FE_5(M, T, a, ...) M(T, a), KX_FE_4(M, T, __VA_ARGS__)
#define KX_FE_6(M, T, a, ...) M(T, a), KX_FE_5(M, T, __VA_ARGS__)
#define KX_FE_7(M, T, a, ...) M(T, a), KX_FE_6(M, T, __VA_ARGS__)
#define KX_FE_8(M, T, a, ...) M(T, a), KX_FE_7(M, T, __VA_ARGS__)
#define KX_FE_9(M, T, a, ...) M(T, a), KX_FE_8(M, T, __VA_ARGS__)
#define KX_FE_10(M, T, a, ...) M(T, a), KX_FE_9(M, T, __VA_ARGS__)
#define KX_FE_11(M, T, a, ...) M(T, a), KX_FE_10(M, T, __VA_ARGS__)
#define KX_FE_12(M, T, a, ...) M(T, a), KX_FE_11(M, T, __VA_ARGS__)
#define KX_FE_13(M, T, a, ...) M(T, a), KX_FE_12(M, T, __VA_ARGS__)
#define KX_FE_14(M, T, a, ...) M(T, a), KX_FE_13(M, T, __VA_ARGS__)
#define KX_FE_15(M, T, a, ...) M(T, a), KX_FE_14(M, T, __VA_ARGS__)
#define KX_FE_16(M, T, a, ...) M(T, a), KX_FE_15(M, T, __VA_ARGS__)
#define KX_FE_17(M, T, a, ...) M(T, a), KX_FE_16(M, T, __VA_ARGS__)
#define KX_FE_18(M, T, a, ...) M(T, a), KX_FE_17(M, T, __VA_ARGS__)
#define KX_FE_19(M, T, a, ...) M(T, a), KX_FE_18(M, T, __VA_ARGS__)
#define KX_FE_20(M, T, a, ...) M(T, a), KX_FE_19(M, T, __VA_ARGS__)
#define KX_FE_21(M, T, a, ...) M(T, a), KX_FE_20(M, T, __VA_ARGS__)
#define KX_FE_22(M, T, a, ...) M(T, a), KX_FE_21(M, T, __VA_ARGS__)
#define KX_FE_23(M, T, a, ...) M(T, a), KX_FE_22(M, T, __VA_ARGS__)
#define KX_FE_24(M, T, a, ...) M(T, a), KX_FE_23(M, T, __VA_ARGS__)
#define KX_FE_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
                    _21, _22, _23, _24, NAME, ...)                                                              \
    NAME
#define KX_FOR_EACH_(M, T, ...)                                                                                 \
    KX_FE_PICK_(__VA_ARGS__, KX_FE_24, KX_FE_23, KX_FE_22, KX_FE_21, KX_FE_20, KX_FE_19, KX_FE_18, KX_FE_17,    \
                KX_FE_16, KX_FE_15, KX_FE_14, KX_FE_13, KX_FE_12, KX_FE_11, KX_FE_10, KX_FE_9, KX_FE_8, KX_FE_7, \
                KX_FE_6, KX_FE_5, KX_FE_4, KX_FE_3, KX_FE_2, KX_FE_1)                                          \
    (M, T, __VA_ARGS__)

// Declares the JSON member list of a record; place it after the struct, in its namespace.
#define KX_RECORD(Type, ...)                                          \
    [[maybe_unused]] inline constexpr auto kx_fields(const Type*) {   \
        return std::make_tuple(KX_FOR_EACH_(KX_JSON_FIELD_, Type, __VA_ARGS__)); \
    }

// Marks a record whose members are written in place of any member that holds
// it; place it after its KX_RECORD.
#define KX_INLINE_RECORD(Type) \
    [[maybe_unused]] inline constexpr bool kx_inline(const Type*) { return true; }

// Declares the wire names of an enumeration, in declaration order.
#define KX_ENUM_NAMES(Type, ...)                                                  \
    [[maybe_unused]] inline constexpr auto kx_enum_names(const Type*) {           \
        constexpr std::string_view names[] = {__VA_ARGS__};                       \
        return std::to_array(names);                                              \
    }
