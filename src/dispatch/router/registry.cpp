// The schemes this build can deliver to. Each service module adds its line here.
#include "dispatch/router/router.hpp"
#include "dispatch/services/bark/bark.hpp"
#include "dispatch/services/discord/discord.hpp"
#include "dispatch/services/generic/generic.hpp"
#include "dispatch/services/googlechat/googlechat.hpp"
#include "dispatch/services/gotify/gotify.hpp"
#include "dispatch/services/ifttt/ifttt.hpp"
#include "dispatch/services/join/join.hpp"
#include "dispatch/services/logger/logger.hpp"
#include "dispatch/services/matrix/matrix.hpp"
#include "dispatch/services/mattermost/mattermost.hpp"
#include "dispatch/services/ntfy/ntfy.hpp"
#include "dispatch/services/opsgenie/opsgenie.hpp"
#include "dispatch/services/pushbullet/pushbullet.hpp"
#include "dispatch/services/pushover/pushover.hpp"
#include "dispatch/services/rocketchat/rocketchat.hpp"
#include "dispatch/services/slack/slack.hpp"
#include "dispatch/services/smtp/smtp.hpp"
#include "dispatch/services/teams/teams.hpp"
#include "dispatch/services/telegram/telegram.hpp"
#include "dispatch/services/zulip/zulip.hpp"

namespace brimlet::router {

namespace {

template <class S>
ServicePtr make() {
  return std::make_unique<S>();
}

}  // namespace

const std::map<std::string, Factory, std::less<>>& serviceMap() {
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
