#pragma once
// The version of this build.

#include <string_view>

namespace brimlet {

// The project version, followed by the commit in parentheses when built from a checkout:
// "0.9.0 (abc1234)". Defined in a file that the build writes (cmake/version.cmake).
std::string_view VersionText();

}  // namespace brimlet
