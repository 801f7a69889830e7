#pragma once

// Stands in for orvanta/error.hpp in the fuzz build: clang 14 cannot use libstdc++ 12's
// std::expected. The targets include headers that declare functions returning Result but
// never call them, so declarations are all they need.

namespace orvanta {

struct Error;
template <class T>
class Result;

}  // namespace orvanta
