/*
 * Renders the configuration help for one scheme. The router builds the scheme's service, and a
 * service that implements DocumentedService lists its config fields. Each field is described on an
 * indented line under one of two headings.
 */
#include "cmd/brimlet/docs.hpp"

#include "pkg/format/format.hpp"
#include "pkg/router/router.hpp"
#include "util/text.hpp"

namespace brimlet::cli {

namespace {

std::string Describe(const format::FieldInfo& field) {
  std::string line;
  // A field with no query keys is set from parts of the URL, so it is shown by its name together
  // with those parts.
  if (field.Keys.empty()) {
    std::vector<std::string> parts;
    for (auto p : field.URLParts) parts.push_back(format::String(p));
    line = "  " + field.Name + " (URL " + text::Join(parts, ", ") + ")";
  } else {
    line = "  " + text::Join(field.Keys, ", ");
    // A required field gets no suffix; an optional one shows its default when it has one.
    if (!field.Required) line += field.DefaultValue.empty() ? " (optional)" : " (default " + field.DefaultValue + ")";
  }
  if (!field.Description.empty()) line += "\n      " + field.Description;
  return line + "\n";
}

}  // namespace

Result<std::string> Docs(const std::string& scheme) {
  auto service = router::newService(scheme);
  if (!service) return Fail(service.error());
  auto* documented = dynamic_cast<const format::DocumentedService*>(service->get());
  if (!documented) return std::string("(no configuration keys)\n");
  std::string url, keys;
  // Each field goes to the URL section or the query-key section, keeping the service's field
  // order.
  for (const auto& field : documented->ConfigFields()) (field.Keys.empty() ? url : keys) += Describe(field);
  std::string out;
  if (!url.empty()) out += "from the URL:\n" + url;
  if (!keys.empty()) out += "query keys:\n" + keys;
  return out.empty() ? std::string("(no configuration keys)\n") : out;
}

}  // namespace brimlet::cli
