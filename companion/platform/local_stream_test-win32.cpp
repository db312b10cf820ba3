// Tests of how opening a named pipe fails: no pipe at all, or a pipe that is there but refuses.
#include "platform/local_stream.h"

#include <gtest/gtest.h>

#include "support/endpoint_server.h"

namespace presence::platform {
namespace {

// Only "no such pipe" counts as not found. A Discord client with other rights leaves a pipe that
// refuses (access denied, which Wine does not enforce); a pipe whose one instance is taken refuses
// in the same way here, and start-up names such a pipe.
TEST(OpenLocalStream, TellsAMissingPipeFromOneThatRefuses) {
  testing::TestEndpoints endpoints;
  const std::string name = endpoints.unique();

  auto missing = openLocalStream(name);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound) << missing.error().text;
  EXPECT_FALSE(missing.error().reason.empty());
  EXPECT_EQ(missing.error().text, "open " + name + ": " + missing.error().reason);

  // Not accepting: the pipe's one waiting instance goes to the first client and none is made.
  auto listening = testing::listenOn(name);
  ASSERT_TRUE(listening) << listening.error().text;
  auto first = openLocalStream(name);
  ASSERT_TRUE(first) << first.error().text;
  auto busy = openLocalStream(name);
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().notFound) << busy.error().text;
  EXPECT_FALSE(busy.error().reason.empty());
  EXPECT_EQ(busy.error().text, "open " + name + ": " + busy.error().reason);
}

}  // namespace
}  // namespace presence::platform
