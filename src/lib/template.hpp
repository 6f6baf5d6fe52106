#pragma once
// A minimal text template engine rendering a string map:
//   {{.key}}  {{ .key }}  {{index . "key"}}  {{.}} (whole map, as "map[k:v ...]")
// "{{-" and "-}}" trim the white space next to an action. Anything else inside
// an action is a parse error, so a template never fails silently.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brimlet::tmpl {

class Template {
 public:
  static Result<Template> Parse(std::string_view body);
  // A key missing from data renders as "<no value>".
  Result<std::string> Execute(const std::map<std::string, std::string>& data) const;

 private:
  struct Piece {
    bool is_text;
    std::string value;  // text, or the key ("." for the whole map)
  };
  std::vector<Piece> pieces_;
};

}  // namespace brimlet::tmpl
