// SPDX-License-Identifier: MIT
#pragma once
// A property a fuzz target checks: broken, it says which and aborts, so that libFuzzer keeps the
// input that broke it.

#include <cstdio>
#include <cstdlib>

inline void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}
