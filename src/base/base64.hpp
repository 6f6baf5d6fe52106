#pragma once
// Standard base64 with padding (RFC 4648, section 4): HTTP Basic credentials, SMTP AUTH on
// both sides of the wire.

#include <optional>
#include <string>
#include <string_view>

namespace brimlet::base64 {

std::string Encode(std::string_view in);
// The decoded bytes; nullopt for anything but whole, padded groups of the standard alphabet.
std::optional<std::string> Decode(std::string_view in);

}  // namespace brimlet::base64
