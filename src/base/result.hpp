#pragma once
// Fallible operations return Result; no exception crosses a module boundary.
#include <string>
#include <tl/expected.hpp>

namespace wm {

template <class T, class E = std::string>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Shorthand for returning an error text: `return fail("bad thing: {}", x);` is
// not provided on purpose (formatting lives with the caller); use
// `return unexpected(std::string{...})`.

}  // namespace wm
