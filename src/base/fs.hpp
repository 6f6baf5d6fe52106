#pragma once
// Whole-file reading and path joining.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet::fs {

// The error reads "open PATH: reason" as the operating system words it.
Result<std::string> ReadFile(const std::string& path);
// Joins and cleans a path ("a/../b" -> "b", repeated slashes collapsed).
std::string Join(std::string_view dir, std::string_view name);
std::string Clean(std::string_view path);

}  // namespace brimlet::fs
