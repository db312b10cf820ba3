// Tests of reading a Windows pipe: what a read that succeeds with nothing means.
#include "platform/local_stream.h"

#include <windows.h>

#include <cstddef>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/system-win32.h"
#include "platform/utf16-win32.h"
#include "support/endpoint_server.h"

namespace presence::platform {
namespace {

// A read that succeeds with no bytes means that the other end wrote zero bytes; the end of the
// stream comes as ERROR_BROKEN_PIPE. So the reader waits on past an empty write, for the bytes
// after it, and only then for the end. The pipe is a message pipe here, whose empty message
// reaches the reader as such an empty read under Wine as on Windows.
TEST(PipeRead, AnEmptyWriteIsNotTheEndOfTheStream) {
  testing::TestEndpoints endpoints;
  const std::string name = endpoints.unique();
  Handle server(CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                 4096, 0, nullptr));
  ASSERT_TRUE(server.valid()) << "error " << GetLastError();
  auto opened = openLocalStream(name, std::chrono::seconds(1));
  ASSERT_TRUE(opened) << opened.error().text;
  std::unique_ptr<LocalStream> stream = std::move(*opened);
  ConnectNamedPipe(server.get(), nullptr);  // the client is there: ERROR_PIPE_CONNECTED

  DWORD written = 1;
  ASSERT_TRUE(WriteFile(server.get(), "", 0, &written, nullptr)) << "error " << GetLastError();
  ASSERT_EQ(written, 0u);
  auto reading = std::async(std::launch::async, [&] {
    std::byte buffer[64];
    auto got = stream->read(buffer);
    return got ? std::string(reinterpret_cast<const char*>(buffer), *got) : "failed: " + got.error().text;
  });
  ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the empty write ended the read: " << reading.get();
  ASSERT_TRUE(WriteFile(server.get(), "abc", 3, &written, nullptr)) << "error " << GetLastError();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reading.get(), "abc");

  // Closing the server's end is the end of the stream.
  FlushFileBuffers(server.get());
  DisconnectNamedPipe(server.get());
  server.close();
  std::byte buffer[64];
  auto end = stream->read(buffer);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(*end, 0u);
}

}  // namespace
}  // namespace presence::platform
