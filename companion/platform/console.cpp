// Console line editing shared by both systems: the masked line of the access-code prompt.
#include "platform/console.h"

namespace presence::platform {

namespace {

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

MaskedLine::Step MaskedLine::feed(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  if (b == '\r' || b == '\n') return {.echo = "\n", .done = true};
  if (b == 0x08 || b == 0x7F) {
    if (text_.empty()) return {};
    while (!text_.empty() && isContinuation(text_.back())) text_.pop_back();
    if (!text_.empty()) text_.pop_back();
    return {.echo = "\b \b"};
  }
  if (b < 0x20 && b != '\t') return {};
  text_.push_back(byte);
  return {.echo = isContinuation(byte) ? "" : "*"};
}

}  // namespace presence::platform
