/*
 * Lists the value kinds as a one-byte enum and classifies them with constexpr tests. IsNumeric,
 * IsSigned and IsUnsigned compare against ranges of enumerators, so they depend on the declared
 * order, and adding an enumerator between Int and Uintptr changes their answers. Name gives each
 * kind a lower-case name.
 */
#pragma once
// The value kinds a configuration field can have, with their printable names.

#include <cstdint>
#include <string_view>

namespace brimlet::kind {

enum class Kind : std::uint8_t {
  Invalid,
  Bool,
  Int,  // platform width (64 bits)
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // platform width (64 bits)
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  Array,
  Map,
  Pointer,
  Slice,
  String,
  Struct,
};

constexpr bool IsNumeric(Kind k) {
  // The range takes every signed and unsigned integer kind including Uintptr; float and complex
  // kinds are listed one by one, while Bool, String and the composite kinds are not numeric.
  return (k >= Kind::Int && k <= Kind::Uintptr) || k == Kind::Float32 || k == Kind::Float64 || k == Kind::Complex64 ||
         k == Kind::Complex128;
}

constexpr std::string_view Name(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::Array: return "array";
    case Kind::Map: return "map";
    // Pointer prints as "ptr", not as its enumerator name.
    case Kind::Pointer: return "ptr";
    case Kind::Slice: return "slice";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
    // Invalid and any value outside the list both print as "invalid".
    default: return "invalid";
  }
}

// Int through Int64, so Int8 counts as signed and Uint8 does not.
constexpr bool IsSigned(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
// Unsigned integers except the address-width one.
constexpr bool IsUnsigned(Kind k) { return k >= Kind::Uint && k <= Kind::Uint64; }

}  // namespace brimlet::kind
