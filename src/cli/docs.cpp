/*
 * Builds the readable listing of a scheme's configuration fields from router::FieldsOf. It writes
 * a header line, then the fields that fill URL parts, then the fields with query keys, sorted by
 * their first key. Each keyed field shows its aliases, its default or "required", its enum names
 * and its description.
 */
#include "cli/docs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dispatch/format/format.hpp"
#include "dispatch/router/router.hpp"
#include "base/text.hpp"

namespace brimlet::cli {

Result<std::string> Docs(const std::string& scheme) {
  auto listed = router::FieldsOf(scheme);
  if (!listed) return Fail(listed.error());
  const std::vector<format::FieldInfo>& fields = *listed;

  std::string out = fmt::format("{} service\n", text::ToLower(scheme));
  std::vector<const format::FieldInfo*> keyed, parts;
  for (const auto& f : fields) {
    // A field with both keys and URL parts goes into both lists and is listed twice.
    if (!f.Keys.empty()) keyed.push_back(&f);
    if (!f.URLParts.empty()) parts.push_back(&f);
  }
  if (!parts.empty()) {
    out += "\nURL parts:\n";
    for (const auto* f : parts) {
      std::vector<std::string> names;
      for (auto p : f->URLParts) names.push_back(text::ToLower(format::String(p)));
      out += fmt::format("  {:<16} {}\n", f->Name, text::Join(names, ", "));
    }
  }
  if (keyed.empty()) {
    out += "\nNo query keys.\n";
    return out;
  }
  // Only fields with at least one key are in keyed, so Keys[0] exists. std::sort is not stable, so
  // fields sharing a first key come out in an unspecified order.
  std::sort(keyed.begin(), keyed.end(), [](auto* a, auto* b) { return a->Keys[0] < b->Keys[0]; });
  out += "\nQuery keys:\n";
  for (const auto* f : keyed) {
    std::string line = "  " + f->Keys[0];
    if (f->Keys.size() > 1) {
      std::vector<std::string> aliases(f->Keys.begin() + 1, f->Keys.end());
      line += " (alias " + text::Join(aliases, ", ") + ")";
    }
    // The default is quoted so that leading or trailing spaces in it stay visible.
    if (!f->Required) line += "  default: " + text::Quote(f->DefaultValue);
    else line += "  required";
    if (f->EnumFormatter) line += "  one of: " + text::Join(f->EnumFormatter->Names(), ", ");
    out += line + "\n";
    if (!f->Description.empty()) out += "      " + f->Description + "\n";
  }
  return out;
}

}  // namespace brimlet::cli
