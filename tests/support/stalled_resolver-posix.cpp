// A getaddrinfo that stalls like a name server that never answers; preloaded into the program.
//
// Every lookup sleeps for PRESENCE_STALL_SECONDS (default 60) and then fails with EAI_AGAIN. The
// variable belongs to this test library, not to the program.
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  unsigned seconds = 60;
  if (const char* text = std::getenv("PRESENCE_STALL_SECONDS")) seconds = static_cast<unsigned>(std::atoi(text));
  // sleep() returns early when a signal arrives; keep stalling for the whole time.
  for (unsigned left = seconds; left > 0;) left = ::sleep(left);
  if (result != nullptr) *result = nullptr;
  return EAI_AGAIN;
}
