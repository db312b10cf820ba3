// What a front end asks of the running update loop, from a task of its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace presence {

/// Requests that the loop takes at its next turn; the asking task then wakes the loop. Of two
/// requests of the same kind before that turn, the later one stands.
class LoopRequests {
 public:
  /// All that was asked since the last take.
  struct Pending {
    std::optional<bool> hideWhenOffline;  // the setting to store and save
    std::optional<std::string> token;     // an access code as typed, to store and save
    bool tryDiscord = false;              // look for Discord at once (after a sleep, say)
  };

  void setHideWhenOffline(bool on) { change([&](Pending& p) { p.hideWhenOffline = on; }); }
  void setToken(std::string typed) { change([&](Pending& p) { p.token = std::move(typed); }); }
  void tryDiscordNow() { change([](Pending& p) { p.tryDiscord = true; }); }

  Pending take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, {});
  }

 private:
  template <class Change>
  void change(Change&& apply) {
    std::lock_guard lock(mu_);
    apply(pending_);
  }

  std::mutex mu_;
  Pending pending_;
};

}  // namespace presence
