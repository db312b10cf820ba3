// Tests of how HTTPS requests on POSIX systems trust servers, against the local TLS service.
#include "platform/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace presence::platform {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace presence::platform
