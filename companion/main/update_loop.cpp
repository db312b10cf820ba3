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

void runCycle(const Session& session, LoopState& state, const Runtime& runtime) {
  auto me = runtime.fetchMe(session.config.Token);
  if (!me) {
    runtime.console.write("[!] api: " + me.error().text + "\n");
    return;
  }
  if (!me->OK || me->Char.empty()) return;

  ActivityLines lines = linesFor(*me, session.config.Lang);
  if (lines.details == state.lastDetails && me->Level == state.lastLevel) return;

  const CommandOutcome sent =
      state.connection ? setActivity(*state.connection, lines.details, lines.state,
                                     session.startTime, runtime.processId, runtime.nowNanos())
                       : CommandOutcome{CommandOutcome::Kind::ended, 0, "no connection to Discord"};
  switch (sent.kind) {
    case CommandOutcome::Kind::accepted:
      runtime.console.write("상태 갱신: " + lines.details + " / " + lines.state + "\n");
      runtime.console.title("vexlan-presence - " + lines.details + " / " + lines.state);
      state.lastDetails = std::move(lines.details);
      state.lastLevel = me->Level;
      return;
    case CommandOutcome::Kind::refused:
      // Nothing of a refused activity is shown, so it counts as not sent: it goes again at the
      // next cycle, on the same connection, which Discord keeps open.
      runtime.console.write("[!] discord 거부: " + sent.text + " (" + std::to_string(sent.code) +
                            ")\n");
      return;
    case CommandOutcome::Kind::unanswered:
    case CommandOutcome::Kind::ended:
      // Nothing says the activity is shown: it is not remembered, and a Discord that does not
      // answer is given up like one that has gone.
      break;
  }

  runtime.console.write("[!] discord 전송 실패, 재연결 시도: " + sent.text + "\n");
  // The old connection is closed so that its reader task ends and its handle is released.
  if (state.connection) state.connection->close();
  state.connection.reset();
  // Without a new connection the next send fails at once and tries again.
  if (auto opened = openConnection(runtime.discord, session.config.ClientID); opened)
    state.connection = std::move(*opened);
}

void runUpdateLoop(Session session, const Runtime& runtime) {
  const std::chrono::seconds interval(effectiveInterval(session.config.IntervalSec));
  LoopState state;
  state.connection = std::move(session.connection);
  for (;;) {
    runCycle(session, state, runtime);
    runtime.sleep(interval);
  }
}

}  // namespace presence
