#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "relay/session.hpp"
#include "relay/startup.hpp"

using namespace brimlet;
using namespace brimlet::smtp::server;

TEST(Options, Forms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string url, addr, err_prefix;
  };
  const Case cases[] = {
      {{}, 0, "", "127.0.0.1:25", ""},
      {{"-notification-url", "logger://", "--addr", ":2525"}, 0, "logger://", ":2525", ""},
      {{"--notification-url=a=b", "-addr=[::1]:25"}, 0, "a=b", "[::1]:25", ""},
      {{"-addr", ":1", "rest", "-addr", ":2"}, 0, "", ":1", ""},  // parsing stops at the first non-option
      {{"--", "-addr", ":2"}, 0, "", "127.0.0.1:25", ""},
      {{"-h"}, 0, "", "", "Usage of relay:"},
      {{"--help"}, 0, "", "", "Usage of relay:"},
      {{"-x"}, 2, "", "", "flag provided but not defined: -x\nUsage of relay:"},
      {{"-addr"}, 2, "", "", "flag needs an argument: -addr\n"},
      {{"---addr=x"}, 2, "", "", "bad flag syntax: ---addr=x\n"},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions("relay", c.args);
    EXPECT_EQ(p.exit_status, c.status);
    if (p.settings) {
      EXPECT_EQ(p.settings->notificationURL, c.url);
      EXPECT_EQ(p.settings->addr, c.addr);
    } else {
      EXPECT_EQ(p.stderr_text.rfind(c.err_prefix, 0), 0u) << p.stderr_text;
      EXPECT_NE(p.stderr_text.find("SMTP server listening address in host:port format (default \"127.0.0.1:25\")"),
                std::string::npos);
      EXPECT_NE(p.stderr_text.find("Notification url"), std::string::npos);
    }
  }
}

TEST(Options, MailSwitchesFromCommandLineOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    bool mime, tempfail;
    std::string routes;
  };
  const Case cases[] = {
      {{}, {}, 0, false, false, ""},
      {{"-mime", "--routes", "r.toml", "--tempfail"}, {}, 0, true, true, "r.toml"},
      {{}, {{"BRIMLET_MIME", "1"}, {"BRIMLET_ROUTES", "e.toml"}, {"BRIMLET_TEMPFAIL", "true"}}, 0, true, true, "e.toml"},
      // The command line wins over the environment, also for switches turned off.
      {{"--mime=false", "--routes=c.toml"}, {{"BRIMLET_MIME", "1"}, {"BRIMLET_ROUTES", "e.toml"}}, 0, false, false, "c.toml"},
      {{}, {{"BRIMLET_TEMPFAIL", "0"}, {"BRIMLET_MIME", ""}}, 0, false, false, ""},
      {{"--tempfail=maybe"}, {}, 2, false, false, ""},
      {{}, {{"BRIMLET_MIME", "yes"}}, 2, false, false, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions("relay", c.args, [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_EQ(p.exit_status, c.status) << p.stderr_text;
    if (!p.settings) continue;
    EXPECT_EQ(p.settings->mime, c.mime);
    EXPECT_EQ(p.settings->tempfail, c.tempfail);
    EXPECT_EQ(p.settings->routes, c.routes);
  }
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brimlet-cred-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }
  static Getenv From(std::map<std::string, std::string> env) {
    return [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  Result<std::string> Lookup(std::map<std::string, std::string> env) {
    return readCredential("NOTIFICATION_URL", From(std::move(env)));
  }
  std::filesystem::path dir_;
};

TEST_F(Credentials, LookupOrder) {
  std::string file = Write("url.txt", "  \tfile://value\n\n");
  Write("notification_url", "\ndir://value  ");
  std::string dir = dir_.string();

  EXPECT_EQ(*Lookup({{"NOTIFICATION_URL", " env://v "}, {"NOTIFICATION_URL_FILE", file}}), " env://v ");
  EXPECT_EQ(*Lookup({{"NOTIFICATION_URL", ""}, {"NOTIFICATION_URL_FILE", file}, {"CREDENTIALS_DIRECTORY", dir}}),
            "file://value");
  EXPECT_EQ(*Lookup({{"NOTIFICATION_URL_FILE", ""}, {"CREDENTIALS_DIRECTORY", dir}}), "dir://value");
  EXPECT_EQ(*Lookup({{"CREDENTIALS_DIRECTORY", dir + "/./"}}), "dir://value");

  // An unreadable file is an error and the directory is not consulted.
  auto missing = Lookup({{"NOTIFICATION_URL_FILE", dir + "/nope"}, {"CREDENTIALS_DIRECTORY", dir}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nope"), std::string::npos);

  auto none = Lookup({{"CREDENTIALS_DIRECTORY", dir + "/empty-dir"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "credential NOTIFICATION_URL not found");
  EXPECT_EQ(Lookup({}).error().text(), "credential NOTIFICATION_URL not found");

  std::string blank = Write("blank", " \n\t ");
  auto b = Lookup({{"NOTIFICATION_URL_FILE", blank}});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "");
}

TEST_F(Credentials, SourceSaysWhereTheValueWasFound) {
  std::string file = Write("url.txt", " f://v\n");
  Write("notification_url", "d://v");
  std::string dir = dir_.string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string value, source;
  };
  const Case cases[] = {
      {{{"NOTIFICATION_URL", "e://v"}, {"NOTIFICATION_URL_FILE", file}}, "e://v", "NOTIFICATION_URL"},
      {{{"NOTIFICATION_URL_FILE", file}, {"CREDENTIALS_DIRECTORY", dir}}, "f://v",
       "file " + file + " (NOTIFICATION_URL_FILE)"},
      {{{"CREDENTIALS_DIRECTORY", dir + "/"}}, "d://v", "file " + dir + "/notification_url (CREDENTIALS_DIRECTORY)"},
  };
  for (const auto& c : cases) {
    auto found = findCredential("NOTIFICATION_URL", From(c.env));
    ASSERT_TRUE(found && *found) << c.source;
    EXPECT_EQ((*found)->value, c.value);
    EXPECT_EQ((*found)->source, c.source);
  }
  // Nothing found is no error; an unreadable file is, naming the file and why.
  auto none = findCredential("NOTIFICATION_URL", From({{"CREDENTIALS_DIRECTORY", dir + "/none"}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unreadable = findCredential("NOTIFICATION_URL", From({{"NOTIFICATION_URL_FILE", dir + "/nope"}}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "open " + dir + "/nope: No such file or directory");
}

TEST(ValidateAddr, HostPortRules) {
  EXPECT_FALSE(validateAddr(":2525"));
  EXPECT_FALSE(validateAddr("[::1]:2525"));
  EXPECT_FALSE(validateAddr("localhost:smtp"));
  EXPECT_EQ(validateAddr("localhost").text(), "invalid address: address localhost: missing port in address");
  EXPECT_TRUE(validateAddr("::1:25"));
}

TEST(Chunks, Boundaries) {
  auto sizes = [](std::string_view text) {
    std::vector<std::size_t> out;
    std::string joined;
    for (auto c : mail::splitStringIntoChunks(text)) {
      out.push_back(c.size());
      joined += c;
    }
    EXPECT_EQ(joined, text);
    return out;
  };
  using V = std::vector<std::size_t>;
  EXPECT_EQ(sizes(""), V{});
  EXPECT_EQ(sizes(std::string(4000, 'a')), V{4000});
  EXPECT_EQ(sizes(std::string(4001, 'a')), (V{4000, 1}));
  EXPECT_EQ(sizes(std::string(10000, 'a')), (V{4000, 4000, 2000}));
  // A three-byte character at 3999..4001 moves to the second chunk whole.
  std::string euro = std::string(3999, 'a') + "\xe2\x82\xac" + "b";
  EXPECT_EQ(sizes(euro), (V{3999, 4}));
  // A four-byte character ending exactly at 4000 stays.
  EXPECT_EQ(sizes(std::string(3996, 'a') + "\xf0\x9f\x98\x80" + "z"), (V{4000, 1}));
  // Invalid UTF-8: a run of continuation bytes stops the cut at 3995.
  std::string cont = std::string(3990, 'a') + std::string(20, '\x80');
  EXPECT_EQ(sizes(cont), (V{3995, 15}));
}
