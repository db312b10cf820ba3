// The real system as start-up and the loop meet it, for both front ends: each brings its console.
#include "main/system_runtime.h"

#include <chrono>

#include "build_settings.h"
#include "common/task_queue.h"
#include "common/wakeup.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/temporary_folder.h"
#include "status_client/status_client.h"

namespace presence {

BuildSettings buildSettings() { return {build::kServiceOrigin, build::kDefaultClientID}; }

Runtime systemRuntime(Console console, LoopRequests* requests) {
  using Clock = std::chrono::steady_clock;
  // Reader tasks may still tell it of their connections while the program ends: never destroyed.
  static Wakeup& wakeup = *new Wakeup;
  static StatusClient& status =
      *new StatusClient({.origin = build::kServiceOrigin, .caFile = build::kExtraCaFile});
  // The status requests' task, so that a request that hangs holds up nothing else; without one
  // the requests run in the loop's turns.
  static TaskQueue& requestTask = *new TaskQueue;
  const bool requestsOnTask =
      requestTask.start([](std::function<void()> work) { return startTask(std::move(work)).has_value(); });
  LoopClock loopClock;
  loopClock.waitUntil = [](Clock::time_point deadline) { (void)wakeup.waitUntil(deadline); };
  loopClock.wake = [] { wakeup.notify(); };
  loopClock.second = std::chrono::microseconds(build::kPollSecondUs);
  Runtime runtime{
      .console = std::move(console),
      .openBrowser = platform::openBrowser,
      .discord = systemDialer(),
      .fetchMe = [](const std::string& token) { return status.fetchMe(token); },
      .startUpPause = [](std::chrono::milliseconds d) { platform::sleepFor(d); },
      .nowNanos = platform::nowNanos,
      .loopClock = loopClock,
      .processId = platform::processId(),
      .inTemporaryFolder = platform::inTemporaryFolder,
      .requests = requests,
      .runRequest = nullptr,
  };
  if (requestsOnTask)
    runtime.runRequest = [](std::function<void()> request) { requestTask.post(std::move(request)); };
  return runtime;
}

}  // namespace presence
