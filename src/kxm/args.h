#pragma once
// The converted arguments of one method call, read by parameter name.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kxm {

using ArgValue = std::variant<std::string, std::optional<std::string>, std::int64_t, bool,
                              std::vector<std::string>, std::vector<std::int64_t>>;

struct Args {
    std::vector<std::string_view> names;  // the catalogue's parameter names, in order
    std::vector<ArgValue> values;

    const std::string& text(std::string_view name) const { return std::get<std::string>(at(name)); }
    const std::optional<std::string>& opt_text(std::string_view name) const {
        return std::get<std::optional<std::string>>(at(name));
    }
    std::int64_t integer(std::string_view name) const { return std::get<std::int64_t>(at(name)); }
    bool flag(std::string_view name) const { return std::get<bool>(at(name)); }
    const std::vector<std::string>& texts(std::string_view name) const {
        return std::get<std::vector<std::string>>(at(name));
    }
    const std::vector<std::int64_t>& integers(std::string_view name) const {
        return std::get<std::vector<std::int64_t>>(at(name));
    }

private:
    // A name the catalogue does not list is a programming error caught by every test of the method.
    const ArgValue& at(std::string_view name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return values[i];
        std::abort();
    }
};

}  // namespace kxm
