// Tests that replacing the Discord connection again and again leaks no reader task and no handle.
#include "main/update_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/endpoint_server.h"
#include "support/process_stats.h"

namespace presence {
namespace {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = testing::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Reconnect, HundredRestartsOfDiscordLeaveOneConnectionAndOneReaderTask) {
  testing::TestEndpoints endpoints;
  auto server = testing::EndpointServer::start(endpoints.discord(0));
  ASSERT_TRUE(server) << server.error().text;

  std::int64_t level = 0;
  std::string output;
  Session session;
  session.config.Token = "tok";
  session.config.ClientID = "12345";
  session.startTime = 1;
  Runtime runtime;
  runtime.console.write = [&](std::string_view s) { output += s; };
  runtime.fetchMe = [&](const std::string&) -> Result<Me> {
    return Me{.OK = true, .Char = "Ari", .Level = ++level, .MapNameKO = "Harbor"};
  };
  runtime.connect = [] { return connectIPC(); };
  runtime.startReader = startReader;
  runtime.setActivity = setActivity;

  LoopState state;
  auto first = connectIPC();
  ASSERT_TRUE(first) << first.error().text;
  state.connection = std::move(*first);
  startReader(state.connection);
  ASSERT_TRUE((*server)->waitForClients(1));
  runCycle(session, state, runtime);
  ASSERT_EQ(output, "상태 갱신: Ari Lv.1 / Harbor\n");

  // The counts are taken after the first restart, when the stand-in server (in this process too)
  // is in the same state as after the last one: serving one client, waiting for the next.
  std::size_t threads = 0;
  std::size_t handles = 0;
  constexpr int kRestarts = 100;
  for (int i = 0; i <= kRestarts; ++i) {
    if (i == 1) {
      std::this_thread::sleep_for(200ms);
      threads = testing::threadCount();
      handles = testing::openHandleCount();
      ASSERT_GT(threads, 0u);
      ASSERT_GT(handles, 0u);
    }
    ASSERT_TRUE((*server)->dropClient()) << "restart " << i;
    // The first cycle after the restart fails to send and reconnects; the next one sends. A write
    // into a socket buffer can still succeed just after the peer left, so cycles repeat until the
    // failure has shown.
    output.clear();
    for (int tries = 0; tries < 5 && output.find("재연결") == std::string::npos; ++tries)
      runCycle(session, state, runtime);
    ASSERT_NE(output.find("[!] discord 전송 실패, 재연결 시도: "), std::string::npos)
        << "restart " << i << ": " << output;
    ASSERT_TRUE((*server)->waitForClients(static_cast<std::size_t>(i) + 2)) << "restart " << i;
    output.clear();
    runCycle(session, state, runtime);
    ASSERT_TRUE(output.starts_with("상태 갱신: Ari Lv.")) << "restart " << i << ": " << output;
  }
  EXPECT_EQ(state.connection.use_count(), 2) << "held by the loop and its one reader task";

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

}  // namespace
}  // namespace presence
