#pragma once
// The configuration model: field tables, the value codec, the format tree and the
// property key resolver. Services include this one header.

#include "dispatch/format/codec.hpp"
#include "dispatch/format/field.hpp"
#include "dispatch/format/node.hpp"
#include "dispatch/format/resolver.hpp"
