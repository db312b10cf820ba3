// The update loop: polls the status service and keeps Discord's activity in step with it.
#include "main/update_loop.h"

#include <utility>

namespace presence {

namespace {

constexpr std::int64_t kMinInterval = 15;
constexpr std::int64_t kDefaultInterval = 45;

}  // namespace

std::int64_t effectiveInterval(std::int64_t intervalSec) {
  return intervalSec < kMinInterval ? kDefaultInterval : intervalSec;
}

ActivityLines linesFor(const Me& me, const std::string& lang) {
  ActivityLines lines;
  lines.state = (lang == "ja" && !me.MapNameJA.empty()) ? me.MapNameJA : me.MapNameKO;
  lines.details = me.Level > 0 ? me.Char + " Lv." + std::to_string(me.Level) : me.Char;
  return lines;
}

namespace {

// The connection is over or given up: nothing it showed is shown any more.
void dropConnection(LoopState& state) {
  if (state.connection) state.connection->close();  // so that its reader task ends
  state.connection.reset();
  state.lastDetails.clear();
  state.lastState.clear();
  state.lastLevel = -1;
}

// Tries every endpoint once. A Discord that answers the handshake is there again, and what goes
// wrong with it from now on is worth a line.
void reconnect(const Session& session, LoopState& state, const Runtime& runtime) {
  auto opened = openConnection(runtime.discord, session.config.ClientID);
  if (!opened) return;
  state.connection = std::move(*opened);
  if (state.connection->answered()) state.quiet = false;
}

// Gives up a connection that has ended, saying why, and tries to reach Discord while none is held.
void keepConnected(const Session& session, LoopState& state, const Runtime& runtime) {
  if (state.connection) {
    const auto ended = state.connection->ended();
    if (!ended) return;
    if (!state.quiet) runtime.console.write("[!] discord 연결 끊김, 재연결 시도: " + *ended + "\n");
    state.quiet = true;
    dropConnection(state);
  }
  reconnect(session, state, runtime);
}

// Fetch, compare, send, print; after a failed send, one new connection.
void updateActivity(const Session& session, LoopState& state, const Runtime& runtime) {
  auto me = runtime.fetchMe(session.config.Token);
  if (!me) {
    runtime.console.write("[!] api: " + me.error().text + "\n");
    return;
  }
  if (!me->OK || me->Char.empty()) return;

  ActivityLines lines = linesFor(*me, session.config.Lang);
  if (lines.details == state.lastDetails && me->Level == state.lastLevel) return;
  // Discord was tried at the start of this cycle, and it said nothing more about it.
  if (!state.connection) return;

  const CommandOutcome outcome = setActivity(*state.connection, lines.details, lines.state,
                                             session.startTime, runtime.processId,
                                             runtime.nowNanos());
  switch (outcome.kind) {
    case CommandOutcome::Kind::accepted:
      runtime.console.write("상태 갱신: " + lines.details + " / " + lines.state + "\n");
      state.lastDetails = std::move(lines.details);
      state.lastState = std::move(lines.state);
      state.lastLevel = me->Level;
      state.quiet = false;
      return;
    case CommandOutcome::Kind::refused:
      // Nothing of a refused activity is shown, so it counts as not sent: it goes again at the
      // next cycle, on the same connection, which Discord keeps open.
      runtime.console.write("[!] discord 거부: " + outcome.text + " (" +
                            std::to_string(outcome.code) + ")\n");
      state.quiet = false;
      return;
    case CommandOutcome::Kind::unanswered:
    case CommandOutcome::Kind::ended:
      // Nothing says the activity is shown, and a Discord that does not answer is given up like
      // one that has gone.
      break;
  }
  if (!state.quiet) runtime.console.write("[!] discord 전송 실패, 재연결 시도: " + outcome.text + "\n");
  state.quiet = true;
  dropConnection(state);
  reconnect(session, state, runtime);
}

// The activity Discord shows; else whether a Discord that answers is connected.
std::string titleFor(const LoopState& state) {
  const std::string program(kProgramTitle);
  if (!state.lastDetails.empty() || state.lastLevel != -1)
    return program + " - " + state.lastDetails + " / " + state.lastState;
  if (state.connection && state.connection->answered()) return program;
  return program + " - Discord 연결 안 됨";
}

}  // namespace

void runCycle(const Session& session, LoopState& state, const Runtime& runtime) {
  keepConnected(session, state, runtime);
  updateActivity(session, state, runtime);
  if (std::string title = titleFor(state); title != state.title) {
    runtime.console.title(title);
    state.title = std::move(title);
  }
}

void runUpdateLoop(Session session, const Runtime& runtime) {
  const std::chrono::seconds interval(effectiveInterval(session.config.IntervalSec));
  LoopState state;
  state.connection = std::move(session.connection);
  // Without a connection, start-up has said why.
  state.quiet = !state.connection;
  for (;;) {
    runCycle(session, state, runtime);
    runtime.sleep(interval);
  }
}

}  // namespace presence
