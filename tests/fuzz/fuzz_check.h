#pragma once
// Property checks of the fuzz harnesses: a failed property aborts, which the
// fuzzer records as a finding with the input that caused it.
#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(cond)                                                              \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)
