#pragma once
// The KX method catalogue as data: name, docstring (text signature included),
// parameters with kinds and defaults, handler, calling form and borrow kind.
#include <cstdint>
#include <span>
#include <vector>

#include "kxm/methods/methods.h"

namespace kxm {

enum class Kind { Text, OptText, Integer, Flag, TextList, IntegerList };

struct Param {
    const char* name;
    Kind kind;
    bool required = false;
    const char* text_default = "";
    std::int64_t integer_default = 0;
    bool flag_default = false;
};

enum class Form { Static, NoArgs, Keywords };
enum class Borrow { Shared, Exclusive };

struct Method {
    const char* name;
    const char* doc;
    std::vector<Param> params;
    methods::Handler handler;
    Form form;
    Borrow borrow;
};

// The KX methods, in method-table order.
const std::vector<Method>& catalogue();
// The module function hash.
const Method& hash_function();
// The parameters of the KX constructor.
const Method& constructor();

}  // namespace kxm
