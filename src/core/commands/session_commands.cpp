#include "core/commands/session_commands.hpp"

#include <fmt/format.h>

#include "core/framework/app.hpp"
#include "core/framework/page_policy.hpp"
#include "core/relay/socket.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {

// The page names the coaching address, and the session sends it the
// context and the live audio of both sources: only the coaching service the
// page was built for may have them. The query (which carries the access
// token) stays out of the text.
Status check_coaching_address(const framework::App& app, const std::string& url) {
  if (framework::is_coaching_url(url, app.service_addresses())) return {};
  return make_error(
      fmt::format("coaching refused: {} is not the coaching service's address", relay::url_without_query(url)));
}

CommandTask start_coaching(session::Session& session, session::Session::Ticket ticket, framework::AppHandle app,
                           StartCoachingArgs args) {
  // Before anything is captured or connected.
  if (auto allowed = check_coaching_address(*app, args.server_url); !allowed) co_return allowed.error();
  // A named request, not a braced temporary in the co_await: GCC 12 destroys
  // such a temporary twice.
  session::CoachingRequest request{std::move(args.mic),     std::move(args.speaker),
                                   std::move(args.server_url), std::move(args.context),
                                   std::move(args.mode),    std::move(args.interview_type),
                                   args.include_resume.value_or(false)};
  auto started = co_await session.start_coaching(ticket, app, framework::logger_of(app), std::move(request));
  if (!started) co_return started.error();
  co_return json::value(nullptr);
}

CommandTask stop_coaching(session::Session& session) {
  auto ended = co_await session.stop_coaching();
  if (!ended) co_return ended.error();
  const auto& path = ended.value();
  co_return path ? json::value(session::page_path_text(*path)) : json::value(nullptr);
}

}  // namespace

void run_start_coaching(CommandCall call, StartCoachingArgs args) {
  Program& program = *call.program;
  auto logger = framework::logger_of(call.app);
  spawn_command(program.pools().workers(),
                start_coaching(program.session(), call.start_ticket, std::move(call.app), std::move(args)),
                std::move(call.respond), std::move(logger));
}

void run_stop_coaching(CommandCall call) {
  Program& program = *call.program;
  spawn_command(program.pools().workers(), stop_coaching(program.session()), std::move(call.respond),
                framework::logger_of(call.app));
}

}  // namespace vantorell::commands
