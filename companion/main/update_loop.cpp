// The update loop: polls the status service and keeps Discord's activity in step with it.
#include "main/update_loop.h"

#include <algorithm>
#include <utility>

namespace presence {

namespace {

using Time = LoopState::Time;

// No deadline lies further away than this: intervals of billions of seconds stay representable.
constexpr auto kHorizon = std::chrono::hours(24 * 365 * 100);

const std::string kHiddenText = "상태 숨김: 오프라인";

// `count` seconds of the poll schedule after `from`, no further than kHorizon.
Time secondsAfter(Time from, std::int64_t count, const Runtime& runtime) {
  const auto second = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime.loopClock.second);
  const auto horizon = std::chrono::duration_cast<std::chrono::nanoseconds>(kHorizon);
  if (count <= 0) return from;
  if (second.count() > 0 && count > horizon / second) return from + horizon;
  return from + second * count;
}

// The pause before the next try after `shortLived` connections in a row that Discord ended soon.
std::int64_t pauseSeconds(int shortLived) {
  std::int64_t pause = kRetrySeconds;
  for (int i = 1; i < shortLived && pause < kLongestPauseSeconds; ++i) pause *= 2;
  return std::min(pause, kLongestPauseSeconds);
}

void print(const Runtime& runtime, const std::string& line) { runtime.console.write(line + "\n"); }

// A line saying Discord was lost, unless one has said so since Discord last answered.
void sayLost(const std::string& line, LoopState& state, const Runtime& runtime) {
  if (!state.quiet) print(runtime, line);
  state.quiet = true;
}

// One more try in a row that found a Discord it could not use: the next after a longer pause.
void pauseLonger(LoopState& state, const Runtime& runtime, Time now) {
  ++state.shortLived;
  state.nextTry = secondsAfter(now, pauseSeconds(state.shortLived), runtime);
}

// The connection is over or given up: nothing it showed is shown any more.
void dropConnection(LoopState& state) {
  if (state.connection) state.connection->close();  // so that its reader task ends
  state.connection.reset();
  state.shown.reset();
  state.inFlight.reset();
  state.refused = false;
}

// Discord ended the connection held (or the send on it failed): one line per absence of Discord,
// and the next try at once after a connection that had settled, else after a growing pause.
void loseConnection(const std::string& line, LoopState& state, const Runtime& runtime, Time now) {
  const bool settled = now >= secondsAfter(state.connectedAt, kSettledSeconds, runtime);
  if (settled) {
    state.shortLived = 0;
    state.quiet = false;
  }
  sayLost(line, state, runtime);
  dropConnection(state);
  if (settled) {
    state.nextTry = now;
  } else {
    pauseLonger(state, runtime, now);
  }
}

// Acts on what the reader task has learnt: the reply to the activity in flight (or none by its
// deadline), and an end of the connection, which may have come with the reply.
void watchConnection(LoopState& state, const Runtime& runtime, Time now) {
  if (!state.connection) return;
  if (state.inFlight) {
    if (auto outcome = state.connection->takeReply()) {
      switch (outcome->kind) {
        case CommandOutcome::Kind::accepted:
          print(runtime, state.inFlight->cleared ? kHiddenText
                                                 : "상태 갱신: " + state.inFlight->lines.details +
                                                       " / " + state.inFlight->lines.state);
          state.shown = std::exchange(state.inFlight, std::nullopt);
          state.quiet = false;
          break;
        case CommandOutcome::Kind::refused:
          // Nothing of a refused activity is shown, so it counts as not sent: it goes again at
          // the next poll after it was sent (at once when that poll has been), on the same
          // connection, which Discord keeps open.
          print(runtime, "[!] discord 거부: " + outcome->text + " (" +
                             std::to_string(outcome->code) + ")");
          state.inFlight.reset();
          state.refused = !state.polledSinceSent;
          state.quiet = false;
          break;
        case CommandOutcome::Kind::ended:
          loseConnection(std::string(kSendFailedLine) + outcome->text, state, runtime, now);
          return;
      }
    }
    if (state.inFlight && now >= state.replyDeadline) {
      // A Discord that does not answer is given up like one that has gone, but it did not end
      // the connection: the next one is tried at once.
      const std::string why = state.connection->answered()
                                  ? "Discord's answer: none by the next cycle"
                                  : platform::timedOutText("Discord's answer",
                                                           state.connection->replyLimit);
      sayLost(std::string(kSendFailedLine) + why, state, runtime);
      dropConnection(state);
      state.nextTry = now;
      return;
    }
  }
  if (auto ended = state.connection->ended()) loseConnection(std::string(kDiscordLostLine) + *ended, state, runtime, now);
}

// Tries every endpoint once.
void tryDiscord(const Session& session, LoopState& state, const Runtime& runtime) {
  auto opened = openConnection(runtime.discord, session.config.ClientID);
  const Time now = runtime.loopClock.now();
  if (opened) {
    state.connection = std::move(*opened);
    state.connectedAt = now;
    if (runtime.loopClock.wake) state.connection->onChange(runtime.loopClock.wake);
    return;
  }
  if (const auto& ended = opened.error().ended) {
    // Discord took the connection and ended it before it could be used. That it does not know
    // the application ID is said once, however the loss of Discord was said before.
    if (ended->closeCode == kUnknownApplication) {
      if (!std::exchange(state.applicationRefused, true)) {
        print(runtime, applicationRefusedLine(ended->reason));
        runtime.console.attention(Attention::applicationRefused);
      }
      state.quiet = true;
    } else {
      sayLost(std::string(kDiscordLostLine) + ended->reason, state, runtime);
    }
    pauseLonger(state, runtime, now);
  } else if (opened.error().blocked) {
    // An endpoint is there but cannot be used (other rights, or its owner hangs): no cheaper by
    // the second time.
    pauseLonger(state, runtime, now);
  } else {
    state.shortLived = 0;
    state.nextTry = secondsAfter(now, kRetrySeconds, runtime);
  }
}

// Sends the wanted activity when the connection held does not show it and nothing is in flight.
// Until Discord has answered on a connection it is sent only at a poll (`polled`). A cleared one
// is sent only where Discord shows an activity: a new connection shows none.
void sendWanted(const Session& session, LoopState& state, const Runtime& runtime, bool polled,
                std::int64_t interval) {
  const std::optional<Activity> wanted = wantedActivity(session, state);
  if (!state.connection || state.inFlight || state.refused || !wanted) return;
  if (state.shown ? sameChange(*state.shown, *wanted) : wanted->cleared) return;
  if (!polled && !state.connection->answered()) return;
  Status sent = wanted->cleared
                    ? clearActivity(*state.connection, runtime.processId, runtime.nowNanos())
                    : setActivity(*state.connection, wanted->lines.details, wanted->lines.state,
                                  wanted->start, runtime.processId, runtime.nowNanos());
  const Time now = runtime.loopClock.now();
  if (!sent) {
    loseConnection(std::string(kSendFailedLine) + sent.error().text, state, runtime, now);
    return;
  }
  state.inFlight = *wanted;
  state.polledSinceSent = false;
  // Where Discord has answered, a late answer is awaited until the next cycle and at least the
  // reply limit; elsewhere no longer than the reply limit, nor past the next cycle, where a
  // Discord that answers may be found.
  const Time limit = now + state.connection->replyLimit;
  const Time nextCycle =
      state.nextPoll > now ? state.nextPoll : secondsAfter(state.nextPoll, interval, runtime);
  state.replyDeadline = state.connection->answered() ? std::max(limit, nextCycle)
                                                     : std::min(limit, nextCycle);
}

// Asks the service, on the schedule set at start-up: the next poll is the first time of the
// schedule after the answer came.
void poll(const Session& session, LoopState& state, const Runtime& runtime, std::int64_t interval) {
  state.refused = false;
  state.polledSinceSent = true;
  auto me = runtime.fetchMe(session.config.Token);
  const Time now = runtime.loopClock.now();
  while (state.nextPoll <= now) state.nextPoll = secondsAfter(state.nextPoll, interval, runtime);
  if (!me) {
    print(runtime, "[!] api: " + me.error().text);
    if (me.error().code == Failure::Code::denied) runtime.console.attention(Attention::accessCodeRefused);
    return;
  }
  if (!me->OK || me->Char.empty()) return;
  // Hidden while offline, the time counts from the answer that says the character is back: the
  // time played, not the time the program has run.
  std::int64_t start = state.latest ? state.latest->start : session.startTime;
  if (me->Online && state.offline && session.config.HideWhenOffline)
    start = runtime.nowNanos() / 1'000'000'000;
  state.latest = Activity{linesFor(*me, session.config.Lang), me->Level, start};
  state.offline = !me->Online;
}

// Takes what a front end asked for since the last turn.
void takeRequests(Session& session, LoopState& state, const Runtime& runtime) {
  if (!runtime.requests) return;
  LoopRequests::Pending asked = runtime.requests->take();
  Config& config = session.config;
  if (asked.hideWhenOffline && *asked.hideWhenOffline != config.HideWhenOffline) {
    config.HideWhenOffline = *asked.hideWhenOffline;
    reportSave(saveConfig(session.settingsPath, config, session.saveBlock), runtime.console);
  }
  const Time now = runtime.loopClock.now();
  if (asked.token) {
    storeToken(config, *asked.token, session.settingsPath, session.saveBlock, runtime.console);
    state.nextPoll = now;  // the new code is tried at once
  }
  if (asked.tryDiscord && !state.connection) state.nextTry = now;
}

// The activity Discord shows, or that it shows none for an offline character; else whether a
// Discord that answers is connected and has been sent all there is to show.
std::string titleFor(const Session& session, const LoopState& state) {
  const std::string program(kProgramTitle);
  if (state.shown && !state.shown->cleared)
    return program + " - " + state.shown->lines.details + " / " + state.shown->lines.state;
  const bool answering = state.connection && state.connection->answered();
  const std::optional<Activity> wanted = wantedActivity(session, state);
  if (answering && wanted && wanted->cleared && !state.inFlight) return program + " - " + kHiddenText;
  if (answering && (!wanted || state.inFlight || state.refused)) return program;
  return program + " - Discord 연결 안 됨";
}

}  // namespace

std::int64_t effectiveInterval(std::int64_t intervalSec) {
  return intervalSec < kShortestIntervalSec ? kDefaultIntervalSec : intervalSec;
}

ActivityLines linesFor(const Me& me, const std::string& lang) {
  ActivityLines lines;
  lines.state = (lang == "ja" && !me.MapNameJA.empty()) ? me.MapNameJA : me.MapNameKO;
  lines.details = me.Level > 0 ? me.Char + " Lv." + std::to_string(me.Level) : me.Char;
  return lines;
}

bool sameChange(const Activity& a, const Activity& b) {
  if (a.cleared || b.cleared) return a.cleared == b.cleared;
  return a.lines.details == b.lines.details && a.level == b.level && a.start == b.start;
}

std::optional<Activity> wantedActivity(const Session& session, const LoopState& state) {
  if (!state.latest) return std::nullopt;
  if (state.offline && session.config.HideWhenOffline) return Activity{{}, -1, 0, true};
  return state.latest;
}

LoopState firstState(Session& session, const Runtime& runtime) {
  LoopState state;
  const Time now = runtime.loopClock.now();
  state.nextPoll = now;
  state.connection = std::move(session.connection);
  state.connectedAt = now;
  if (state.connection) {
    if (runtime.loopClock.wake) state.connection->onChange(runtime.loopClock.wake);
  } else {
    state.quiet = true;
    state.shortLived = 1;
    state.nextTry = secondsAfter(now, kRetrySeconds, runtime);
  }
  return state;
}

Time runDue(Session& session, LoopState& state, const Runtime& runtime) {
  const std::int64_t interval = effectiveInterval(session.config.IntervalSec);
  takeRequests(session, state, runtime);
  auto attend = [&](bool polled) {
    watchConnection(state, runtime, runtime.loopClock.now());
    if (!state.connection && runtime.loopClock.now() >= state.nextTry) tryDiscord(session, state, runtime);
    sendWanted(session, state, runtime, polled, interval);
  };
  // A Discord that answers gets what the service said last as soon as it is there, before the
  // service is asked again.
  attend(false);
  const bool polled = runtime.loopClock.now() >= state.nextPoll;
  if (polled) {
    poll(session, state, runtime, interval);
    attend(true);  // what happened while the service was asked, and its answer
  }
  // A send that found the connection gone: the next one is tried at once.
  if (!state.connection && runtime.loopClock.now() >= state.nextTry) attend(polled);
  if (std::string title = titleFor(session, state); title != state.title) {
    runtime.console.title(title);
    state.title = std::move(title);
  }
  Time next = state.nextPoll;
  if (state.inFlight) next = std::min(next, state.replyDeadline);
  if (!state.connection) next = std::min(next, state.nextTry);
  return next;
}

void runUpdateLoop(Session session, const Runtime& runtime) {
  LoopState state = firstState(session, runtime);
  for (;;) runtime.loopClock.waitUntil(runDue(session, state, runtime));
}

}  // namespace presence
