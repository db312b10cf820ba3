// An in-memory stand-in for a local stream, for tests of code above the transport.
#include "support/fake_stream.h"

namespace presence::testing {

Status FakeStream::write(std::span<const std::byte> bytes, std::chrono::milliseconds) {
  std::lock_guard lock(log_->mu);
  if (log_->failWrites || log_->shutDown) return fail("write pipe: broken pipe");
  log_->writes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (log_->onWrite) log_->onWrite(log_->writes.back());
  return {};
}

Result<std::size_t> FakeStream::read(std::span<std::byte>) { return std::size_t{0}; }

void FakeStream::shutdown() {
  std::lock_guard lock(log_->mu);
  log_->shutDown = true;
}

std::shared_ptr<ipc> fakeConnection(std::shared_ptr<StreamLog> log) {
  return std::make_shared<ipc>(std::make_unique<FakeStream>(std::move(log)));
}

std::string payloadOf(const std::string& frame) { return frame.size() < 8 ? "" : frame.substr(8); }

}  // namespace presence::testing
