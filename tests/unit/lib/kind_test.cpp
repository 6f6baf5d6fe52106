#include <gtest/gtest.h>

#include "lib/kind.hpp"

using namespace brimlet;

TEST(Kind, IsNumeric) {
  using kind::Kind;
  for (Kind k : {Kind::Int, Kind::Int8, Kind::Uint64, Kind::Uintptr, Kind::Float32, Kind::Complex128})
    EXPECT_TRUE(kind::IsNumeric(k)) << kind::Name(k);
  for (Kind k : {Kind::Bool, Kind::String, Kind::Slice, Kind::Map, Kind::Struct, Kind::Pointer, Kind::Invalid})
    EXPECT_FALSE(kind::IsNumeric(k)) << kind::Name(k);
}
