// A stand-in for the Discord desktop client's local endpoint, for end-to-end tests and the demo:
// it accepts the program's connection, answers like Discord does and prints each activity the
// way Discord would show it.
//
//   discord-standin [--slot N] [--big-every N] [--unknown-client-id ID] [--refuse-first N]
//                   [--ping JSON] [--lenient] [--no-replies] [--silent] [--end-at N]
//                   [--stop-reading] [--control] [--close-after-ready] [--reply-delay MS]
//
// Listens on discord-ipc-N (default 0) where this system's programs look for Discord. Like
// Discord, it ends a connection whose handshake names an application ID that is not decimal
// digits, or is ID (--unknown-client-id), with a CLOSE frame {"code":4000,"message":"Invalid
// Client ID"}; otherwise it sends a READY dispatch, and then a ping carrying JSON (--ping) whose
// pong it checks. It answers every command echoing its nonce; every Nth answer (default 3) is
// padded beyond 4096 bytes. SET_ACTIVITY is refused with Discord's ERROR reply when its details or
// state are shorter than 2 or longer than 128 UTF-16 code units, when its pid is not the process
// that holds the connection, and for the first N activities (--refuse-first); one without an
// activity clears the one shown and is answered with null data. --lenient accepts
// any application ID, text and pid; --no-replies leaves commands unanswered, like a peer that
// never replies. Faults of a real Discord: --silent answers nothing at all, not even the handshake
// (a Discord client that holds its endpoint but is still at its login screen); --end-at N reads the
// Nth command of the run and ends that connection without answering it (Discord quitting with the
// command in flight); --stop-reading stops reading the first client after READY and pings it with
// large payloads as fast as they go, until a write fails (a Discord that hangs but whose pings
// still go out); --close-after-ready ends every connection right after its READY; --reply-delay MS
// holds each reply to a command that long (a Discord busy at its start or while it updates).
// --control takes commands on standard input, one a line, for soak runs that change what Discord
// does while it runs: `refuse-next` refuses the next activity, `end-next` ends the
// connection at the next command without answering it, `ping` pings the client being served with
// {"soak":N} (N counts the pings). Each is acknowledged with a line that begins `control: <command>`
// once it is in force. Lines go to standard output at once.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"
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

// What the stand-in is told on its command line.
struct Options {
  int slot = 0;
  int bigEvery = 3;
  std::string unknownClientID;
  int refuseFirst = 0;
  std::string ping;
  bool lenient = false;
  bool noReplies = false;
  bool silent = false;
  int endAt = 0;
  bool stopReading = false;
  bool control = false;
  bool closeAfterReady = false;
  int replyDelayMs = 0;
};

// What the sessions of one run share, with the control task (--control).
struct Run {
  int activities = 0;  // SET_ACTIVITY commands checked
  int commands = 0;    // commands of any kind
  int clients = 0;

  std::mutex mu;       // guards what follows, and each frame written to the client
  int refuseMore = 0;  // activities still to refuse, as told (refuse-next)
  bool endNext = false;
  int pings = 0;
  std::string lastPing;              // the payload of the last ping sent, for its pong
  presence::testing::ServerChannel* current = nullptr;  // the client being served

  // Writes one whole frame to `channel`, never in the middle of another one.
  presence::Status write(presence::testing::ServerChannel& channel, std::string_view frame) {
    std::lock_guard lock(mu);
    return channel.write(frame, std::chrono::seconds(5));
  }
};

// The length of `text` as JavaScript counts it, in UTF-16 code units.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = presence::decodeUtf8At(text, pos);
    units += cp >= 0x10000 ? 2 : 1;
    pos += len == 0 ? 1 : len;
  }
  return units;
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Discord's refusal of an activity text `key` of `units` code units, or nothing when it is
// accepted.
std::optional<std::string> lengthRefusal(const std::string& key, std::size_t units) {
  std::string rule;
  if (units < 2) rule = "length must be at least 2 characters long";
  else if (units > 128) rule = "length must be less than or equal to 128 characters long";
  else return std::nullopt;
  return "child \"activity\" fails because [child \"" + key + "\" fails because [\"" + key + "\" " +
         rule + "]]";
}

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
  Session(ServerChannel& channel, const Options& options, Run& run)
      : channel_(channel), options_(options), run_(run) {}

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
    if (op == presence::kPongOp) return pong(payload);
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
    if (options_.silent) {
      say("not answering (--silent)");
      return true;
    }
    if (!options_.lenient && (!allDigits(clientID_) || clientID_ == options_.unknownClientID)) {
      const json reason = {{"code", 4000}, {"message", "Invalid Client ID"}};
      say("closed: " + reason.dump());
      auto written = channel_.write(presence::encodeFrame(presence::kCloseOp, reason.dump()),
                                    std::chrono::seconds(5));
      if (!written) say("close failed: " + written.error().text);
      channel_.closeWhenRead();
      return false;
    }
    json ready = {{"cmd", "DISPATCH"},
                  {"evt", "READY"},
                  {"nonce", nullptr},
                  {"data",
                   {{"v", 1},
                    {"config", {{"cdn_host", "cdn.invalid"}, {"api_endpoint", "//api.invalid"}}},
                    {"user", {{"id", "1"}, {"username", "standin"}, {"discriminator", "0"}}}}}};
    if (!answer(ready)) return false;
    if (options_.closeAfterReady) {
      say("ending the connection after READY (--close-after-ready)");
      channel_.closeWhenRead();
      return false;
    }
    if (options_.stopReading && run_.clients == 1) return stopReadingAndPing();
    if (options_.ping.empty()) return true;
    say("ping: " + options_.ping);
    auto written = run_.write(channel_, presence::encodeFrame(presence::kPingOp, options_.ping));
    if (!written) say("ping failed: " + written.error().text);
    return static_cast<bool>(written);
  }

  bool pong(const std::string& payload) {
    std::string expected = options_.ping;
    {
      std::lock_guard lock(run_.mu);
      if (!run_.lastPing.empty()) expected = run_.lastPing;
    }
    say("pong: " + payload + (payload == expected ? " (the ping's payload)" : " (NOT the ping's payload)"));
    return true;
  }

  // Never reads again; pings until a write fails (after its 5-second limit, once the client has
  // stopped reading too, or at once when it has gone). Ends the session.
  bool stopReadingAndPing() {
    say("stopped reading; pinging");
    const std::string payload = json{{"fill", std::string(60000, 'p')}}.dump();
    for (int pings = 1;; ++pings) {
      auto written = channel_.write(presence::encodeFrame(presence::kPingOp, payload),
                                    std::chrono::seconds(5));
      if (!written) {
        say("ping " + std::to_string(pings) + " failed: " + written.error().text);
        return false;
      }
    }
  }

  bool command(const json& message) {
    bool endNow = ++run_.commands == options_.endAt;
    {
      std::lock_guard lock(run_.mu);
      endNow = endNow || std::exchange(run_.endNext, false);
    }
    if (endNow) {
      say("ending the connection at command " + std::to_string(run_.commands) +
          " without answering: " + message.dump(-1, ' ', true));
      return false;
    }
    if (options_.silent) return true;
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
    say("payload: " + message.dump(-1, ' ', true));
    // Without an activity the command clears the one shown, and Discord's answer holds no data.
    if (!args.contains("activity")) {
      say("activity cleared");
      if (options_.noReplies) return true;
      return answer({{"cmd", cmd}, {"evt", nullptr}, {"nonce", message["nonce"]}, {"data", nullptr}});
    }
    if (auto refusal = refusalOf(args, activity)) {
      say("refused: " + *refusal);
      return answer({{"cmd", cmd}, {"evt", "ERROR"}, {"nonce", message["nonce"]},
                     {"data", {{"code", 4000}, {"message", *refusal}}}});
    }
    std::string line = "activity: " + details + " | " + (state.empty() ? "-" : state);
    if (activity.contains("timestamps"))
      line += " | " + elapsedSince(activity["timestamps"].value("start", std::int64_t{0})) + " elapsed";
    say(line);

    json data = activity;
    data["name"] = "vexlan";
    data["application_id"] = clientID_;
    data["type"] = 0;
    if (options_.noReplies) return true;
    if (options_.replyDelayMs > 0) {
      say("holding the reply for " + std::to_string(options_.replyDelayMs) + " ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.replyDelayMs));
    }
    if (options_.bigEvery > 0 && ++commands_ % options_.bigEvery == 0)
      data["padding"] = std::string(6000, 'x');
    return answer({{"cmd", cmd}, {"evt", nullptr}, {"nonce", message["nonce"]}, {"data", data}});
  }

  // Discord's reason to refuse the activity, or nothing when it is shown.
  std::optional<std::string> refusalOf(const json& args, const json& activity) {
    ++run_.activities;
    bool told = false;
    {
      std::lock_guard lock(run_.mu);
      if (run_.refuseMore > 0) {
        --run_.refuseMore;
        told = true;
      }
    }
    if (told || run_.activities <= options_.refuseFirst)
      return lengthRefusal("state", 1).value();  // as Discord words a one-letter state
    if (options_.lenient) return std::nullopt;
    for (const char* key : {"details", "state"}) {
      if (!activity.contains(key) || !activity[key].is_string()) continue;
      if (auto refusal = lengthRefusal(key, utf16Length(activity[key].get<std::string>())))
        return refusal;
    }
    auto peer = channel_.peerProcessId();
    if (!peer) {
      say("pid not checked: " + peer.error().text);
      return std::nullopt;
    }
    const std::int64_t pid = args["pid"].get<std::int64_t>();
    if (pid != *peer) {
      say("pid mismatch: the command says " + std::to_string(pid) + ", the connection is from " +
          std::to_string(*peer));
      return "child \"pid\" fails because [\"pid\" must be the process that holds the connection]";
    }
    return std::nullopt;
  }

  bool answer(const json& reply) {
    auto written = run_.write(channel_, presence::encodeFrame(1, reply.dump()));
    if (!written) say("reply failed: " + written.error().text);
    return static_cast<bool>(written);
  }

  ServerChannel& channel_;
  const Options& options_;
  Run& run_;
  std::string pending_;
  bool shookHands_ = false;
  std::string clientID_;
  int commands_ = 0;
};

// Carries out the commands of standard input (--control) until it ends.
void obey(Run& run) {
  for (;;) {
    auto line = presence::platform::readLine();
    if (!line || line->empty()) return;
    std::string command = *line;
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    std::unique_lock lock(run.mu);
    if (command == "refuse-next") {
      ++run.refuseMore;
    } else if (command == "end-next") {
      run.endNext = true;
    } else if (command == "ping") {
      if (run.current == nullptr) {
        lock.unlock();
        say("control: ping (no client to ping)");
        continue;
      }
      run.lastPing = json{{"soak", ++run.pings}}.dump();
      say("ping: " + run.lastPing);
      auto written = run.current->write(presence::encodeFrame(presence::kPingOp, run.lastPing),
                                        std::chrono::seconds(5));
      if (!written) say("ping failed: " + written.error().text);
    } else {
      lock.unlock();
      say("control: unknown command: " + command);
      continue;
    }
    lock.unlock();
    say("control: " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--lenient") == 0) options.lenient = true;
    else if (std::strcmp(argv[i], "--no-replies") == 0) options.noReplies = true;
    else if (std::strcmp(argv[i], "--silent") == 0) options.silent = true;
    else if (std::strcmp(argv[i], "--stop-reading") == 0) options.stopReading = true;
    else if (std::strcmp(argv[i], "--control") == 0) options.control = true;
    else if (std::strcmp(argv[i], "--close-after-ready") == 0) options.closeAfterReady = true;
    else if (!valued) say("option without a value: " + std::string(argv[i]));
    else if (std::strcmp(argv[i], "--slot") == 0) options.slot = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--big-every") == 0) options.bigEvery = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--unknown-client-id") == 0) options.unknownClientID = argv[++i];
    else if (std::strcmp(argv[i], "--refuse-first") == 0) options.refuseFirst = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--ping") == 0) options.ping = argv[++i];
    else if (std::strcmp(argv[i], "--end-at") == 0) options.endAt = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--reply-delay") == 0) options.replyDelayMs = std::atoi(argv[++i]);
    else say("unknown option: " + std::string(argv[i++]));
  }
  const std::string name =
      presence::platform::discordEndpoints().at(static_cast<std::size_t>(options.slot));
  auto listener = presence::testing::listenOn(name);
  if (!listener && !presence::platform::openLocalStream(name, std::chrono::seconds(1))) {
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
  Run run;
  if (options.control) std::thread([&run] { obey(run); }).detach();
  for (;;) {
    auto channel = (*listener)->accept();
    if (!channel) {
      say("accept failed: " + channel.error().text);
      return 1;
    }
    say("client connected");
    ++run.clients;
    if (auto peer = (*channel)->peerProcessId()) say("client process: " + std::to_string(*peer));
    {
      std::lock_guard lock(run.mu);
      run.current = channel->get();
    }
    Session(**channel, options, run).run();
    {
      std::lock_guard lock(run.mu);
      run.current = nullptr;
    }
    (*channel)->close();
    say("client left");
  }
}
