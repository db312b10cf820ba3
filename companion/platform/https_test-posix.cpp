// Tests of how HTTPS requests on POSIX systems trust servers, against the local TLS service.
#include "platform/https.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <system_error>

namespace presence::platform {
namespace {

using namespace std::chrono_literals;

// Where Debian-like systems keep their authorities under hashed names, as libcurl is built to use.
constexpr const char* kHashedFolder = "/etc/ssl/certs";

bool holdsHashedNames(const char* folder) {
  static const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (std::regex_match(it->path().filename().string(), hashed)) return true;
  return false;
}

// CPU time of the whole process (every thread), in nanoseconds.
long long processCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("PRESENCE_STATUS_SERVICE_DIR");
    ASSERT_NE(dir, nullptr) << "PRESENCE_STATUS_SERVICE_DIR is not set; run the tests through ctest";
    std::ifstream in(std::string(dir) + "/ports");
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos)
        ports_[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    ASSERT_TRUE(ports_.contains("trusted")) << "no ports in " << dir << "/ports";
    caFile_ = std::string(dir) + "/ca.pem";
  }

  HttpsRequest request(const std::string& caFile) const {
    HttpsRequest r;
    r.url = "https://localhost:" + std::to_string(ports_.at("trusted")) + "/api/me?token=any";
    r.userAgent = "https_test";
    r.caFile = caFile;
    r.timeLimit = 10s;
    return r;
  }

  std::string caFile_;
  std::map<std::string, int> ports_;
};

TEST_F(Trust, TrustsTheCaFileOfALocalBuildAndVerifiesAgainstTheSystemStore) {
  auto withCa = httpsGet(request(caFile_));
  ASSERT_TRUE(withCa) << withCa.error().text;
  EXPECT_EQ(withCa->status, 200);

  // The test CA is in no system store: the same server is refused.
  auto withSystemStore = httpsGet(request(""));
  ASSERT_FALSE(withSystemStore);
  EXPECT_NE(withSystemStore.error().text.find("certificate"), std::string::npos)
      << withSystemStore.error().text;
}

// Parsing the system's whole bundle costs several times a complete exchange that trusts one CA
// file; looking the issuer up in the hashed folder costs next to nothing.
TEST_F(Trust, TheSystemStoreIsNotParsedWholeAtEveryRequest) {
  if (!holdsHashedNames(kHashedFolder)) GTEST_SKIP() << kHashedFolder << " holds no hashed names";
  ASSERT_TRUE(httpsGet(request(caFile_)));  // the libraries' one-time start-up is not counted
  ASSERT_FALSE(httpsGet(request("")));

  constexpr int kRequests = 8;
  auto cpuOf = [&](const std::string& caFile, bool succeeds) {
    long long started = processCpuNanos();
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(static_cast<bool>(httpsGet(request(caFile))), succeeds);
    return processCpuNanos() - started;
  };
  long long caFileCpu = cpuOf(caFile_, true);
  long long systemStoreCpu = cpuOf("", false);
  EXPECT_LT(systemStoreCpu, 3 * caFileCpu)
      << "CPU per request: " << systemStoreCpu / kRequests / 1000 << " us with the system store, "
      << caFileCpu / kRequests / 1000 << " us with the CA file";
}

}  // namespace
}  // namespace presence::platform
