/*
 * Checks JSON text in one pass, reads it back through a pull cursor, and writes escaped strings.
 * validate() runs a recursive Checker over the whole text and, when given a Layout, records every
 * array's element count in opening order. A Cursor built on the same text and Layout then skips,
 * decodes and counts without rechecking syntax, indexing the Layout by how many arrays it has
 * opened. decode_string_body() is a separate path for one string's contents that checks as it
 * decodes. All paths find quotation marks, backslashes and control bytes through plain_run_end or
 * copy_plain_run, which look at sixteen bytes at a time under SSE2.
 */
#include "kxlib/json.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kxlib::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes a code point as one to four UTF-8 bytes chosen by its range; for example 0xE9 becomes
// 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9 (0x80 | 0xE9 & 0x3F).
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

// Gives the value of one hexadecimal digit in either case, or -1 for any other byte, which the
// checking callers report as an invalid escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The unsigned cast makes bytes of 0x80 and up count as plain, so UTF-8 sequences pass through
// untouched while 0x00 to 0x1F stop the run.
bool ends_plain_run(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

#if defined(__SSE2__)
// Bit i is set where byte i of v ends a plain run of string contents.
unsigned run_stops(__m128i v) {
    // A byte is a control character when its unsigned minimum with 0x1F is itself: 0x0A gives
    // 0x0A, which is equal, while 0x41 gives 0x1F, which is not.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    // movemask takes the top bit of each compare lane, giving one bit per byte, so the lowest set
    // bit marks the first stop.
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(marks, control)));
}
#endif

// The first byte in [p, end) that ends a plain run of string contents: a
// quotation mark, a backslash or a control character; end when there is none.
// Sixteen bytes are looked at in one step where the processor allows it.
const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    // Whole 16-byte loads run only while that many bytes remain, so nothing past end is read; the
    // scalar loop below finishes the tail, or does all the work without SSE2.
    for (; end - p >= 16; p += 16) {
        if (const unsigned stops = run_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
            return p + __builtin_ctz(stops);
    }
#endif
    while (p < end && !ends_plain_run(*p)) ++p;
    return p;
}

// The checking pass: walks the whole text once, allocating nothing but the layout.
class Checker {
public:
    // layout may be null, and then array counts are not recorded.
    Checker(std::string_view text, Layout* layout) : text_(text), layout_(layout) {}

    Status document() {
        KX_CHECK(value(0));
        skip_space();
        // Only white space may follow the top-level value, so any byte left after skip_space() is
        // a fault.
        if (pos_ != text_.size()) return error("trailing characters", pos_);
        return {};
    }

private:
    std::string_view text_;
    Layout* layout_;
    std::size_t pos_ = 0;

    std::unexpected<Error> error(std::string_view what, std::size_t at) const {
        return fail(std::string(what) + at_position(text_, at));
    }

    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    // substr clamps at the end of the text, so a word cut short by EOF compares unequal and pos_
    // stays where it was.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Status value(int depth) {
        skip_space();
        if (pos_ >= text_.size()) return error("EOF while parsing a value", pos_);
        char c = text_[pos_];
        switch (c) {
            // Depth counts open containers: the top object is at depth 1 and an array inside it at
            // 2, and object() or array() refuses a container that would be at 129.
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't':
            case 'f':
            case 'n':
                // Tries each keyword in turn; a word that starts like one but differs, such as
                // tru, fails here with expected value.
                if (literal("true") || literal("false") || literal("null")) return {};
                return error("expected value", pos_);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                return error("expected value", pos_);
        }
    }

    // After a member or an element: true when a comma follows, false when the container closes.
    Result<bool> next_item(char close, std::string_view inside, std::string_view expected) {
        skip_space();
        if (pos_ >= text_.size()) return error(inside, pos_);
        if (text_[pos_] == ',') { ++pos_; return true; }
        if (text_[pos_] == close) { ++pos_; return false; }
        return error(expected, pos_);
    }

    Status object(int depth) {
        // This is checked before the brace is consumed, so the error points at the opening
        // bracket.
        if (depth > max_depth) return error("recursion limit exceeded", pos_);
        ++pos_;
        skip_space();
        // An empty object is accepted only right after the opening brace; a comma followed by }
        // fails later as key must be a string.
        if (pos_ < text_.size() && text_[pos_] == '}') { ++pos_; return {}; }
        do {
            skip_space();
            if (pos_ >= text_.size()) return error("EOF while parsing an object", pos_);
            if (text_[pos_] != '"') return error("key must be a string", pos_);
            KX_CHECK(string());
            skip_space();
            if (pos_ >= text_.size()) return error("EOF while parsing an object", pos_);
            if (text_[pos_] != ':') return error("expected `:`", pos_);
            ++pos_;
            KX_CHECK(value(depth));
        } while (KX_TRY(next_item('}', "EOF while parsing an object", "expected `,` or `}`")));
        return {};
    }

    Status array(int depth) {
        if (depth > max_depth) return error("recursion limit exceeded", pos_);
        std::size_t slot = 0;
        if (layout_) {
            // The slot is taken before any element is checked, so an outer array comes before the
            // arrays nested in it: [[1,2],[3]] records 2, 2, 1.
            slot = layout_->array_sizes.size();
            layout_->array_sizes.push_back(0);
        }
        ++pos_;
        skip_space();
        // An empty array returns with its slot left at 0.
        if (pos_ < text_.size() && text_[pos_] == ']') { ++pos_; return {}; }
        std::uint32_t count = 0;
        do {
            KX_CHECK(value(depth));
            ++count;
        } while (KX_TRY(next_item(']', "EOF while parsing a list", "expected `,` or `]`")));
        // The count is stored by index after the elements, because a reference taken earlier could
        // be invalidated when nested arrays' push_back reallocates the vector.
        if (layout_) layout_->array_sizes[slot] = count;
        return {};
    }

    // Follows the JSON number grammar of an optional minus, an integer part, an optional fraction
    // and an optional exponent, each needing at least one digit; -0.5e+3 passes, while 1. and 1e
    // fail.
    Status number() {
        auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
        if (text_[pos_] == '-') ++pos_;
        if (!digit()) return error("invalid number", pos_);
        // A leading 0 must stand alone in the integer part, so 01 fails at the 1.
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
        return {};
    }

    Result<std::uint32_t> hex4() {
        // Fewer than four bytes left is reported as an unfinished string at the end of the text.
        if (pos_ + 4 > text_.size()) return error("EOF while parsing a string", text_.size());
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(text_[pos_++]);
            if (digit < 0) return error("invalid escape", pos_ - 1);
            cp = (cp << 4) | static_cast<std::uint32_t>(digit);
        }
        return cp;
    }

    // Called with pos_ on the opening quotation mark, and returns with pos_ just past the closing
    // one.
    Status string() {
        ++pos_;  // opening quotation mark
        const char* base = text_.data();
        for (;;) {
            // Jumps over the run of plain bytes in one call and lands on the next quotation mark,
            // backslash or control byte.
            pos_ = static_cast<std::size_t>(plain_run_end(base + pos_, base + text_.size()) - base);
            if (pos_ >= text_.size()) return error("EOF while parsing a string", pos_);
            char c = text_[pos_];
            if (c == '"') { ++pos_; return {}; }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string", pos_);
            ++pos_;
            if (pos_ >= text_.size()) return error("EOF while parsing a string", pos_);
            switch (text_[pos_++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': {
                    std::uint32_t cp = KX_TRY(hex4());
                    // A low surrogate with no high surrogate before it is refused.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape", pos_);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape", pos_);
                        pos_ += 2;
                        std::uint32_t low = KX_TRY(hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape", pos_);
                    }
                    break;
                }
                default: return error("invalid escape", pos_ - 1);
            }
        }
    }
};

}  // namespace

// Clearing the layout first lets one Layout be reused across documents without stale counts.
Status validate(std::string_view text, Layout* layout) {
    if (layout) layout->array_sizes.clear();
    return Checker(text, layout).document();
}

// Starts one byte past the opening quotation mark and jumps run by run; any backslash it meets
// marks the string as escaped.
std::size_t Cursor::string_end(std::size_t start, bool& escaped) const {
    // The text is valid: a closing quotation mark exists and no control character comes first.
    const char* base = text_.data();
    const char* end = base + text_.size();
    const char* p = base + start + 1;
    escaped = false;
    for (;;) {
        p = plain_run_end(p, end);
        if (*p == '"') return static_cast<std::size_t>(p - base);
        escaped = true;
        p += 2;  // past the escaped character, which may itself be a quotation mark
    }
}

// Expects the cursor on a member name. A name without escapes is returned as a view into the text,
// with no copy.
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
    // peek() skips any white space between the name and its colon, which the next line steps over
    // without checking.
    peek();
    ++pos_;  // the colon
    return name;
}

// An unescaped string is copied straight from the text; otherwise the runs between backslashes are
// appended whole and each escape is decoded.
void Cursor::string(std::string& out) {
    bool escaped = false;
    const std::size_t end = string_end(pos_, escaped);
    if (!escaped) {
        out.assign(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return;
    }
    out.clear();
    out.reserve(end - pos_ - 1);  // escapes only shrink the text
    const char* base = text_.data();
    std::size_t i = pos_ + 1;
    auto hex4 = [&] {
        std::uint32_t cp = 0;
        // There is no digit check here, because validate() has already accepted every escape.
        for (int k = 0; k < 4; ++k) cp = (cp << 4) | static_cast<std::uint32_t>(hex_digit(text_[i++]));
        return cp;
    };
    while (i < end) {
        // Only backslashes matter inside a validated string, since its end is already known.
        const void* found = std::memchr(base + i, '\\', end - i);
        const std::size_t run_end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - base) : end;
        out.append(base + i, run_end - i);
        i = run_end;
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

// Takes every byte that can appear in a number without checking the grammar again; the caller
// parses the returned view.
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
        // Literals are stepped over by their length: true and null are four bytes, and false is
        // five.
        if (c == 't' || c == 'n') pos_ += 4;
        else if (c == 'f') pos_ += 5;
        else number();
        return;
    }
    // Strings are jumped over whole, so brackets inside them do not change depth; the loop ends
    // just past the bracket that closes the first one.
    int depth = 0;
    do {
        char d = text_[pos_];
        if (d == '"') {
            bool escaped = false;
            pos_ = string_end(pos_, escaped) + 1;
            continue;
        }
        // Arrays opened while skipping still count, so arrays_ keeps matching the layout's order
        // for the values that follow.
        if (d == '[') ++arrays_;
        if (d == '{' || d == '[') ++depth;
        else if (d == '}' || d == ']') --depth;
        ++pos_;
    } while (depth > 0);
}

std::size_t Cursor::count_items() const {
    // With a layout, arrays_ is exactly the index of the array at the cursor, since counts are
    // stored in opening order.
    if (layout_ && arrays_ < layout_->array_sizes.size()) return layout_->array_sizes[arrays_];
    // Otherwise a copy walks ahead, which leaves this cursor where it was.
    Cursor probe = *this;
    probe.peek();
    probe.enter();
    std::size_t n = 0;
    // An array that closes at once has no elements.
    if (probe.peek() == ']') return 0;
    do {
        probe.skip_value();
        ++n;
    } while (probe.more());
    return n;
}

namespace {

// Copies the plain run at p to dst, up to the first byte that ends it (see
// plain_run_end), and returns that byte's place; both pointers move past the
// run. dst may be written up to sixteen bytes past the run, never further than
// p is from the start of its text: the caller's buffer is as long as the text.
const char* copy_plain_run(const char* p, const char* end, char*& dst) {
#if defined(__SSE2__)
    // All sixteen bytes are stored before the stop is known; the extra bytes past the stop are
    // overwritten later or lie beyond the returned length.
    for (; end - p >= 16; p += 16, dst += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        if (const unsigned stops = run_stops(v)) {
            const unsigned n = static_cast<unsigned>(__builtin_ctz(stops));
            dst += n;
            return p + n;
        }
    }
#endif
    while (p < end && !ends_plain_run(*p)) *dst++ = *p++;
    return p;
}

// Writes without bounds checks into the buffer the caller sized to the body, which is never
// outgrown because every escape is at least as long as what it decodes to.
struct RawOut {
    char* at;
    void push_back(char c) { *at++ = c; }
};

}  // namespace

// Unlike Cursor::string, this checks as it decodes, so it can run on text validate() never saw.
bool decode_string_body(std::string_view body, std::string& out) {
    bool valid = true;
    // Escapes only shrink the text: the body's length is room enough.
    out.resize_and_overwrite(body.size(), [&](char* buf, std::size_t) -> std::size_t {
        RawOut dst{buf};
        const char* p = body.data();
        const char* const end = p + body.size();
        auto hex4 = [&](std::uint32_t& cp) {
            // Refuses when fewer than four bytes remain or any of them is not a hex digit.
            if (end - p < 4) return false;
            cp = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hex_digit(*p++);
                if (digit < 0) return false;
                cp = (cp << 4) | static_cast<std::uint32_t>(digit);
            }
            return true;
        };
        auto escape = [&]() {
            // Also reached on an unescaped quotation mark or a control byte, which are refused
            // here because they are not a backslash.
            if (*p != '\\' || end - p < 2) return false;
            const char e = p[1];
            p += 2;
            switch (e) {
                case '"':
                case '\\':
                case '/': dst.push_back(e); return true;
                case 'b': dst.push_back('\b'); return true;
                case 'f': dst.push_back('\f'); return true;
                case 'n': dst.push_back('\n'); return true;
                case 'r': dst.push_back('\r'); return true;
                case 't': dst.push_back('\t'); return true;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
                        p += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(dst, cp);
                    return true;
                }
                default: return false;
            }
        };
        for (;;) {
            p = copy_plain_run(p, end, dst.at);
            // Reaching end after a run means all input was consumed, and the bytes written so far
            // give the string's length.
            if (p == end) return static_cast<std::size_t>(dst.at - buf);
            if (!escape()) {
                valid = false;
                // On any fault out is left empty and false is returned.
                return 0;
            }
        }
    });
    return valid;
}

std::string at_position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') { ++line; column = 0; }
        else ++column;
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

// Wraps s in quotation marks, copying plain runs whole and escaping only the bytes that stop them;
// bytes 0x80 and up pass through unchanged.
void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const char* stop = plain_run_end(p, end);
        out.append(p, static_cast<std::size_t>(stop - p));
        if (stop == end) break;
        // The stop byte is consumed here, whichever escape it gets.
        p = stop + 1;
        const unsigned char c = static_cast<unsigned char>(*stop);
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
    out.push_back('"');
}

}  // namespace kxlib::json
