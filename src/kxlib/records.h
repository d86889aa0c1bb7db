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
// Enumerations list their wire names with KX_ENUM_NAMES.
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/json.h"

namespace kxlib::json {

template <class R, class M>
struct Field {
    std::string_view name;
    M R::*member;
};

template <class T>
concept Record = requires(const T* p) { kx_fields(p); };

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
                  write_value(out, v.*(field.member))),
                 ...);
            },
            kx_fields(static_cast<const T*>(nullptr)));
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

struct Reader {
    std::string_view source;

    std::unexpected<Error> error(std::string what, const Value& at) const {
        return fail(what + at_position(source, at.offset));
    }

    static const char* type_name(const Value& v) {
        switch (v.type) {
            case Type::Null: return "null";
            case Type::Bool: return "boolean";
            case Type::Number: return "number";
            case Type::String: return "string";
            case Type::Array: return "sequence";
            case Type::Object: return "map";
        }
        return "value";
    }

    std::unexpected<Error> wrong_type(const Value& v, std::string_view expected) const {
        return error(std::string("invalid type: ") + type_name(v) + ", expected " + std::string(expected), v);
    }

    template <class T> Status read(const Value& v, T& out) const {
        if constexpr (std::is_same_v<T, bool>) {
            if (v.type != Type::Bool) return wrong_type(v, "a boolean");
            out = v.boolean;
            return {};
        } else if constexpr (std::is_integral_v<T>) {
            if (v.type != Type::Number) return wrong_type(v, "an integer");
            const std::string& t = v.text;
            if (t.find_first_of(".eE") != std::string::npos)
                return error("invalid type: floating point `" + t + "`, expected an integer", v);
            T parsed{};
            auto r = std::from_chars(t.data(), t.data() + t.size(), parsed);
            if (r.ec != std::errc() || r.ptr != t.data() + t.size())
                return error("invalid value: integer `" + t + "`, expected " +
                                 (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8),
                             v);
            out = parsed;
            return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.type != Type::String) return wrong_type(v, "a string");
            out = v.text;
            return {};
        } else if constexpr (is_optional<T>::value) {
            if (v.type == Type::Null) {
                out.reset();
                return {};
            }
            typename T::value_type inner{};
            KX_CHECK(read(v, inner));
            out = std::move(inner);
            return {};
        } else if constexpr (is_vector<T>::value) {
            if (v.type != Type::Array) return wrong_type(v, "a sequence");
            out.clear();
            out.reserve(v.items.size());
            for (const auto& item : v.items) {
                typename T::value_type element{};
                KX_CHECK(read(item, element));
                out.push_back(std::move(element));
            }
            return {};
        } else if constexpr (Enum<T>) {
            if (v.type != Type::String) return wrong_type(v, "a variant name");
            auto names = kx_enum_names(static_cast<const T*>(nullptr));
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == v.text) {
                    out = static_cast<T>(i);
                    return {};
                }
            }
            return error("unknown variant `" + v.text + "`", v);
        } else if constexpr (Record<T>) {
            return read_record(v, out);
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this type");
        }
    }

    template <class T> Status read_record(const Value& v, T& out) const {
        constexpr auto fields = kx_fields(static_cast<const T*>(nullptr));
        constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
        if (v.type == Type::Array) {
            if (v.items.size() != count)
                return error("invalid length " + std::to_string(v.items.size()) + ", expected " +
                                 std::to_string(count) + " members",
                             v);
            Status st;
            std::size_t i = 0;
            std::apply([&](const auto&... f) { ((st = st ? read(v.items[i++], out.*(f.member)) : st), ...); },
                       fields);
            return st;
        }
        if (v.type != Type::Object) return wrong_type(v, "a record");
        std::array<bool, count> seen{};
        for (std::size_t m = 0; m < v.keys.size(); ++m) {
            std::string_view key = v.keys[m];
            Status st;
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    (void)((f.name == key
                                ? (seen[i] ? (st = error("duplicate field `" + std::string(key) + "`", v.items[m]))
                                           : (seen[i] = true, st = read(v.items[m], out.*(f.member))),
                                   true)
                                : (++i, false)) ||
                           ...);
                },
                fields);
            if (!st) return st;
        }
        Status st;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((st = !st || seen[i] ? st : absent(v, f.name, out.*(f.member)), ++i), ...);
            },
            fields);
        return st;
    }

    template <class M> Status absent(const Value& v, std::string_view name, M& member) const {
        if constexpr (is_optional<M>::value) {
            member.reset();
            return {};
        } else {
            return error("missing field `" + std::string(name) + "`", v);
        }
    }
};

// Decodes a JSON text into a record (or any supported type) by the rules above.
template <class T> Result<T> decode_json(std::string_view text) {
    Value doc = KX_TRY(parse(text));
    T out{};
    KX_CHECK(Reader{text}.read(doc, out));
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

// Declares the wire names of an enumeration, in declaration order.
#define KX_ENUM_NAMES(Type, ...)                                                  \
    [[maybe_unused]] inline constexpr auto kx_enum_names(const Type*) {           \
        constexpr std::string_view names[] = {__VA_ARGS__};                       \
        return std::to_array(names);                                              \
    }
