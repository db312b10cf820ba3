// A stand-in for the Discord desktop client's local endpoint, for end-to-end tests and the demo:
// it accepts the program's connection, answers like Discord does and prints each activity the
// way Discord would show it.
//
//   discord-standin [--slot N] [--big-every N]
//
// Listens on discord-ipc-N (default 0) where this system's programs look for Discord. After the
// handshake it sends a READY dispatch; it answers every command, and every Nth answer (default 3)
// is padded beyond 4096 bytes. Lines go to standard output at once.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "discord_ipc/frames.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/local_stream.h"
#include "support/endpoint_server.h"
#include "support/little_endian.h"

namespace {

using nlohmann::json;
using presence::testing::readLittleEndian32;
using presence::testing::ServerChannel;

void say(const std::string& line) { presence::platform::writeOut("[discord] " + line + "\n"); }

std::string elapsedSince(std::int64_t start) {
  std::int64_t now = presence::platform::nowNanos() / 1'000'000'000;
  std::int64_t s = now > start ? now - start : 0;
  char text[64];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  return text;
}

class Session {
 public:
  Session(ServerChannel& channel, int bigEvery) : channel_(channel), bigEvery_(bigEvery) {}

  // Serves one client until it leaves.
  void run() {
    std::array<std::byte, 4096> buffer;
    for (;;) {
      auto got = channel_.read(buffer);
      if (!got || *got == 0) return;
      pending_.append(reinterpret_cast<const char*>(buffer.data()), *got);
      while (pending_.size() >= 8) {
        std::uint32_t op = readLittleEndian32(pending_, 0);
        std::uint32_t length = readLittleEndian32(pending_, 4);
        if (length > (1u << 24)) {
          say("bad frame: length " + std::to_string(length));
          return;
        }
        if (pending_.size() < 8 + std::size_t{length}) break;
        std::string payload = pending_.substr(8, length);
        pending_.erase(0, 8 + std::size_t{length});
        if (!handle(op, payload)) return;
      }
    }
  }

 private:
  bool handle(std::uint32_t op, const std::string& payload) {
    json message = json::parse(payload, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      say("bad frame: payload is not a JSON object: " + payload);
      return false;
    }
    if (op == 0) return handshake(message);
    if (op != 1) {
      say("bad frame: opcode " + std::to_string(op));
      return false;
    }
    if (!shookHands_) {
      say("bad frame: command before the handshake");
      return false;
    }
    return command(message);
  }

  bool handshake(const json& message) {
    if (!message.contains("client_id") || !message["client_id"].is_string() ||
        message.value("v", 0) != 1) {
      say("bad handshake: " + message.dump());
      return false;
    }
    shookHands_ = true;
    clientID_ = message["client_id"].get<std::string>();
    say("handshake: client_id=" + clientID_ + " v=1");
    json ready = {{"cmd", "DISPATCH"},
                  {"evt", "READY"},
                  {"nonce", nullptr},
                  {"data",
                   {{"v", 1},
                    {"config", {{"cdn_host", "cdn.invalid"}, {"api_endpoint", "//api.invalid"}}},
                    {"user", {{"id", "1"}, {"username", "standin"}, {"discriminator", "0"}}}}}};
    return answer(ready);
  }

  bool command(const json& message) {
    const std::string cmd = message.value("cmd", "");
    const json args = message.value("args", json::object());
    if (cmd != "SET_ACTIVITY" || !message.contains("nonce") || !message["nonce"].is_string() ||
        !args.contains("pid") || !args["pid"].is_number_integer()) {
      say("bad command: " + message.dump());
      return answer({{"cmd", cmd}, {"evt", "ERROR"}, {"nonce", message.value("nonce", "")},
                     {"data", {{"code", 4000}, {"message", "bad command"}}}});
    }
    const json activity = args.value("activity", json::object());
    const std::string details = activity.value("details", "");
    const std::string state = activity.value("state", "");
    std::string line = "activity: " + details + " | " + (state.empty() ? "-" : state);
    if (activity.contains("timestamps"))
      line += " | " + elapsedSince(activity["timestamps"].value("start", std::int64_t{0})) + " elapsed";
    say(line);

    json data = activity;
    data["name"] = "vexlan";
    data["application_id"] = clientID_;
    data["type"] = 0;
    if (bigEvery_ > 0 && ++commands_ % bigEvery_ == 0) data["padding"] = std::string(6000, 'x');
    return answer({{"cmd", cmd}, {"evt", nullptr}, {"nonce", message["nonce"]}, {"data", data}});
  }

  bool answer(const json& reply) {
    auto written = channel_.write(presence::encodeFrame(1, reply.dump()), std::chrono::seconds(5));
    if (!written) say("reply failed: " + written.error().text);
    return static_cast<bool>(written);
  }

  ServerChannel& channel_;
  int bigEvery_;
  std::string pending_;
  bool shookHands_ = false;
  std::string clientID_;
  int commands_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int slot = 0;
  int bigEvery = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--slot") == 0) slot = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--big-every") == 0) bigEvery = std::atoi(argv[i + 1]);
  }
  const std::string name = presence::platform::discordEndpoints().at(static_cast<std::size_t>(slot));
  auto listener = presence::testing::listenOn(name);
  if (!listener && !presence::platform::openLocalStream(name)) {
    // A socket file left by a stand-in that was killed: nobody answers there, so it goes, as
    // Discord itself does with a stale one.
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
    listener = presence::testing::listenOn(name);
  }
  if (!listener) {
    say("cannot listen: " + listener.error().text);
    return 1;
  }
  say("listening on " + name);
  for (;;) {
    auto channel = (*listener)->accept();
    if (!channel) {
      say("accept failed: " + channel.error().text);
      return 1;
    }
    say("client connected");
    Session(**channel, bigEvery).run();
    (*channel)->close();
    say("client left");
  }
}
