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

// A plain function pointer serves as factory, so Scheme carries no captured state.
template <class S>
ServicePtr make() {
  return std::make_unique<S>();
}

// A service type naming a ConfigType also gets its field table through format::GetFieldInfos; any
// other gets a null fields pointer, which FieldsOf answers with an empty list.
template <class S>
constexpr Scheme entry() {
  // With if constexpr, GetFieldInfos is never instantiated for a service without ConfigType, so
  // such a service still compiles.
  if constexpr (requires { typename S::ConfigType; }) {
    return {&make<S>, &format::GetFieldInfos<typename S::ConfigType>};
  } else {
    return {&make<S>};
  }
}

}  // namespace

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe. Keys are lower-case, which newService and FieldsOf match by lower-casing the scheme
// they look up. hangouts and googlechat map to the same service type.
const std::map<std::string, Scheme, std::less<>>& serviceMap() {
  static const std::map<std::string, Scheme, std::less<>> registry = {
      {"bark", entry<services::bark::Service>()},
      {"discord", entry<services::discord::Service>()},
      {"generic", entry<services::generic::Service>()},
      {"googlechat", entry<services::googlechat::Service>()},
      {"gotify", entry<services::gotify::Service>()},
      {"hangouts", entry<services::googlechat::Service>()},
      {"ifttt", entry<services::ifttt::Service>()},
      {"join", entry<services::join::Service>()},
      {"logger", entry<services::logger::Service>()},
      {"matrix", entry<services::matrix::Service>()},
      {"mattermost", entry<services::mattermost::Service>()},
      {"ntfy", entry<services::ntfy::Service>()},
      {"opsgenie", entry<services::opsgenie::Service>()},
      {"pushbullet", entry<services::pushbullet::Service>()},
      {"pushover", entry<services::pushover::Service>()},
      {"rocketchat", entry<services::rocketchat::Service>()},
      {"slack", entry<services::slack::Service>()},
      {"smtp", entry<services::smtp::Service>()},
      {"teams", entry<services::teams::Service>()},
      {"telegram", entry<services::telegram::Service>()},
      {"zulip", entry<services::zulip::Service>()},
  };
  // Callers get a reference to the one map, not a copy.
  return registry;
}

}  // namespace brimlet::router
