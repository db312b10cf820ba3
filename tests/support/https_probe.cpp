// Times one httpsGet of a URL and prints how long it took and how it ended, for scripts/bench.
//
//   https_probe URL [CA_FILE [LIMIT_MS]]
//
// Prints one line: "<milliseconds> ms: status <code>, <n> bytes" or "<milliseconds> ms: <failure>".
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/https.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::printf("usage: https_probe URL [CA_FILE [LIMIT_MS]]\n");
    return 2;
  }
  presence::platform::HttpsRequest request;
  request.url = argv[1];
  request.userAgent = "https_probe";
  if (argc > 2) request.caFile = argv[2];
  if (argc > 3) request.timeLimit = std::chrono::milliseconds(std::stoll(argv[3]));
  auto started = std::chrono::steady_clock::now();
  auto response = presence::platform::httpsGet(request);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (response)
    std::printf("%lld ms: status %ld, %zu bytes\n", static_cast<long long>(took.count()), response->status,
                response->body.size());
  else
    std::printf("%lld ms: %s\n", static_cast<long long>(took.count()), response.error().text.c_str());
  std::fflush(stdout);
  return response ? 0 : 1;
}
