// The update loop: polls the status service and keeps Discord's activity in step with it.
#include "main/update_loop.h"

#include <algorithm>
#include <ranges>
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

// The pause before an endpoint's next try after `shortLived` tries in a row that found it
// unusable.
std::int64_t pauseSeconds(int shortLived) {
  std::int64_t pause = kRetrySeconds;
  for (int i = 1; i < shortLived && pause < kLongestPauseSeconds; ++i) pause *= 2;
  return std::min(pause, kLongestPauseSeconds);
}

void print(const Runtime& runtime, const std::string& line) { runtime.console.write(line + "\n"); }

// A line saying Discord was lost, unless one has said so since Discord last answered.
void sayLost(const std::string& line, LoopState& state, const Runtime& runtime) {
  if (!state.away.quiet) print(runtime, line);
  state.away.quiet = true;
}

// A line naming an endpoint that cannot be used or does not answer, once in an absence.
void nameEndpoint(const std::string& line, LoopState& state, const Runtime& runtime) {
  if (!state.away.endpointNamed) print(runtime, line);
  state.away.endpointNamed = true;
}

// Discord has answered: a later loss, or an endpoint in the way, is news again.
void discordAnswered(LoopState& state) {
  state.away.quiet = false;
  state.away.endpointNamed = false;
}

// One more try in a row that found `endpoint` unusable: its next after a longer pause. A new
// process there is a new Discord, whose pause starts again.
void pauseEndpoint(LoopState& state, const std::string& endpoint, std::optional<std::int64_t> peer,
                   const Runtime& runtime, Time now) {
  LoopState::Endpoint& record = state.endpoints[endpoint];
  if (peer && record.peer && *peer != *record.peer) record.shortLived = 0;
  if (peer) record.peer = peer;
  ++record.shortLived;
  record.nextTry = secondsAfter(now, pauseSeconds(record.shortLived), runtime);
}

// An endpoint whose connection lasted: nothing against it any more.
void clearEndpoint(LoopState& state, const std::string& endpoint) { state.endpoints.erase(endpoint); }

// The other openings are of no further use.
void stopWatching(LoopState& state) {
  for (auto& watched : state.watching) watched.opening.connection->close();
  state.watching.clear();
}

// Connections that took the handshake but have not answered: watched for their READY for as long
// as a command's reply is awaited on a connection that never answered.
void watch(LoopState& state, std::vector<Opening> openings, const Runtime& runtime, Time now) {
  for (auto& opening : openings) {
    if (runtime.loopClock.wake) opening.connection->onChange(runtime.loopClock.wake);
    const Time until = now + opening.connection->replyLimit;
    state.watching.push_back({std::move(opening), until});
  }
}

// The connection is over or given up: nothing it showed is shown any more.
void dropLink(LoopState& state) {
  if (state.link) state.link->connection->close();  // so that its reader task ends
  state.link.reset();
}

// A new link, whose news wakes the loop.
void takeLink(LoopState& state, Opening opening, const Runtime& runtime, Time now) {
  if (runtime.loopClock.wake) opening.connection->onChange(runtime.loopClock.wake);
  LoopState::Link& link = state.link.emplace();
  link.connection = std::move(opening.connection);
  link.endpoint = std::move(opening.endpoint);
  link.connectedAt = now;
}

// Why a link is given up: Discord ended it (or a send on it failed), or it did not answer.
enum class Loss { ended, unanswered };

// The one way a link is lost: one line per absence; after a link that had settled its endpoint
// starts afresh (and a Discord that had answered there is news when it goes), else one that
// Discord ended waits longer and one that never answered is tried after the others. The endpoints
// are looked at again at once.
void loseLink(const std::string& line, Loss loss, LoopState& state, const Runtime& runtime, Time now) {
  const LoopState::Link& link = *state.link;
  const bool settled = now >= secondsAfter(link.connectedAt, kSettledSeconds, runtime);
  if (settled) {
    clearEndpoint(state, link.endpoint);
    if (link.connection->answered()) discordAnswered(state);
  } else if (loss == Loss::ended) {
    pauseEndpoint(state, link.endpoint, link.connection->peer, runtime, now);
  }
  sayLost(line, state, runtime);
  if (loss == Loss::unanswered && !link.connection->answered()) {
    state.endpoints[link.endpoint].silent = true;
    nameEndpoint(blockedLine(link.endpoint,
                             platform::timedOutText("Discord's answer", link.connection->replyLimit),
                             Failure::Code::timedOut),
                 state, runtime);
  }
  dropLink(state);
  state.away.nextTry = now;
}

// Acts on what the link's reader task has learnt: the reply to the activity in flight (or none by
// its deadline), and an end of the connection, which may have come with the reply.
void watchLink(LoopState& state, const Runtime& runtime, Time now) {
  if (!state.link) return;
  LoopState::Link& link = *state.link;
  if (const auto record = state.endpoints.find(link.endpoint);
      record != state.endpoints.end() && link.connection->answered())
    record->second.silent = false;  // it answered after all
  if (LoopState::InFlight* sent = link.inFlight()) {
    if (auto outcome = link.connection->takeReply()) {
      switch (outcome->kind) {
        case CommandOutcome::Kind::accepted:
          print(runtime, sent->activity.cleared ? kHiddenText
                                                : "상태 갱신: " + sent->activity.lines.details +
                                                      " / " + sent->activity.lines.state);
          link.shown = std::move(sent->activity);
          link.send = std::monostate{};
          discordAnswered(state);
          break;
        case CommandOutcome::Kind::refused: {
          // Nothing of a refused activity is shown, so it counts as not sent: it goes again at
          // the next poll after it was sent (at once when that poll has been), on the same
          // connection, which Discord keeps open.
          print(runtime, "[!] discord 거부: " + outcome->text + " (" +
                             std::to_string(outcome->code) + ")");
          if (sent->polledSince) {
            link.send = std::monostate{};
          } else {
            link.send = LoopState::HeldUntilPoll{};
          }
          discordAnswered(state);
          break;
        }
        case CommandOutcome::Kind::ended:
          loseLink(std::string(kSendFailedLine) + outcome->text, Loss::ended, state, runtime, now);
          return;
      }
    } else if (now >= sent->replyDeadline) {
      // A Discord that does not answer is given up like one that has gone, but it did not end
      // the connection: the endpoints are looked at again at once.
      const std::string why = link.connection->answered()
                                  ? "Discord's answer: none by the next cycle"
                                  : platform::timedOutText("Discord's answer",
                                                           link.connection->replyLimit);
      loseLink(std::string(kSendFailedLine) + why, Loss::unanswered, state, runtime, now);
      return;
    }
  }
  if (auto ended = link.connection->ended())
    loseLink(std::string(kDiscordLostLine) + *ended, Loss::ended, state, runtime, now);
}

// The other openings: the first to answer READY becomes the link unless the link has answered;
// those that end, and those still silent at the end of their watch, are let go.
void watchOpenings(LoopState& state, const Runtime& runtime, Time now) {
  if (state.watching.empty()) return;
  if (state.link && state.link->connection->answered()) {
    stopWatching(state);
    return;
  }
  for (auto it = state.watching.begin(); it != state.watching.end();) {
    const Opening& opening = it->opening;
    if (opening.connection->ended()) {
      opening.connection->close();
      it = state.watching.erase(it);
    } else if (opening.connection->answered()) {
      if (state.link) {
        // The link never answered: Discord is where READY came from.
        state.endpoints[state.link->endpoint].silent = true;
        dropLink(state);
      }
      Opening answering = std::move(it->opening);
      state.watching.erase(it);
      stopWatching(state);
      takeLink(state, std::move(answering), runtime, now);
      return;
    } else if (now >= it->until) {
      state.endpoints[opening.endpoint].silent = true;
      opening.connection->close();
      it = state.watching.erase(it);
    } else {
      ++it;
    }
  }
}

// The endpoints to try now, in the dialer's order: those not paused and not held already, the
// ones that never answered last.
std::vector<std::string> dueEndpoints(const LoopState& state, const Runtime& runtime, Time now) {
  std::vector<std::string> first, last;
  for (const auto& name : runtime.discord.endpoints) {
    const bool held = (state.link && state.link->endpoint == name) ||
                      std::ranges::any_of(state.watching, [&](const auto& w) { return w.opening.endpoint == name; });
    if (held) continue;
    const auto record = state.endpoints.find(name);
    if (record == state.endpoints.end()) {
      first.push_back(name);
    } else if (now >= record->second.nextTry) {
      (record->second.silent ? last : first).push_back(name);
    }
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

// Whether Discord is looked for: while no connection that answered is held.
bool looking(const LoopState& state) { return !state.link || !state.link->connection->answered(); }

// When the endpoints are next looked at: a second from now for each that does not wait out a
// pause, the end of its pause for each that does.
Time nextLook(const LoopState& state, const Runtime& runtime, Time now) {
  const Time soon = secondsAfter(now, kRetrySeconds, runtime);
  Time next = Time::max();
  for (const auto& name : runtime.discord.endpoints) {
    const auto record = state.endpoints.find(name);
    const bool paused = record != state.endpoints.end() && record->second.nextTry > now;
    next = std::min(next, paused ? record->second.nextTry : soon);
  }
  return next == Time::max() ? soon : next;
}

// Tries every endpoint that is due once, while no connection that answered is held.
void lookForDiscord(const Session& session, LoopState& state, const Runtime& runtime) {
  Time now = runtime.loopClock.now();
  IpcDialer dialer = runtime.discord;
  dialer.endpoints = dueEndpoints(state, runtime, now);
  if (dialer.endpoints.empty()) {
    state.away.nextTry = nextLook(state, runtime, now);  // every endpoint waits out its pause
    return;
  }
  EndpointSearch search;
  auto opened = openConnection(dialer, session.config.ClientID, &search);
  now = runtime.loopClock.now();
  // What was tried and was neither used nor unusable is not there: nothing against it any more,
  // but that it never answered.
  for (const auto& name : dialer.endpoints) {
    auto named = [&](const auto& entry) { return entry.endpoint == name; };
    const auto record = state.endpoints.find(name);
    if (record == state.endpoints.end() || record->second.silent) continue;
    if (std::ranges::any_of(search.unusable, named) || std::ranges::any_of(search.silent, named) ||
        (opened && search.endpoint == name))
      continue;
    state.endpoints.erase(record);
  }
  for (const auto& unusable : search.unusable) pauseEndpoint(state, unusable.endpoint, unusable.peer, runtime, now);
  state.away.nextTry = nextLook(state, runtime, now);
  if (opened) {
    Opening found{search.endpoint, std::move(*opened)};
    if (!state.link) {
      takeLink(state, std::move(found), runtime, now);
    } else if (found.connection->answered()) {
      // The link never answered; this one did.
      state.endpoints[state.link->endpoint].silent = true;
      dropLink(state);
      stopWatching(state);
      takeLink(state, std::move(found), runtime, now);
    } else {
      search.silent.insert(search.silent.begin(), std::move(found));
    }
    if (state.link->connection->answered()) {
      for (auto& opening : search.silent) opening.connection->close();
    } else {
      watch(state, std::move(search.silent), runtime, now);
    }
    return;
  }
  // The link, when there is one, has not answered: what the look found is not news.
  if (state.link) return;
  if (const auto& ended = opened.error().ended) {
    // Discord took the connection and ended it before it could be used. That it does not know
    // the application ID is said once, however the loss of Discord was said before.
    if (ended->closeCode == kUnknownApplication) {
      if (!std::exchange(state.applicationRefused, true)) {
        print(runtime, applicationRefusedLine(ended->reason));
        runtime.console.attention(Attention::applicationRefused);
      }
      state.away.quiet = true;
    } else {
      sayLost(std::string(kDiscordLostLine) + ended->reason, state, runtime);
    }
  } else if (const auto& blocked = opened.error().blocked) {
    nameEndpoint(blockedLine(blocked->endpoint, blocked->reason, blocked->code), state, runtime);
  }
}

// Sends the wanted activity when the link does not show it and nothing is in flight or held.
// Until Discord has answered on a connection it is sent only at a poll (`polled`). A cleared one
// is sent only where Discord shows an activity: a new connection shows none.
void sendWanted(const Session& session, LoopState& state, const Runtime& runtime, bool polled,
                std::int64_t interval) {
  const std::optional<Activity> wanted = wantedActivity(session, state);
  if (!state.link || !std::holds_alternative<std::monostate>(state.link->send) || !wanted) return;
  LoopState::Link& link = *state.link;
  if (link.shown ? sameChange(*link.shown, *wanted) : wanted->cleared) return;
  if (!polled && !link.connection->answered()) return;
  Status sent = wanted->cleared
                    ? clearActivity(*link.connection, runtime.processId, runtime.nowNanos())
                    : setActivity(*link.connection, wanted->lines.details, wanted->lines.state,
                                  wanted->start, runtime.processId, runtime.nowNanos());
  const Time now = runtime.loopClock.now();
  if (!sent) {
    loseLink(std::string(kSendFailedLine) + sent.error().text, Loss::ended, state, runtime, now);
    return;
  }
  // Where Discord has answered, a late answer is awaited until the next cycle and at least the
  // reply limit; elsewhere no longer than the reply limit, nor past the next cycle, where a
  // Discord that answers may be found.
  const Time limit = now + link.connection->replyLimit;
  const Time nextCycle =
      state.nextPoll > now ? state.nextPoll : secondsAfter(state.nextPoll, interval, runtime);
  link.send = LoopState::InFlight{*wanted, link.connection->answered() ? std::max(limit, nextCycle)
                                                                       : std::min(limit, nextCycle)};
}

// Asks the service beside the loop, on the schedule set at start-up, unless a request is on its
// way: the next waits for it.
void askService(const Session& session, LoopState& state, const Runtime& runtime) {
  auto request = std::make_shared<LoopState::Request>();
  state.request = request;
  auto ask = [request, fetch = runtime.fetchMe, token = session.config.Token] {
    Result<Me> me = fetch(token);
    std::lock_guard lock(request->mu);
    request->answer = std::move(me);
  };
  if (!runtime.runRequest) {
    ask();  // within this turn, which takes the answer next
    return;
  }
  runtime.runRequest([ask = std::move(ask), wake = runtime.loopClock.wake] {
    ask();
    if (wake) wake();
  });
}

// Takes the service's answer once it came: the next poll is the first time of the schedule after
// it; an activity Discord refused goes again now. Returns whether there was one.
bool takeAnswer(const Session& session, LoopState& state, const Runtime& runtime, std::int64_t interval) {
  if (!state.request) return false;
  std::optional<Result<Me>> answer;
  {
    std::lock_guard lock(state.request->mu);
    answer = std::move(state.request->answer);
  }
  if (!answer) return false;
  state.request.reset();
  const Time now = runtime.loopClock.now();
  while (state.nextPoll <= now) state.nextPoll = secondsAfter(state.nextPoll, interval, runtime);
  if (state.link) {
    if (std::holds_alternative<LoopState::HeldUntilPoll>(state.link->send)) state.link->send = std::monostate{};
    if (LoopState::InFlight* sent = state.link->inFlight()) sent->polledSince = true;
  }
  Result<Me>& me = *answer;
  if (!me) {
    print(runtime, "[!] api: " + me.error().text);
    if (me.error().code == Failure::Code::denied) runtime.console.attention(Attention::accessCodeRefused);
    return true;
  }
  if (!me->OK || me->Char.empty()) return true;
  // Hidden while offline, the time counts from the answer that says the character is back: the
  // time played, not the time the program has run.
  std::int64_t start = state.latest ? state.latest->start : session.startTime;
  if (me->Online && state.offline && session.config.HideWhenOffline)
    start = runtime.nowNanos() / 1'000'000'000;
  state.latest = Activity{linesFor(*me, session.config.Lang), me->Level, start};
  state.offline = !me->Online;
  return true;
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
    state.nextPoll = now;  // the new code is tried at once, or once the request on its way is in
  }
  if (asked.tryDiscord && looking(state)) {
    state.away.nextTry = now;
    for (auto& [name, record] : state.endpoints) record.nextTry = now;
  }
}

// The activity Discord shows, or that it shows none for an offline character; else whether a
// Discord that answers is connected and has been sent all there is to show.
std::string titleFor(const Session& session, const LoopState& state) {
  const std::string program(kProgramTitle);
  const std::optional<Activity> shown = state.shown();
  if (shown && !shown->cleared) return program + " - " + shown->lines.details + " / " + shown->lines.state;
  const bool answering = state.link && state.link->connection->answered();
  const bool idle = answering && std::holds_alternative<std::monostate>(state.link->send);
  const std::optional<Activity> wanted = wantedActivity(session, state);
  if (idle && wanted && wanted->cleared) return program + " - " + kHiddenText;
  if (answering && (!wanted || !idle)) return program;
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
  // Start-up's look counts as the first try of each endpoint it found unusable.
  for (const auto& unusable : session.unusable) pauseEndpoint(state, unusable.endpoint, unusable.peer, runtime, now);
  if (session.connection) {
    takeLink(state, Opening{session.endpoint, std::move(session.connection)}, runtime, now);
    watch(state, std::move(session.watching), runtime, now);
  } else {
    // Start-up has said why there is none.
    state.away.quiet = state.away.endpointNamed = true;
    state.away.nextTry = secondsAfter(now, kRetrySeconds, runtime);
  }
  return state;
}

Time runDue(Session& session, LoopState& state, const Runtime& runtime) {
  const std::int64_t interval = effectiveInterval(session.config.IntervalSec);
  auto now = [&] { return runtime.loopClock.now(); };
  // Discord's news, a look for Discord when it is due, and the send of what it should show.
  auto attend = [&](bool polled) {
    watchLink(state, runtime, now());
    watchOpenings(state, runtime, now());
    if (looking(state) && now() >= state.away.nextTry) lookForDiscord(session, state, runtime);
    sendWanted(session, state, runtime, polled, interval);
  };
  // 1. What a front end asked for.
  takeRequests(session, state, runtime);
  // 2. A Discord that answers gets what the service said last as soon as it is there, before the
  // service is asked again.
  attend(false);
  // 3. The service, asked when it is due and no request is on its way; its answer, once it came,
  // goes to Discord at once.
  if (!state.request && now() >= state.nextPoll) askService(session, state, runtime);
  const bool polled = takeAnswer(session, state, runtime, interval);
  if (polled) attend(true);
  // 4. A send that found the connection gone: the endpoints are looked at again at once.
  if (looking(state) && now() >= state.away.nextTry) attend(polled);
  // 5. The window's title.
  if (std::string title = titleFor(session, state); title != state.title) {
    runtime.console.title(title);
    state.title = std::move(title);
  }
  // When to look again at the latest: the next poll (or the answer, which wakes the loop), the
  // reply's deadline, the next look for Discord, the end of the watch over the other openings.
  Time next = state.request ? Time::max() : state.nextPoll;
  if (const LoopState::InFlight* sent = state.inFlight()) next = std::min(next, sent->replyDeadline);
  if (looking(state)) next = std::min(next, state.away.nextTry);
  for (const auto& watched : state.watching) next = std::min(next, watched.until);
  return next;
}

void runUpdateLoop(Session session, const Runtime& runtime) {
  LoopState state = firstState(session, runtime);
  for (;;) runtime.loopClock.waitUntil(runDue(session, state, runtime));
}

}  // namespace presence
