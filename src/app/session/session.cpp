#include "app/session/session.h"

#include "protocol/messages.h"

namespace tovalo_app::session {

void Session::on_input(std::string_view text, Clock::time_point now) {
  if (text.empty()) {
    pending.reset();
    last_query.reset();
    ++generation;  // answers still in flight become stale
    status = SessionStatus::idle();
    return;
  }
  pending = std::string(text);
  pending_since = now;
}

std::optional<Dispatch> Session::pending_at(Clock::time_point now) {
  if (!pending || now < pending_since + debounce) return std::nullopt;
  std::string text = std::move(*pending);
  pending.reset();
  ++generation;
  status = SessionStatus::of(SessionStatus::Kind::Searching);
  last_query = std::make_pair(text, sort_key);
  return Dispatch{std::move(text), generation, descending, sort_key};
}

void Session::mark_error(std::string_view text) {
  if (protocol::error_code_of(text) == protocol::ErrorCode::Warming)
    status = SessionStatus::of(SessionStatus::Kind::Warming);
  else
    status = SessionStatus{SessionStatus::Kind::Error, std::string(text)};
}

}  // namespace tovalo_app::session
