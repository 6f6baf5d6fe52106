#pragma once
// The icon of a webhook payload, given either by address or by emoji name.

#include <string>
#include <string_view>

namespace brimlet::standard {

struct IconFields {
  std::string IconEmoji;
  std::string IconURL;

  // An icon holding "http://" or "https://" is an address, any other an emoji name.
  void SetIcon(std::string_view icon) {
    IconURL.clear();
    IconEmoji.clear();
    if (icon.empty()) return;
    bool isURL = icon.find("http://") != std::string_view::npos || icon.find("https://") != std::string_view::npos;
    (isURL ? IconURL : IconEmoji) = std::string(icon);
  }
};

}  // namespace brimlet::standard
