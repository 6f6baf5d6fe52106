#include <gtest/gtest.h>

#include <string>

#include "dispatch/send.hpp"

using namespace brimlet;

// Check reads a URL as Send would, with no request: what reaches no host passes, what no
// service can use fails with the service's own text, which never holds the URL's secret.
TEST(Check, ServicesJudgeTheirURLsWithoutTheNetwork) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"logger://", ""},
      // Port 1 on loopback answers nothing: accepted all the same, since nothing is contacted.
      {"discord://S3cretTok@123", ""},
      {"generic+http://127.0.0.1:1/hook?token=S3cretTok", ""},
      {"matrix://bot:S3cretTok@127.0.0.1:1/?rooms=!r:h&disabletls=yes", ""},
      {"smtp://u:S3cretTok@127.0.0.1:1/?from=a@b&to=c@d", ""},
      {"nosuch://u:S3cretTok@host/", "unknown service \"nosuch\""},
      {"discord://S3cretTok", "token missing from config URL"},
      {"discord+https://S3cretTok@host/x", "custom URLs are not supported by 'discord' service"},
      {"logger://u:S3cretTok@h:bad/", "invalid port after host"},
      {"telegram://S3cretTok@telegram?chats=1", "invalid telegram token"},
  };
  for (const auto& c : cases) {
    Error err = Check(c.url);
    EXPECT_EQ(err.text(), c.want) << c.url;
    EXPECT_EQ(err.text().find("S3cretTok"), std::string::npos) << err.text();
  }
}

TEST(TakesOf, TitleAndFilesOnlyWhereTheConfigurationSendsThem) {
  const struct {
    const char* url;
    bool sends;
    bool files = false;
  } cases[] = {
      {"generic://127.0.0.1:1/x", false},
      {"generic://127.0.0.1:1/x?template=json", true, true},
      {"generic://127.0.0.1:1/x?template=JSON", true, true},
      {"generic://127.0.0.1:1/x?template=Json", false},
      {"generic+http://127.0.0.1:1/x?template=json", false},  // the webhook's own query
      {"discord://token@channel", true, true},
      {"discord://token@channel?json=yes", false, true},
      {"ifttt://key/?events=e", false},
      {"ifttt://key/?events=e&titlevalue=1", true},
      {"matrix://user:pass@host/", false, true},
      {"mattermost://host/token", false},
      {"ntfy://ntfy.sh/topic", true, true},
      {"smtp://host/?from=a@b&to=c@d", true, true},
      {"logger://", false},
      {"nosuch://x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TakesOf(c.url).title, c.sends) << c.url;
    EXPECT_EQ(TakesOf(c.url).files, c.files) << c.url;
  }
}
