#pragma once
// Whole-file reading, private files and path joining.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet::fs {

// The error reads "open PATH: reason" as the operating system words it.
Result<std::string> ReadFile(const std::string& path);
// Creates path when missing and leaves it readable and writable by its owner alone (0600),
// whatever the umask.
Error CreatePrivate(const std::string& path);
// Joins and cleans a path ("a/../b" -> "b", repeated slashes collapsed).
std::string Join(std::string_view dir, std::string_view name);
std::string Clean(std::string_view path);

}  // namespace brimlet::fs
