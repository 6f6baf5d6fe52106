// The schemes this build can deliver to. Each service module adds its line here.
#include "pkg/router/router.hpp"
#include "pkg/services/bark/bark.hpp"
#include "pkg/services/discord/discord.hpp"
#include "pkg/services/generic/generic.hpp"
#include "pkg/services/googlechat/googlechat.hpp"
#include "pkg/services/gotify/gotify.hpp"
#include "pkg/services/ifttt/ifttt.hpp"
#include "pkg/services/join/join.hpp"
#include "pkg/services/logger/logger.hpp"
#include "pkg/services/matrix/matrix.hpp"
#include "pkg/services/mattermost/mattermost.hpp"
#include "pkg/services/ntfy/ntfy.hpp"
#include "pkg/services/opsgenie/opsgenie.hpp"
#include "pkg/services/pushbullet/pushbullet.hpp"
#include "pkg/services/pushover/pushover.hpp"
#include "pkg/services/rocketchat/rocketchat.hpp"
#include "pkg/services/slack/slack.hpp"
#include "pkg/services/smtp/smtp.hpp"
#include "pkg/services/teams/teams.hpp"
#include "pkg/services/telegram/telegram.hpp"
#include "pkg/services/zulip/zulip.hpp"

namespace brimlet::router {

namespace {

// Default-constructs service S and returns it as the owning ServicePtr, so each lookup through the
// map yields a fresh instance.
template <class S>
ServicePtr make() {
  return std::make_unique<S>();
}

}  // namespace

const std::map<std::string, Factory, std::less<>>& serviceMap() {
  // A function-local static, built once on the first call with thread-safe initialisation; every
  // later call returns the same map. The transparent comparator allows lookup by string_view
  // without building a string. Both "hangouts" and "googlechat" point to the googlechat service,
  // so either scheme builds the same type.
  static const std::map<std::string, Factory, std::less<>> registry = {
      {"bark", &make<services::bark::Service>},
      {"discord", &make<services::discord::Service>},
      {"generic", &make<services::generic::Service>},
      {"googlechat", &make<services::googlechat::Service>},
      {"gotify", &make<services::gotify::Service>},
      {"hangouts", &make<services::googlechat::Service>},
      {"ifttt", &make<services::ifttt::Service>},
      {"join", &make<services::join::Service>},
      {"logger", &make<services::logger::Service>},
      {"matrix", &make<services::matrix::Service>},
      {"mattermost", &make<services::mattermost::Service>},
      {"ntfy", &make<services::ntfy::Service>},
      {"opsgenie", &make<services::opsgenie::Service>},
      {"pushbullet", &make<services::pushbullet::Service>},
      {"pushover", &make<services::pushover::Service>},
      {"rocketchat", &make<services::rocketchat::Service>},
      {"slack", &make<services::slack::Service>},
      {"smtp", &make<services::smtp::Service>},
      {"teams", &make<services::teams::Service>},
      {"telegram", &make<services::telegram::Service>},
      {"zulip", &make<services::zulip::Service>},
  };
  return registry;
}

}  // namespace brimlet::router
