/*
 * Parses a template body once into a list of pieces, each either literal text or a lookup key, and
 * renders that list against a string map. Parse scans for "{{ ... }}" actions, applies any "-"
 * trim markers to the text around them, and turns each supported action form into a key. Execute
 * then joins text pieces and looked-up values in order. Text between two actions is gathered into
 * one piece, so two text pieces are never adjacent, and text trimmed to nothing adds no piece.
 */
#include "lib/template.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace brimlet::tmpl {

namespace {

// Trim markers and actions know only these four spaces; a byte of a multi-byte
// character is never one.
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips only the four space bytes from both ends; an all-space string becomes empty.
std::string_view TrimSpaceBytes(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// i is the scan position in body; pending collects literal text since the last action and is
// emitted as a piece only when an action or the end is reached.
Result<Template> Template::Parse(std::string_view body) {
  Template t;
  std::string pending;
  std::size_t i = 0;
  while (i < body.size()) {
    auto open = body.find("{{", i);
    if (open == std::string_view::npos) {
      pending.append(body.substr(i));
      break;
    }
    pending.append(body.substr(i, open - i));
    auto close = body.find("}}", open + 2);
    // A "{{" with no later "}}" fails the whole parse rather than being kept as text.
    if (close == std::string_view::npos) return Fail("template: unclosed action");
    std::string_view action = body.substr(open + 2, close - open - 2);
    bool trim_left = false, trim_right = false;
    // The marker needs a space byte after the dash: "{{- .a}}" trims, "{{-.a}}" does not. Only the
    // dash is removed here; the space goes with TrimSpaceBytes below.
    if (action.size() >= 2 && action[0] == '-' && IsSpaceByte(action[1])) {
      trim_left = true;
      action.remove_prefix(1);
    }
    // Same rule on the right: "{{.a -}}" trims, "{{.a-}}" does not.
    if (action.size() >= 2 && action.back() == '-' && IsSpaceByte(action[action.size() - 2])) {
      trim_right = true;
      action.remove_suffix(1);
    }
    // Only text gathered since the previous action can be trimmed, because earlier text has
    // already become a piece.
    if (trim_left) {
      while (!pending.empty() && IsSpaceByte(pending.back())) pending.pop_back();
    }
    std::string act(TrimSpaceBytes(action));
    std::string key;
    if (act == ".") {
      key = ".";
    } else if (act.size() > 1 && act[0] == '.' && std::all_of(act.begin() + 1, act.end(), IsIdentChar)) {
      key = act.substr(1);
    } else if (text::HasPrefix(act, "index . \"") && act.size() >= 10 && act.back() == '"') {
      key = act.substr(9, act.size() - 10);
      // A quote inside the key is refused, so no escaped quotes are supported.
      if (key.find('"') != std::string::npos) return Fail("template: bad index argument");
    } else {
      return Fail("template: unsupported action " + text::Quote(act));
    }
    if (!pending.empty()) t.pieces_.push_back({true, std::move(pending)});
    // pending was moved from, so it is cleared before it is reused.
    pending.clear();
    t.pieces_.push_back({false, std::move(key)});
    i = close + 2;
    // Space bytes after "}}" are skipped in body itself, so they never reach pending.
    if (trim_right) {
      while (i < body.size() && IsSpaceByte(body[i])) ++i;
    }
  }
  if (!pending.empty()) t.pieces_.push_back({true, std::move(pending)});
  return t;
}

Result<std::string> Template::Execute(const std::map<std::string, std::string>& data) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (p.is_text) {
      out += p.value;
    } else if (p.value == ".") {
      // Lists the whole map in its key order, e.g. {a:1, b:2} gives "map[a:1 b:2]" and an empty
      // map gives "map[]".
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : data) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
      }
      out += "]";
    } else {
      auto it = data.find(p.value);
      out += it == data.end() ? std::string("<no value>") : it->second;
    }
  }
  return out;
}

}  // namespace brimlet::tmpl
