#include <gtest/gtest.h>

#include "lib/template.hpp"

using namespace brimlet;

TEST(Template, RendersAndTrims) {
  const std::map<std::string, std::string> data = {{"title", "T"}, {"message", "m"}};
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"{{.title}}: {{ .message }}", "T: m"},
      {"a \t\r\n{{- index . \"title\" -}}\n b", "aTb"},
      {"{{.}}", "map[message:m title:T]"},
      {"{{.missing}}", "<no value>"},
      // Only ASCII white space is trimmed: U+00A0 and the A0 byte of "\xc3\xa0" stay.
      {"\xc3\xa0\xc2\xa0{{- .title -}}\xc2\xa0\v", "\xc3\xa0\xc2\xa0T\xc2\xa0\v"},
  };
  for (const auto& c : cases) {
    auto t = tmpl::Template::Parse(c.body);
    ASSERT_TRUE(t) << c.body;
    auto out = t->Execute(data);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want) << c.body;
  }
}

TEST(Template, RejectsWhatItCannotRender) {
  for (std::string body : {"{{.title", "{{ printf \"%s\" .x }}", "{{\xc2\xa0.title}}", "{{-}}", "{{index . \"a\"b\"}}"})
    EXPECT_FALSE(tmpl::Template::Parse(body)) << body;
}
