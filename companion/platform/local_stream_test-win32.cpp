// Tests of how opening a named pipe fails: no pipe at all, a pipe that is busy, a pipe that refuses.
#include "platform/local_stream-win32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/endpoint_server.h"

namespace presence::platform {
namespace {

using namespace std::chrono_literals;
using Kind = OpenFailure::Kind;

// How long each open may wait for the pipe.
constexpr auto kLimit = 500ms;

// Only "no such pipe" is nothing there. A pipe whose one instance is taken is busy: a Discord client
// is there, so the open waits for an instance to come free before it gives up, and is then named
// without the advice about rights.
TEST(OpenLocalStream, WaitsForABusyPipeAndTellsAMissingOneFromOneThatStaysBusy) {
  testing::TestEndpoints endpoints;
  const std::string name = endpoints.unique();

  auto missing = openLocalStream(name, kLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::absent) << missing.error().text;
  EXPECT_FALSE(missing.error().reason.empty());
  EXPECT_EQ(missing.error().text, "open " + name + ": " + missing.error().reason);

  // Not accepting: the pipe's one waiting instance goes to the first client and none is made.
  auto listening = testing::listenOn(name);
  ASSERT_TRUE(listening) << listening.error().text;
  auto first = openLocalStream(name, kLimit);
  ASSERT_TRUE(first) << first.error().text;
  auto started = std::chrono::steady_clock::now();
  auto busy = openLocalStream(name, kLimit);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, Kind::other) << busy.error().text;
  EXPECT_EQ(busy.error().text, "open " + name + ": " + busy.error().reason);
  EXPECT_GE(took, kLimit - 50ms) << "gave up on a busy pipe without waiting for it";

  // The server takes its client and makes the next instance while the second open waits.
  auto accepting = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(kLimit / 4);
    return (*listening)->accept();
  });
  started = std::chrono::steady_clock::now();
  auto second = openLocalStream(name, kLimit);
  took = std::chrono::steady_clock::now() - started;
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error().text;
  ASSERT_TRUE(second) << "an instance came free during the wait: " << second.error().text;
  EXPECT_LT(took, kLimit) << "the open did not end when an instance came free";
}

// Wine grants every pipe's access, so a Discord client with other rights cannot be made here:
// Windows' answers are given to the classification directly.
TEST(OpenFailure, OnlyAccessDeniedIsARefusalOfRights) {
  const struct {
    unsigned long error;
    Kind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, Kind::absent},
      {ERROR_PATH_NOT_FOUND, Kind::absent},
      {ERROR_ACCESS_DENIED, Kind::denied},
      {ERROR_PIPE_BUSY, Kind::other},
      {ERROR_TOO_MANY_OPEN_FILES, Kind::other},
  };
  for (const auto& c : cases) {
    const OpenFailure failure = openFailure("\\\\.\\pipe\\discord-ipc-0", c.error);
    EXPECT_EQ(failure.kind, c.kind) << c.error;
    EXPECT_FALSE(failure.reason.empty()) << c.error;
    EXPECT_EQ(failure.text, "open \\\\.\\pipe\\discord-ipc-0: " + failure.reason) << c.error;
  }
}

}  // namespace
}  // namespace presence::platform
