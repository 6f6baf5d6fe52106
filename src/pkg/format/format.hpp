#pragma once
// The configuration model: field tables, the value codec, the format tree and the
// property key resolver. Services include this one header.

#include "pkg/format/codec.hpp"
#include "pkg/format/field.hpp"
#include "pkg/format/node.hpp"
#include "pkg/format/resolver.hpp"
