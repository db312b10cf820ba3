// Tests of the connection to the Discord client: opening it among the endpoints, its frames over
// local stand-in endpoints and in-memory streams, the reader task, sends, and SET_ACTIVITY.
#include "discord_ipc/ipc.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/endpoint_server.h"
#include "support/fake_discord.h"
#include "support/little_endian.h"

namespace presence {
namespace {

using namespace std::chrono_literals;
using testing::EndpointServer;
using testing::eventually;
using testing::kHandshake12345;
using testing::kPatience;
using testing::TestEndpoints;

constexpr std::string_view kNotFound = "discord ipc not found (Discord 실행 중인지 확인): ";

// Sends the handshake naming `clientID`, as a frame of its own.
Status sendHandshake(ipc& connection, std::string_view clientID = "12345") {
  return connection.send(kHandshakeOp, handshakePayload(clientID).value());
}

// Runs `work` on a thread of its own and waits up to `limit` for it, so that a deadlock fails the
// test instead of hanging it. When time runs out, `unstick` is called to let the thread end.
bool finishesWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                    const std::function<void()>& unstick) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool inTime = finished.wait_for(limit) == std::future_status::ready;
  if (!inTime) unstick();
  worker.join();
  return inTime;
}

std::unique_ptr<EndpointServer> serve(const std::string& name) {
  auto server = EndpointServer::start(name);
  EXPECT_TRUE(server) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

// A ping and the pong that answers it: only a reader task that is reading answers, so a test that
// means a pending read pings and waits for the pong.
const std::string kPing = encodeFrame(kPingOp, "r");
const std::string kPong = encodeFrame(kPongOp, "r");

// Waits until the reader of the connection that is the server's client `client` answers a ping.
void readerAnswers(EndpointServer& server, std::size_t client) {
  const std::size_t before = server.received(client).size();
  ASSERT_TRUE(server.reply(kPing));
  ASSERT_TRUE(server.waitForBytes(client, before + kPong.size())) << "no pong";
  EXPECT_EQ(server.received(client).substr(before), kPong);
}

TEST(OpenConnection, TakesTheFirstDiscordEndpointThatListens) {
  TestEndpoints endpoints;
  auto second = serve(endpoints.discord(2));
  auto fifth = serve(endpoints.discord(5));
  ASSERT_TRUE(second && fifth);

  auto connection = openConnection(systemDialer(), "12345");
  ASSERT_TRUE(connection) << connection.error().failure.text;

  ASSERT_TRUE(second->waitForBytes(0, kHandshake12345.size()));
  EXPECT_EQ(second->received(0), kHandshake12345);
  EXPECT_EQ(second->clientCount(), 1u);
  EXPECT_EQ(fifth->clientCount(), 0u);
  (*connection)->close();
}

// The connection knows the process that listens (here this one), so that a new Discord at the same
// endpoint is told from the one before.
TEST(OpenConnection, KnowsTheProcessThatListens) {
  TestEndpoints endpoints;
  auto server = serve(endpoints.discord(0));
  ASSERT_TRUE(server);
  auto connection = openConnection(systemDialer(), "12345");
  ASSERT_TRUE(connection) << connection.error().failure.text;
  EXPECT_EQ((*connection)->peer, platform::processId());
  (*connection)->close();
}

// What follows the fixed beginning is the platform's account of where it looked, made from the
// endpoints tried and the last one's failure (on Windows that failure, with the system's message).
TEST(OpenConnection, WithNothingListeningSaysWhereItLooked) {
  TestEndpoints endpoints;
  const IpcDialer dialer = systemDialer();
  auto last = platform::openLocalStream(endpoints.lastDiscord(), kReadyLimit);
  ASSERT_FALSE(last);
  ASSERT_NE(last.error().text.find(endpoints.lastDiscord() + ": "), std::string::npos)
      << last.error().text;

  auto connection = openConnection(dialer, "12345");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().failure.text,
            std::string(kNotFound) + platform::notFoundDetail(dialer.endpoints, last.error().text));
}

// openConnection, as start-up and every reconnection use it: the reader task before the handshake,
// and no connection kept that nobody reads.
TEST(OpenConnection, GreetsAConnectionThatIsReadAndGivesUpOneThatCannotBe) {
  TestEndpoints endpoints;
  const std::string wellName = endpoints.unique();
  const std::string noReaderName = endpoints.unique();
  auto well = serve(wellName);
  auto noReader = serve(noReaderName);
  ASSERT_TRUE(well && noReader);

  auto opened = openConnection(systemDialer({endpoints.unique(), wellName}), "12345");
  ASSERT_TRUE(opened) << opened.error().failure.text;
  ASSERT_TRUE(well->waitForBytes(0, kHandshake12345.size()));
  EXPECT_EQ(well->received(0), kHandshake12345);
  EXPECT_EQ(opened->use_count(), 2) << "held by the caller and its reader task";
  (*opened)->close();

  IpcDialer noThreads = systemDialer({noReaderName});
  noThreads.startTask = [](std::function<void()>) -> Status { return fail("no threads left"); };
  auto unread = openConnection(noThreads, "12345");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().discordFound);
  EXPECT_EQ(unread.error().failure.text, "start reader task: no threads left");
  ASSERT_TRUE(noReader->waitForClients(1));
  EXPECT_TRUE(noReader->waitForEnd(0)) << "the connection nobody reads is closed";
  EXPECT_EQ(noReader->received(0), "") << "and gets no handshake";

  auto missing = openConnection(systemDialer({endpoints.unique()}), "12345");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().discordFound);
  EXPECT_TRUE(missing.error().failure.text.starts_with(kNotFound)) << missing.error().failure.text;
  EXPECT_FALSE(missing.error().blocked) << "an endpoint that does not exist blocked nothing: "
                                        << missing.error().blocked->reason;
}

// A Discord client that holds its endpoint but does not answer the handshake (a second one, still
// at its login screen) is passed over for a later one that answers with READY; with none that
// answers, the first that opened is kept, and every connection not kept is closed.
TEST(OpenConnection, TakesTheFirstEndpointThatAnswersReadyElseTheFirstThatOpened) {
  using Answers = EndpointServer::Answers;
  constexpr auto kReady = 300ms;
  const struct {
    const char* what;
    std::vector<Answers> servers;  // on the endpoints tried, in order
    std::size_t kept;
    bool waitsOutTheLimit;
  } cases[] = {
      {"the first answers", {Answers::likeDiscord, Answers::likeDiscord}, 0, false},
      {"a silent one before one that answers", {Answers::nothing, Answers::likeDiscord}, 1, true},
      {"two silent ones before one that answers",
       {Answers::nothing, Answers::nothing, Answers::likeDiscord}, 2, true},
      {"none answers", {Answers::nothing, Answers::nothing}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestEndpoints endpoints;
    std::vector<std::string> names = {endpoints.unique()};  // nothing there
    std::vector<std::unique_ptr<EndpointServer>> servers;
    for (Answers answers : c.servers) {
      names.push_back(endpoints.unique());
      auto server = EndpointServer::start(names.back(), answers);
      ASSERT_TRUE(server) << server.error().text;
      servers.push_back(std::move(*server));
    }
    IpcDialer dialer = systemDialer(names);
    dialer.readyLimit = kReady;

    const auto started = std::chrono::steady_clock::now();
    auto opened = openConnection(dialer, "12345");
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(opened) << opened.error().failure.text;
    const std::size_t tried = c.waitsOutTheLimit && c.kept == 0 ? servers.size() : c.kept + 1;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      SCOPED_TRACE("endpoint " + std::to_string(i + 1));
      if (i >= tried) {
        EXPECT_EQ(servers[i]->clientCount(), 0u) << "tried after one was taken";
        continue;
      }
      ASSERT_TRUE(servers[i]->waitForBytes(0, kHandshake12345.size()));
      EXPECT_EQ(servers[i]->received(0), kHandshake12345);
      if (i != c.kept) {
        EXPECT_TRUE(servers[i]->waitForEnd(0)) << "a connection not kept is closed";
      }
    }
    // The connection kept is the one to the expected endpoint, and still open.
    ASSERT_TRUE((*opened)->send(kCommandOp, "{}"));
    EXPECT_TRUE(servers[c.kept]->waitForBytes(0, kHandshake12345.size() + 10));
    if (c.waitsOutTheLimit) {
      EXPECT_GE(took, kReady - 20ms);
    } else {
      EXPECT_LT(took, kReady) << "an answer did not end the wait";
    }
    (*opened)->close();
  }
}

// An endpoint where Discord ends the connection during the handshake is never the connection: a
// later one that answers is, and with none, the end is named with Discord's reason and code.
TEST(OpenConnection, NeverReturnsAConnectionThatDiscordEndedDuringTheHandshake) {
  enum class Peer {
    ready,
    closes,
    ends,
    silent,
    goneEndingTheFirst,  // nothing there; meanwhile the first endpoint's connection ends
  };
  const struct {
    const char* what;
    std::vector<Peer> peers;
    std::optional<std::size_t> kept;  // the endpoint connected to
    std::string reason;               // else why
    std::optional<std::int64_t> code;
  } cases[] = {
      {"closed, then one that answers", {Peer::closes, Peer::ready}, 1, "", std::nullopt},
      {"closed for an unknown application", {Peer::closes}, std::nullopt,
       "Discord closed the connection: 4000 Invalid Client ID", 4000},
      {"ended without a word", {Peer::ends}, std::nullopt, "Discord ended the connection",
       std::nullopt},
      {"silent, then closed", {Peer::silent, Peer::closes}, 0, "", std::nullopt},
      {"silent, and ended while the next is tried", {Peer::silent, Peer::goneEndingTheFirst},
       std::nullopt, "Discord ended the connection", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<testing::FakePeer>> wires;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.peers.size(); ++i) names.push_back({'e', static_cast<char>('0' + i)});
    IpcDialer dialer = testing::fakeDialer(names, [&](const std::string& name) -> testing::FakeEndpoint {
      const Peer peer = c.peers.at(static_cast<std::size_t>(name[1] - '0'));
      if (peer == Peer::goneEndingTheFirst) {
        wires.front()->quit();
        // The look here takes a while, long enough for the first one's reader to see the end.
        std::this_thread::sleep_for(300ms);
        wires.push_back(std::make_shared<testing::FakePeer>());  // for the count; never opened
        wires.back()->shutDown = true;
        return std::unexpected(testing::goneFailure(name));
      }
      auto wire = std::make_shared<testing::FakePeer>();
      wire->moreToCome = true;
      testing::FakePeer* raw = wire.get();
      wire->answer = [peer, raw](const Frame&) -> std::string {
        switch (peer) {
          case Peer::ready: return testing::readyFrame();
          case Peer::closes:
            raw->moreToCome = false;
            return testing::closeFrame(4000, "Invalid Client ID");
          case Peer::ends: raw->moreToCome = false; return {};
          case Peer::silent: return {};
          case Peer::goneEndingTheFirst: return {};
        }
        return {};
      };
      wires.push_back(wire);
      return wire;
    });
    dialer.readyLimit = 200ms;

    auto opened = openConnection(dialer, "12345");

    ASSERT_EQ(wires.size(), c.peers.size()) << "every endpoint tried";
    if (c.kept) {
      ASSERT_TRUE(opened) << opened.error().failure.text;
      EXPECT_FALSE((*opened)->ended());
      for (std::size_t i = 0; i < wires.size(); ++i)
        EXPECT_EQ(wires[i]->shutDown, i != *c.kept) << "endpoint " << i;
      (*opened)->close();
    } else {
      ASSERT_FALSE(opened);
      ASSERT_TRUE(opened.error().ended);
      EXPECT_EQ(opened.error().ended->endpoint, "e0");
      EXPECT_EQ(opened.error().ended->reason, c.reason);
      EXPECT_EQ(opened.error().ended->closeCode, c.code);
      EXPECT_FALSE(opened.error().discordFound);
      for (auto& wire : wires) EXPECT_TRUE(wire->shutDown);
    }
    for (auto& wire : wires) wire->hangUp();
  }
}

// A Discord client that hangs takes no new connection. Its endpoint costs no more than the READY
// limit, and a Discord that answers on a later endpoint gets the connection; with none, it is the
// endpoint named beside the not-found failure.
TEST(OpenConnection, PassesOverAHungEndpointWithinTheReadyLimit) {
  constexpr auto kReady = 300ms;
  TestEndpoints endpoints;
  const std::string hungName = endpoints.unique();
  auto hung = testing::hangAt(hungName);
  ASSERT_TRUE(hung) << hung.error().text;
  const std::string wellName = endpoints.unique();
  auto well = serve(wellName);
  ASSERT_TRUE(well);

  for (bool answeringOneAfter : {true, false}) {
    SCOPED_TRACE(answeringOneAfter ? "an answering endpoint after it" : "alone");
    IpcDialer dialer = systemDialer(answeringOneAfter ? std::vector{hungName, wellName}
                                                      : std::vector{hungName});
    dialer.readyLimit = kReady;
    const auto started = std::chrono::steady_clock::now();
    auto opened = openConnection(dialer, "12345");
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_GE(took, kReady - 20ms) << "the hung endpoint was not given its time";
    EXPECT_LT(took, kReady + 400ms) << "the hung endpoint held the open past the READY limit";
    if (answeringOneAfter) {
      ASSERT_TRUE(opened) << opened.error().failure.text;
      ASSERT_TRUE(well->waitForBytes(0, kHandshake12345.size()));
      EXPECT_EQ(well->received(0), kHandshake12345);
      (*opened)->close();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().failure.text.starts_with(kNotFound))
          << opened.error().failure.text;
      ASSERT_TRUE(opened.error().blocked);
      EXPECT_EQ(opened.error().blocked->endpoint, hungName);
      EXPECT_NE(opened.error().blocked->code, Failure::Code::denied);
      EXPECT_FALSE(opened.error().blocked->reason.empty());
    }
  }
}

// Windows holds a write to a pipe whose owner reads nothing once the pipe's buffer is full, and an
// owner may make that buffer as small as it likes (Wine's pipes always take a handshake's bytes):
// a handshake that does not go out within the READY limit gives the endpoint up, as one that hangs.
TEST(OpenConnection, PassesOverAnEndpointThatTakesNoHandshake) {
  constexpr auto kReady = 300ms;
  auto held = std::make_shared<testing::FakePeer>();
  held->moreToCome = true;
  held->holds = [](const std::string&) { return std::chrono::milliseconds(kPatience); };
  auto answering = testing::FakePeer::likeDiscord();

  for (bool answeringOneAfter : {true, false}) {
    SCOPED_TRACE(answeringOneAfter ? "an answering endpoint after it" : "alone");
    IpcDialer dialer = testing::fakeDialer(
        answeringOneAfter ? std::vector<std::string>{"held", "answering"} : std::vector<std::string>{"held"},
        [&](const std::string& name) -> testing::FakeEndpoint { return name == "held" ? held : answering; });
    dialer.readyLimit = kReady;
    const auto started = std::chrono::steady_clock::now();
    auto opened = openConnection(dialer, "12345");
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, kReady + 200ms) << "the handshake's write was given more than the READY limit";
    EXPECT_TRUE(held->shutDown) << "the endpoint given up is closed";
    if (answeringOneAfter) {
      ASSERT_TRUE(opened) << opened.error().failure.text;
      EXPECT_TRUE((*opened)->answered());
      EXPECT_EQ(answering->snapshot(), std::vector{kHandshake12345});
      (*opened)->close();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().failure.text,
                std::string(kNotFound) +
                    platform::notFoundDetail(dialer.endpoints, "held: handshake: timed out after 300 ms"));
      ASSERT_TRUE(opened.error().blocked);
      EXPECT_EQ(opened.error().blocked->endpoint, "held");
      EXPECT_EQ(opened.error().blocked->reason, "handshake: timed out after 300 ms");
    }
    std::lock_guard lock(held->mu);
    held->shutDown = false;
  }
  held->hangUp();
  answering->hangUp();
}

// Connections from the program to one stand-in server, which takes them one after another.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    name = endpoints.unique();
    server = serve(name);
    ASSERT_TRUE(server);
    connect();
  }

  void TearDown() override {
    if (!connection) return;
    connection->close();
    EXPECT_TRUE(readerEnds()) << "the reader task still holds the connection";
  }

  // Opens the next connection; it becomes the server's client number `client`.
  void connect() {
    client = server->clientCount();
    auto opened = testing::connectTo(name);
    ASSERT_TRUE(opened) << opened.error().text;
    connection = *opened;
    ASSERT_TRUE(server->waitForClients(client + 1));
  }

  // True once no reader task holds the connection any more.
  bool readerEnds() {
    return eventually([&] { return connection.use_count() == 1; });
  }

  TestEndpoints endpoints;
  std::string name;
  std::unique_ptr<EndpointServer> server;
  std::shared_ptr<ipc> connection;
  std::size_t client = 0;
};

TEST_F(Connected, FramesCarryOpcodeAndPayloadLengthInBytes) {
  std::string syllables;
  for (int i = 0; i < 100; ++i) syllables += "가";
  const struct {
    const char* what;
    std::function<Status(ipc&)> send;
    std::string bytes;
  } cases[] = {
      {"handshake", [](ipc& c) { return sendHandshake(c); }, kHandshake12345},
      {"one Hangul syllable is three bytes",
       [](ipc& c) { return c.send(1, "{\"details\":\"가\"}"); },
       std::string("\x01\x00\x00\x00\x11\x00\x00\x00", 8) + "{\"details\":\"가\"}"},
      {"a length past 255 fills the second byte",
       [&](ipc& c) { return c.send(1, "{\"details\":\"" + syllables + "\"}"); },
       std::string("\x01\x00\x00\x00\x3A\x01\x00\x00", 8) + "{\"details\":\"" + syllables + "\"}"},
  };

  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status sent = c.send(*connection);
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(server->waitForBytes(0, before + c.bytes.size()));
    EXPECT_EQ(server->received(0).substr(before), c.bytes);
    before += c.bytes.size();
  }
}

TEST_F(Connected, ReaderDrainsRepliesFarLargerThanItsPieces) {
  startReader(connection);
  // More than the socket or pipe can hold, so the server's write completes only if the reader
  // goes on reading.
  const Status replied = server->reply(std::string(1 << 20, 'r'));
  ASSERT_TRUE(replied) << replied.error().text;

  EXPECT_EQ(connection.use_count(), 2) << "the reader task has ended";
  ASSERT_TRUE(sendHandshake(*connection));
  ASSERT_TRUE(server->waitForBytes(0, kHandshake12345.size()));
  EXPECT_EQ(server->received(0), kHandshake12345);
}

TEST_F(Connected, WritesCompleteWhileTheReaderWaits) {
  startReader(connection);
  readerAnswers(*server, client);
  constexpr int kRounds = 20;
  int sent = 0;
  Status last;
  // Each reply completes the pending read and the reader starts the next one, so writes meet
  // reads in every state.
  const bool inTime = finishesWithin(
      5s,
      [&] {
        for (; sent < kRounds; ++sent) {
          last = sendHandshake(*connection);
          if (!last) return;
          last = server->reply("{}");
          if (!last) return;
        }
      },
      [&] { server->dropClient(); });

  ASSERT_TRUE(inTime) << "a write waited for the pending read, after " << sent << " rounds";
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_TRUE(server->waitForBytes(0, kPong.size() + kRounds * kHandshake12345.size()));
}

TEST_F(Connected, SendFailsOnceDiscordHasGone) {
  for (bool readerRunning : {false, true}) {
    SCOPED_TRACE(readerRunning ? "with the reader waiting" : "without a reader");
    if (readerRunning) {
      connect();
      startReader(connection);
      readerAnswers(*server, client);
    }
    ASSERT_TRUE(server->dropClient());

    const Status sent = sendHandshake(*connection);
    ASSERT_FALSE(sent);
    EXPECT_FALSE(sent.error().text.empty());
    if (readerRunning) {
      EXPECT_TRUE(readerEnds()) << "the reader did not notice the end";
    }
  }
}

TEST_F(Connected, SendAfterDiscordClosedWithAReasonSaysWhy) {
  startReader(connection);
  ASSERT_TRUE(server->reply(encodeFrame(kCloseOp, R"({"code":4000,"message":"Invalid Client ID"})")));
  // Frames are taken in order: once the ping after it is answered, the CLOSE was read. (Windows
  // throws away what the client has not read when the server disconnects a pipe.)
  readerAnswers(*server, client);
  ASSERT_TRUE(server->dropClient());

  const Status sent = sendHandshake(*connection);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "Discord closed the connection: 4000 Invalid Client ID");
}

TEST_F(Connected, CloseEndsTheReaderAndLaterSends) {
  for (bool readPending : {true, false}) {
    SCOPED_TRACE(readPending ? "read pending" : "reader started after close");
    if (!readPending) connect();
    if (readPending) {
      startReader(connection);
      readerAnswers(*server, client);
      connection->close();
    } else {
      connection->close();
      startReader(connection);
    }

    EXPECT_TRUE(readerEnds()) << "the reader task still holds the connection";
    EXPECT_FALSE(sendHandshake(*connection));
    connection.reset();
    EXPECT_TRUE(server->waitForEnd(client)) << "the server still sees the client";
  }
}

// What a default-made outcome says: never a success, nor the harmless "nothing there".
TEST(Outcomes, ADefaultMadeOneIsAFailure) {
  EXPECT_EQ(CommandOutcome{}.kind, CommandOutcome::Kind::ended);
  EXPECT_TRUE(CommandReply{}.refused);
  EXPECT_EQ(platform::OpenFailure{}.kind, platform::OpenFailure::Kind::other);
  EXPECT_EQ(Failure{}.code, Failure::Code::other);
}

// A connection to an endpoint that accepts and then never reads, like a Discord client that hangs:
// once the buffers between the two are full, a write can make no progress.
class Unread : public ::testing::Test {
 protected:
  static constexpr auto kLimit = 500ms;

  // Connects with frames limited to `limit` and accepts the connection on the server's side.
  void open(std::chrono::milliseconds limit) {
    const std::string name = endpoints.unique();
    auto listening = testing::listenOn(name);
    ASSERT_TRUE(listening) << listening.error().text;
    listener = std::move(*listening);
    auto opened = testing::connectTo(name, limit);
    ASSERT_TRUE(opened) << opened.error().text;
    connection = *opened;
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error().text;
    channel = std::move(*accepted);
  }

  void TearDown() override {
    if (connection) connection->close();
    if (channel) channel->close();
  }

  // A frame far larger than any socket or pipe buffer.
  Status sendHuge() { return sendHandshake(*connection, std::string(8 << 20, 'x')); }

  // What one read on the server's side gives: what has arrived, up to 4096 bytes.
  std::string readSome() {
    std::array<std::byte, 4096> buffer;
    auto got = channel->read(buffer);
    EXPECT_TRUE(got) << got.error().text;
    return got ? std::string(reinterpret_cast<const char*>(buffer.data()), *got) : std::string();
  }

  TestEndpoints endpoints;
  std::unique_ptr<testing::ServerListener> listener;
  std::unique_ptr<testing::ServerChannel> channel;
  std::shared_ptr<ipc> connection;
};

TEST_F(Unread, FrameThatCannotGoFailsAtTheLimitAndTheReaderGoesOn) {
  for (bool readerRunning : {false, true}) {
    SCOPED_TRACE(readerRunning ? "with the reader waiting" : "without a reader");
    open(kLimit);
    if (readerRunning) {
      ASSERT_TRUE(startReader(connection));
      ASSERT_TRUE(channel->write(kPing, kPatience));
      ASSERT_EQ(readSome(), kPong) << "the reader does not answer";
    }
    const auto started = std::chrono::steady_clock::now();
    const Status sent = sendHuge();
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(sent) << "the whole frame went to a peer that reads nothing";
    EXPECT_EQ(sent.error().text, "write frame: timed out after 500 ms");
    EXPECT_EQ(sent.error().code, Failure::Code::timedOut);
    EXPECT_GE(took, kLimit - 50ms);
    EXPECT_LT(took, kLimit + 4s) << "the limit was not kept";
    if (readerRunning) {
      // Giving up the write leaves the pending read alone: a reply larger than the buffers still
      // arrives in full only if the reader keeps reading.
      EXPECT_EQ(connection.use_count(), 2) << "the reader task has ended";
      const Status replied = channel->write(std::string(1 << 20, 'r'), kPatience);
      EXPECT_TRUE(replied) << replied.error().text;
    }
    TearDown();
  }
}

TEST_F(Unread, CloseEndsAPendingWrite) {
  open(kPatience);
  const auto started = std::chrono::steady_clock::now();
  auto sending = std::async(std::launch::async, [&] { return sendHuge(); });
  // Once its first bytes arrive the write is under way, and far more than the buffers hold is left.
  ASSERT_FALSE(readSome().empty());
  connection->close();
  ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready);
  const Status sent = sending.get();
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text.find("timed out"), std::string::npos) << sent.error().text;
  EXPECT_NE(sent.error().code, Failure::Code::timedOut) << sent.error().text;
  EXPECT_LT(took, kPatience / 2) << "close() did not end the write";
}

// Whoever listens for news after the reader has stopped hears of the end at once: a connection that
// ended between its open and the listening is not taken for a live one.
TEST(OnChange, IsCalledWhenTheReaderStopsAndAtOnceWhenItHasStopped) {
  auto wire = std::make_shared<testing::FakePeer>();  // nothing to read: the stream ends
  auto connection = testing::fakeConnection(wire);
  int early = 0;
  connection->onChange([&] { ++early; });
  EXPECT_EQ(early, 0) << "nothing has happened yet";
  connection->readLoop();
  EXPECT_EQ(early, 1) << "told when the reader stopped";
  int late = 0;
  connection->onChange([&] { ++late; });
  EXPECT_EQ(late, 1) << "told at once, the reader having stopped";
}

// The reader task over a stream that delivers the given pieces and then ends; afterwards a send
// on the connection fails as a broken pipe would.
TEST(ReadLoop, AnswersPingsKeepsTheCloseReasonAndPassesOverWhatItCannotRead) {
  const std::string close = testing::closeFrame(4000, "Invalid Client ID");
  const std::string ping = encodeFrame(3, R"({"seq":1,"text":"섬"})");
  const std::string pong = encodeFrame(4, R"({"seq":1,"text":"섬"})");
  const std::string broken = "write pipe: broken pipe";
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> written;  // by the reader
    std::string sendFailure;
  } cases[] = {
      {"CLOSE with a reason", {close}, {}, "Discord closed the connection: 4000 Invalid Client ID"},
      {"CLOSE split across reads", testing::pieces(close, 3), {},
       "Discord closed the connection: 4000 Invalid Client ID"},
      {"CLOSE without JSON", {encodeFrame(2, "bye")}, {}, broken},
      {"CLOSE with a message only", {encodeFrame(2, R"({"message":"gone"})")}, {},
       "Discord closed the connection: gone"},
      {"PING answered with the same payload", {ping}, {pong}, broken},
      {"PING split one byte at a time", testing::pieces(ping, 1), {pong}, broken},
      {"an empty PING", {encodeFrame(3, "")}, {encodeFrame(4, "")}, broken},
      {"garbage, an oversized frame, then PING and CLOSE",
       {encodeFrame(1, "{\"nonce\":"), encodeFrame(2, "not json"), encodeFrame(1, std::string(70000, '{')), ping, close},
       {pong},
       "Discord closed the connection: 4000 Invalid Client ID"},
      {"nothing", {}, {}, broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wire = std::make_shared<testing::FakePeer>();
    wire->incoming.assign(c.pieces.begin(), c.pieces.end());
    auto connection = testing::fakeConnection(wire);
    connection->readLoop();
    EXPECT_EQ(wire->snapshot(), c.written);
    wire->failWrites = true;
    const Status sent = connection->send(kCommandOp, "{}");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, c.sendFailure);
  }
}

// A peer that has stopped reading, or reads very slowly, but goes on pinging: the reader's pong is
// held up. A send made meanwhile ends within one write limit, counted from the call, not the rest
// of the pong's write and then a whole limit of its own; a pong that could not be written ends the
// connection, which the send's failure names. (Under Wine a pipe may take a write that Windows
// would hold up, so the stream here holds writes up as the peer says.)
TEST(Send, APeerThatStoppedReadingHoldsASendNoLongerThanTheWriteLimit) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLimit{1000};
  constexpr milliseconds kForever{1'000'000};
  constexpr milliseconds kCloseNotice{250};
  const struct {
    const char* what;
    milliseconds pongHeld;
    std::string failure;
    bool ended;
  } cases[] = {
      {"the pong goes late", kLimit * 4 / 5, "write frame: timed out after 1 s", false},
      {"the pong never goes", kForever, "answer to Discord's ping: write frame: timed out after 1 s",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wire = std::make_shared<testing::FakePeer>();
    wire->moreToCome = true;
    std::atomic<bool> pongUnderWay = false;
    wire->holds = [&](const std::string& written) {
      if (written.at(0) != static_cast<char>(kPongOp)) return kForever;
      pongUnderWay = true;
      return c.pongHeld;
    };
    auto connection = std::make_shared<ipc>(std::make_unique<testing::FakeStream>(wire), kLimit);
    ASSERT_TRUE(startReader(connection));
    wire->arrive(encodeFrame(kPingOp, R"({"seq":1})"));
    ASSERT_TRUE(testing::eventually([&] { return pongUnderWay.load(); }));

    const auto started = std::chrono::steady_clock::now();
    const Status sent = connection->send(kCommandOp, "{}");
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(sent);
    EXPECT_LT(took, kLimit + kCloseNotice + milliseconds(250))
        << "the send waited for the pong's write and then for its own";
    EXPECT_EQ(sent.error().text, c.failure);
    EXPECT_EQ(wire->shutDown, c.ended) << "only a pong that did not go ends the connection";
    connection->close();
    EXPECT_TRUE(testing::eventually([&] { return connection.use_count() == 1; }))
        << "the reader task goes on";
  }
}

TEST(SetActivity, SendsOneCommandFrameWithTheGivenProcessAndClockAndHangulCountedInBytes) {
  auto wire = std::make_shared<testing::FakePeer>();
  auto connection = testing::fakeConnection(wire);
  // Nothing reads this connection, so the command ends unanswered; what was written is the point.
  (void)setActivity(*connection, "아리 Lv.3", "항구", 5, 4242, 1700000000123456789);
  auto frames = wire->snapshot();
  ASSERT_EQ(frames.size(), 1u) << "header and payload go out in one write";
  const std::string& frame = frames[0];
  const std::string payload = testing::payloadOf(frame);
  EXPECT_EQ(testing::readLittleEndian32(frame, 0), 1u);
  EXPECT_EQ(testing::readLittleEndian32(frame, 4), payload.size());
  auto json = nlohmann::json::parse(payload);
  EXPECT_EQ(json["args"]["pid"], 4242);
  EXPECT_EQ(json["nonce"], "1700000000123456789");
  EXPECT_EQ(json["args"]["activity"]["details"], "아리 Lv.3");
  // The length counts bytes: each Hangul syllable is three of them.
  EXPECT_NE(payload.find("\"details\":\"\xEC\x95\x84\xEB\xA6\xAC Lv.3\""), std::string::npos);
}

// The nonce of each command on a connection: the clock's reading, or one more than the last nonce
// when the reading is not past it; the commands carry it in decimal.
TEST(Nonce, FollowsTheClockAndNeverRepeatsOnAConnection) {
  auto connection = testing::fakeConnection(std::make_shared<testing::FakePeer>());
  const std::pair<std::int64_t, std::int64_t> readings[] = {
      // clock reading, nonce
      {1700000000123456789, 1700000000123456789},
      {1700000000123456789, 1700000000123456790},  // same reading: one more
      {1700000000123456789, 1700000000123456791},
      {1700000000000000000, 1700000000123456792},  // the clock stepped back
      {1700000001000000000, 1700000001000000000},  // past the last nonce: the reading again
  };
  for (auto [reading, nonce] : readings) EXPECT_EQ(connection->nextNonce(reading), nonce) << reading;

  // Commands sent in the same instant carry different nonces.
  auto wire = std::make_shared<testing::FakePeer>();
  auto sender = testing::fakeConnection(wire);
  for (int i = 0; i < 200; ++i)
    (void)setActivity(*sender, "d", "s", 1, 4242, 1700000000000000000);
  std::set<std::string> nonces;
  for (const auto& frame : wire->snapshot()) {
    auto nonce = nlohmann::json::parse(testing::payloadOf(frame))["nonce"].get<std::string>();
    ASSERT_FALSE(nonce.empty());
    ASSERT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 200u);
}

TEST(SetActivity, InvalidUtf8IsReplacedRatherThanRefused) {
  auto wire = std::make_shared<testing::FakePeer>();
  auto connection = testing::fakeConnection(wire);
  (void)setActivity(*connection, "a\xff" "b", "\xc3" "z", 0, 1, 1);
  auto payload = testing::payloadOf(wire->snapshot().at(0));
  EXPECT_NE(payload.find("\"details\":\"a\xEF\xBF\xBD" "b\",\"state\":\"\xEF\xBF\xBD" "z\""), std::string::npos)
      << payload;
}

}  // namespace
}  // namespace presence
