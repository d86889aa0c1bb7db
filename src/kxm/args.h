#pragma once
// The converted arguments of one method call, in parameter order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kxm {

using ArgValue = std::variant<std::string, std::optional<std::string>, std::int64_t, bool,
                              std::vector<std::string>, std::vector<std::int64_t>>;

struct Args {
    std::vector<ArgValue> values;

    const std::string& text(std::size_t i) const { return std::get<std::string>(values[i]); }
    const std::optional<std::string>& opt_text(std::size_t i) const {
        return std::get<std::optional<std::string>>(values[i]);
    }
    std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(values[i]); }
    bool flag(std::size_t i) const { return std::get<bool>(values[i]); }
    const std::vector<std::string>& texts(std::size_t i) const {
        return std::get<std::vector<std::string>>(values[i]);
    }
    const std::vector<std::int64_t>& integers(std::size_t i) const {
        return std::get<std::vector<std::int64_t>>(values[i]);
    }
};

}  // namespace kxm
