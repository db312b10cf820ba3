// A stand-in for the WinHTTP calls of HttpsClient: WinHTTP's own behind it, the sessions counted,
// and sends failed as Windows fails them for a certificate it refuses.
#pragma once

#include "platform/https-win32.h"

namespace presence::testing {

/// While it exists, every HttpsClient makes its WinHTTP calls through it, and each goes on to
/// WinHTTP except those it was told to refuse. One at a time.
class WinHttpStandIn {
 public:
  WinHttpStandIn();
  /// Waits for the reports it still has under way, then hands the calls back to WinHTTP.
  ~WinHttpStandIn();
  WinHttpStandIn(const WinHttpStandIn&) = delete;
  WinHttpStandIn& operator=(const WinHttpStandIn&) = delete;

  /// How many sessions WinHttpOpen has opened through it.
  int sessionsOpened() const;

  /// Makes each WinHttpOpen fail with `error`; 0 lets them through again.
  void refuseOpens(unsigned long error);

  /// Makes the `nth` send from now on (1: the next) fail as Windows fails a send to a server whose
  /// certificate it refuses: from a thread of its own, a
  /// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE notice with `flags`, then
  /// WINHTTP_CALLBACK_STATUS_REQUEST_ERROR with `error`, each only to a handle whose callback (its
  /// own or the one it inherits) asked for it. That send reaches no server; the others go on.
  void refuseSends(int nth, unsigned long flags, unsigned long error);
};

}  // namespace presence::testing
