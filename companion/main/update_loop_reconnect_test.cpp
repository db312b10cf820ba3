// Tests of the update loop's reconnections against local stand-in endpoints: replacing the Discord
// connection again and again leaks no reader task and no handle, and a send that times out is
// followed by a reconnection.
#include "main/update_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/wakeup.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/endpoint_server.h"
#include "support/fake_discord.h"
#include "support/process_stats.h"

namespace presence {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The update loop's inputs with the real clock: the console collects what is printed, the service
// answers with `answer()`; the test names where Discord is looked for.
struct Loop {
  explicit Loop(std::function<Me()> answer) {
    session.config.Token = "tok";
    session.config.ClientID = "12345";
    session.startTime = 1;
    runtime.console.write = [this](std::string_view s) { output += s; };
    runtime.fetchMe = [answer = std::move(answer)](const std::string&) -> Result<Me> { return answer(); };
    runtime.nowNanos = platform::nowNanos;
    runtime.processId = platform::processId();
    runtime.loopClock.now = [this] { return clock; };
    runtime.loopClock.wake = [news = news] { news->notify(); };
  }

  // The loop's turns at the clock's time, for as long as an activity is in flight.
  void settle(LoopState& state) {
    for (;;) {
      (void)runDue(session, state, runtime);
      if (!state.inFlight()) return;
      if (!news->waitUntil(std::chrono::steady_clock::now() + testing::kPatience)) return;
    }
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  std::string output;
  Session session;
  Runtime runtime;
  // The loop's clock, moved on by the tests: each connection has lasted a while by the next turn.
  LoopState::Time clock = LoopState::Time(std::chrono::hours(1000));
  std::shared_ptr<Wakeup> news = std::make_shared<Wakeup>();
};

// Discord restarts while the character stays as it was: each time the loop notices the end,
// connects again and shows the same activity again.
TEST(Reconnect, HundredRestartsOfDiscordLeaveOneConnectionAndOneReaderTask) {
  testing::TestEndpoints endpoints;
  auto server = testing::EndpointServer::start(endpoints.discord(0));
  ASSERT_TRUE(server) << server.error().text;

  Loop loop([] { return Me{.OK = true, .Char = "Ari", .Level = 7, .MapNameKO = "Harbor"}; });
  auto& output = loop.output;
  auto& runtime = loop.runtime;
  runtime.discord = systemDialer();

  auto first = openConnection(runtime.discord, loop.session.config.ClientID);
  ASSERT_TRUE(first) << first.error().failure.text;
  loop.session.connection = std::move(*first);
  LoopState state = firstState(loop.session, runtime);
  ASSERT_TRUE((*server)->waitForClients(1));
  loop.settle(state);
  ASSERT_EQ(output, "상태 갱신: Ari Lv.7 / Harbor\n");

  // The counts are taken after the first restart, when the stand-in server (in this process too)
  // is in the same state as after the last one: serving one client, waiting for the next.
  std::size_t threads = 0;
  std::size_t handles = 0;
  constexpr int kRestarts = 100;
  std::weak_ptr<ipc> replaced;
  for (int i = 0; i <= kRestarts; ++i) {
    if (i == 1) {
      // The connection the first restart replaced lets its reader task end on its own.
      ASSERT_TRUE(eventually([&] { return replaced.expired(); })) << "the replaced reader lingers";
      threads = testing::threadCount();
      handles = testing::openHandleCount();
      ASSERT_GT(threads, 0u);
      ASSERT_GT(handles, 0u);
    }
    replaced = state.connection();
    ASSERT_TRUE((*server)->dropClient()) << "restart " << i;
    ASSERT_TRUE(eventually([&] { return state.connection()->ended().has_value(); }))
        << "restart " << i << ": the reader did not see the end";
    output.clear();
    loop.clock += 1min;
    loop.settle(state);
    ASSERT_TRUE(output.starts_with("[!] discord 연결 끊김, 재연결 시도: ") &&
                output.ends_with("\n상태 갱신: Ari Lv.7 / Harbor\n") &&
                std::count(output.begin(), output.end(), '\n') == 2)
        << "restart " << i << ": " << output;
    ASSERT_TRUE((*server)->waitForClients(static_cast<std::size_t>(i) + 2)) << "restart " << i;
  }
  EXPECT_EQ(state.connection().use_count(), 2) << "held by the loop and its one reader task";

  // Reader tasks of replaced connections end on their own, shortly after their pipe was closed.
  // The stand-in server and, under Wine, the system's own helpers share this process and move
  // the counts by a few; a leak per connection would add a hundred.
  constexpr std::size_t kNoise = 8;
  EXPECT_TRUE(eventually([&] { return testing::threadCount() <= threads + 1; }))
      << "threads: " << testing::threadCount() << " after, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return testing::openHandleCount() <= handles + kNoise; }))
      << "handles: " << testing::openHandleCount() << " after, " << handles << " before";
  std::printf("after %d reconnections: %zu threads (before: %zu), %zu handles (before: %zu)\n",
              kRestarts, testing::threadCount(), threads, testing::openHandleCount(), handles);
}

TEST(Reconnect, SendThatTimesOutIsFollowedByAReconnection) {
  constexpr auto kLimit = 500ms;
  testing::TestEndpoints endpoints;
  // The first Discord accepts and then reads nothing; the second is well.
  const std::string hungName = endpoints.unique();
  auto hung = testing::listenOn(hungName);
  ASSERT_TRUE(hung) << hung.error().text;
  const std::string wellName = endpoints.unique();
  auto well = testing::EndpointServer::start(wellName);
  ASSERT_TRUE(well) << well.error().text;

  Loop loop([&] { return Me{.OK = true, .Char = "Ari", .Level = 1, .MapNameKO = "Harbor"}; });
  auto& output = loop.output;
  auto& runtime = loop.runtime;
  runtime.discord = systemDialer({wellName}, kLimit);

  auto first = testing::connectTo(hungName, kLimit);
  ASSERT_TRUE(first) << first.error().text;
  loop.session.connection = *first;
  LoopState state = firstState(loop.session, runtime);
  ASSERT_TRUE(startReader(state.connection()));
  std::weak_ptr<ipc> old = state.connection();
  first->reset();
  auto accepted = (*hung)->accept();
  ASSERT_TRUE(accepted) << accepted.error().text;
  // It answered the handshake before it stopped reading, so it is not passed over for another.
  ASSERT_TRUE((*accepted)->write(testing::readyFrame(), kLimit));
  ASSERT_TRUE(eventually([&] { return state.connection()->answered(); }));
  // An activity is far smaller than the buffers between us: frames smaller than an activity fill
  // them first, until one runs out of time itself.
  int fillers = 0;
  while (state.connection()->send(kHandshakeOp, R"({"client_id":"1","v":1})")) ASSERT_LT(++fillers, 1'000'000) << "never full";

  const auto started = std::chrono::steady_clock::now();
  loop.clock += 1min;
  (void)runDue(loop.session, state, runtime);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(output, "[!] discord 전송 실패, 재연결 시도: write frame: timed out after 500 ms\n");
  EXPECT_LT(took, kLimit + 4s) << "the loop was held past the write limit";
  ASSERT_TRUE((*well)->waitForClients(1)) << "no reconnection";
  EXPECT_TRUE(eventually([&] { return old.expired(); })) << "the hung connection was kept";

  output.clear();
  loop.settle(state);
  EXPECT_EQ(output, "상태 갱신: Ari Lv.1 / Harbor\n");
  ASSERT_TRUE((*well)->waitForBytes(0, testing::kHandshake12345.size()));
  EXPECT_TRUE((*well)->received(0).starts_with(testing::kHandshake12345));
  (*accepted)->close();
}

}  // namespace
}  // namespace presence
