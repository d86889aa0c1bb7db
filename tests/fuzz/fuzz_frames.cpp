// The frame receiver, fed through a socket pair. The input is the byte stream
// a server sends. Properties: recv_content and recv_file accept exactly the
// streams that an independent reading of the frame format accepts, and give
// the same bytes; what they accept, sent again by send_content, reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kxlib/digest.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"

namespace {

std::uint64_t be64(std::string_view s) {
    std::uint64_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    return v;
}

// One content by the frame format, or nothing when the stream is not one.
std::optional<std::string> reference(std::string_view in, std::uint8_t mark) {
    std::string data;
    for (;;) {
        if (in.size() < 10) return std::nullopt;
        auto head = in.substr(0, 10);
        in.remove_prefix(10);
        std::uint64_t size = be64(head.substr(2, 8));
        if (static_cast<std::uint8_t>(head[0]) != mark || size > kxlib::frame_size ||
            static_cast<std::uint8_t>(head[1]) > 1 || in.size() < size)
            return std::nullopt;
        if (head[1] == 0) {
            data.append(in.substr(0, size));
            in.remove_prefix(size);
            continue;
        }
        auto digest = in.substr(0, size);
        in.remove_prefix(size);
        if (in.size() < 8 || be64(in.substr(0, 8)) != data.size()) return std::nullopt;
        kxlib::ContentHasher hasher;
        hasher.update(data.data(), data.size());
        if (digest != hasher.text()) return std::nullopt;
        return data;
    }
}

class Collect : public kxlib::ByteSink {
public:
    kxlib::Status write(const char* data, std::size_t size) override {
        bytes.append(data, size);
        return {};
    }
    std::string bytes;
};

// A connection whose peer has sent `stream` and closed its side.
kxlib::Connection fed(std::string_view stream) {
    auto pair = kxlib::platform::socket_pair();
    FUZZ_REQUIRE(pair.has_value());
    FUZZ_REQUIRE(pair->second.write_all(stream.data(), stream.size()).has_value());
    return std::move(pair->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Socket buffers hold this much without a reader.
    if (size > 64 * 1024) return 0;
    std::string_view stream(reinterpret_cast<const char*>(data), size);

    auto expected = reference(stream, kxlib::message_mark);
    kxlib::Connection conn = fed(stream);
    auto content = kxlib::recv_content(conn);
    FUZZ_REQUIRE(content.has_value() == expected.has_value());
    if (content) FUZZ_REQUIRE(*content == *expected);

    auto expected_file = reference(stream, kxlib::file_mark);
    kxlib::Connection file_conn = fed(stream);
    Collect sink;
    auto file = kxlib::recv_file(file_conn, sink);
    FUZZ_REQUIRE(file.has_value() == expected_file.has_value());
    if (file) FUZZ_REQUIRE(sink.bytes == *expected_file);

    if (content) {
        auto pair = kxlib::platform::socket_pair();
        FUZZ_REQUIRE(pair.has_value());
        FUZZ_REQUIRE(kxlib::send_content(pair->second, *content).has_value());
        auto again = kxlib::recv_content(pair->first);
        FUZZ_REQUIRE(again.has_value() && *again == *content);
    }
    return 0;
}
