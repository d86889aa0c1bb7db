#include "kxlib/json.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kxlib::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class Out> void append_utf8(Out& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One grammar for both uses: with Build the values are stored, without it the
// text is only checked (same faults, same messages, nothing allocated).
struct NoValue {
    Type type = Type::Null;
    bool boolean = false;
    std::size_t offset = 0;
};
struct NoText {
    void push_back(char) {}
    void append(std::string_view) {}
};

template <bool Build> class Parser {
public:
    using Node = std::conditional_t<Build, Value, NoValue>;
    using Text = std::conditional_t<Build, std::string, NoText>;

    explicit Parser(std::string_view text) : text_(text) {}

    Result<Node> document() {
        Node v;
        KX_CHECK(value(v, 0));
        skip_space();
        if (pos_ != text_.size()) return error("trailing characters", pos_);
        return v;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;

    std::unexpected<Error> error(std::string_view what, std::size_t at) const {
        return fail(std::string(what) + at_position(text_, at));
    }

    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Status value(Node& v, int depth) {
        skip_space();
        if (pos_ >= text_.size()) return error("EOF while parsing a value", pos_);
        v.offset = pos_;
        char c = text_[pos_];
        switch (c) {
            case '{': return object(v, depth + 1);
            case '[': return array(v, depth + 1);
            case '"':
                v.type = Type::String;
                if constexpr (Build) return string(v.text);
                else {
                    NoText ignored;
                    return string(ignored);
                }
            case 't':
            case 'f':
            case 'n':
                if (literal("true")) { v.type = Type::Bool; v.boolean = true; return {}; }
                if (literal("false")) { v.type = Type::Bool; return {}; }
                if (literal("null")) { v.type = Type::Null; return {}; }
                return error("expected value", pos_);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number(v);
                return error("expected value", pos_);
        }
    }

    Status object(Node& v, int depth) {
        if (depth > max_depth) return error("recursion limit exceeded", pos_);
        v.type = Type::Object;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') { ++pos_; return {}; }
        for (;;) {
            skip_space();
            if (pos_ >= text_.size()) return error("EOF while parsing an object", pos_);
            if (text_[pos_] != '"') return error("key must be a string", pos_);
            Text key;
            KX_CHECK(string(key));
            skip_space();
            if (pos_ >= text_.size()) return error("EOF while parsing an object", pos_);
            if (text_[pos_] != ':') return error("expected `:`", pos_);
            ++pos_;
            if constexpr (Build) {
                v.keys.push_back(std::move(key));
                v.items.emplace_back();
                KX_CHECK(value(v.items.back(), depth));
            } else {
                NoValue item;
                KX_CHECK(value(item, depth));
            }
            skip_space();
            if (pos_ >= text_.size()) return error("EOF while parsing an object", pos_);
            if (text_[pos_] == ',') { ++pos_; continue; }
            if (text_[pos_] == '}') { ++pos_; return {}; }
            return error("expected `,` or `}`", pos_);
        }
    }

    Status array(Node& v, int depth) {
        if (depth > max_depth) return error("recursion limit exceeded", pos_);
        v.type = Type::Array;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') { ++pos_; return {}; }
        for (;;) {
            if constexpr (Build) {
                v.items.emplace_back();
                KX_CHECK(value(v.items.back(), depth));
            } else {
                NoValue item;
                KX_CHECK(value(item, depth));
            }
            skip_space();
            if (pos_ >= text_.size()) return error("EOF while parsing a list", pos_);
            if (text_[pos_] == ',') { ++pos_; continue; }
            if (text_[pos_] == ']') { ++pos_; return {}; }
            return error("expected `,` or `]`", pos_);
        }
    }

    Status number(Node& v) {
        [[maybe_unused]] std::size_t start = pos_;
        auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
        if (text_[pos_] == '-') ++pos_;
        if (!digit()) return error("invalid number", pos_);
        if (text_[pos_] == '0') {
            ++pos_;
            if (digit()) return error("invalid number", pos_);
        } else {
            while (digit()) ++pos_;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digit()) return error("invalid number", pos_);
            while (digit()) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digit()) return error("invalid number", pos_);
            while (digit()) ++pos_;
        }
        v.type = Type::Number;
        if constexpr (Build) v.text.assign(text_.substr(start, pos_ - start));
        return {};
    }

    Result<std::uint32_t> hex4() {
        if (pos_ + 4 > text_.size()) return error("EOF while parsing a string", text_.size());
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= c - '0';
            else if (c >= 'a' && c <= 'f') cp |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') cp |= c - 'A' + 10;
            else return error("invalid escape", pos_ - 1);
        }
        return cp;
    }

    template <class Out> Status string(Out& out) {
        ++pos_;  // opening quotation mark
        for (;;) {
            std::size_t run = pos_;
            while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
                   static_cast<unsigned char>(text_[pos_]) >= 0x20)
                ++pos_;
            out.append(text_.substr(run, pos_ - run));
            if (pos_ >= text_.size()) return error("EOF while parsing a string", pos_);
            char c = text_[pos_];
            if (c == '"') { ++pos_; return {}; }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string", pos_);
            ++pos_;
            if (pos_ >= text_.size()) return error("EOF while parsing a string", pos_);
            char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = KX_TRY(hex4());
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape", pos_);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape", pos_);
                        pos_ += 2;
                        std::uint32_t low = KX_TRY(hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape", pos_);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return error("invalid escape", pos_ - 1);
            }
        }
    }
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser<true>(text).document(); }

Status validate(std::string_view text) {
    KX_CHECK(Parser<false>(text).document());
    return {};
}

std::size_t Cursor::string_end(std::size_t start, bool& escaped) const {
    // Names and paths are short: a plain scan beats library searches here.
    // The text is valid, so a closing quotation mark exists.
    const char* base = text_.data();
    const char* p = base + start + 1;
    escaped = false;
    for (;;) {
        while (*p != '"' && *p != '\\') ++p;
        if (*p == '"') return static_cast<std::size_t>(p - base);
        escaped = true;
        p += 2;  // past the escaped character, which may itself be a quotation mark
    }
}

std::string_view Cursor::key(std::string& scratch) {
    peek();
    bool escaped = false;
    std::size_t end = string_end(pos_, escaped);
    std::string_view name;
    if (escaped) {
        string(scratch);
        name = scratch;
    } else {
        name = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
    }
    peek();
    ++pos_;  // the colon
    return name;
}

void Cursor::string(std::string& out) {
    bool escaped = false;
    std::size_t end = string_end(pos_, escaped);
    if (!escaped) {
        out.assign(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return;
    }
    out.clear();
    std::size_t i = pos_ + 1;
    auto hex4 = [&] {
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text_[i++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= c - '0';
            else if (c >= 'a' && c <= 'f') cp |= c - 'a' + 10;
            else cp |= c - 'A' + 10;
        }
        return cp;
    };
    while (i < end) {
        std::size_t run = i;
        while (i < end && text_[i] != '\\') ++i;
        out.append(text_.substr(run, i - run));
        if (i >= end) break;
        char e = text_[i + 1];
        i += 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    i += 2;
                    std::uint32_t low = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: out.push_back(e);  // '"', '\\' or '/'
        }
    }
    pos_ = end + 1;
}

std::string_view Cursor::number() {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++pos_;
        else break;
    }
    return text_.substr(start, pos_ - start);
}

void Cursor::skip_value() {
    char c = peek();
    if (c == '"') {
        bool escaped = false;
        pos_ = string_end(pos_, escaped) + 1;
        return;
    }
    if (c != '{' && c != '[') {
        if (c == 't' || c == 'n') pos_ += 4;
        else if (c == 'f') pos_ += 5;
        else number();
        return;
    }
    int depth = 0;
    do {
        char d = text_[pos_];
        if (d == '"') {
            bool escaped = false;
            pos_ = string_end(pos_, escaped) + 1;
            continue;
        }
        if (d == '{' || d == '[') ++depth;
        else if (d == '}' || d == ']') --depth;
        ++pos_;
    } while (depth > 0);
}

std::size_t Cursor::count_items() const {
    Cursor probe = *this;
    probe.peek();
    probe.enter();
    std::size_t n = 0;
    if (probe.peek() == ']') return 0;
    do {
        probe.skip_value();
        ++n;
    } while (probe.more());
    return n;
}

std::string at_position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') { ++line; column = 0; }
        else ++column;
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

}  // namespace kxlib::json
