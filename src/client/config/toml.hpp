#pragma once
// toml++ with its internal checks compiled out. Some of them fire on
// malformed input in debug builds (and become optimiser assumptions in clang
// release builds); the parser goes on to report that input as an error itself.

#pragma push_macro("NDEBUG")
#undef NDEBUG
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")
