// Console input and output on POSIX systems: UTF-8 bytes straight to and from the descriptors.
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace presence::platform {

namespace {

// The terminal's settings from before the masked prompt and those it reads with, for the signal
// handlers. Both are written before the handlers are installed.
struct termios savedTerminal;
struct termios quietTerminal;

// Whether the prompt is still reading: a stop handled after it ended must not install anything.
// Atomic, not only sig_atomic_t: a signal is handled on whichever of the program's threads it
// meets, not on the one that prompts. A lock-free atomic may be used in a signal handler.
std::atomic<bool> prompting{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Applies `settings` to the terminal; async-signal-safe.
void setTerminal(const struct termios& settings) {
  while (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

extern "C" void restoreTerminalAndEnd(int signal) {
  setTerminal(savedTerminal);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

extern "C" void restoreTerminalAndStop(int signal);

void catchStops() {
  struct sigaction action {};
  action.sa_handler = restoreTerminalAndStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
}

// Ctrl+Z: the terminal as it was before the prompt while the program is stopped, then quiet
// again. The stop itself is the default action's, so the shell sees SIGTSTP; where the default
// action stops nothing (a process group without a shell above it), the prompt just goes on.
extern "C" void restoreTerminalAndStop(int signal) {
  const int savedErrno = errno;
  setTerminal(savedTerminal);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(signal, &stop, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(signal);  // returns once continued
  if (prompting.load()) {
    setTerminal(quietTerminal);
    catchStops();
  }
  errno = savedErrno;
}

// A continued program finds the terminal as the shell left it, with echo on: the prompt makes it
// quiet again, whatever stopped the program.
extern "C" void quietAgain(int) {
  const int savedErrno = errno;
  if (prompting.load()) setTerminal(quietTerminal);
  errno = savedErrno;
}

// Echo and line editing off for the prompt, the previous settings back when it ends: by return
// or by one of the signals that end the program. A stop gives the terminal back until the program
// is continued. A stop that was ignored before the prompt stays ignored.
class QuietTerminal {
 public:
  QuietTerminal() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    quietTerminal = savedTerminal;
    quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    quietTerminal.c_lflag |= ISIG;
    quietTerminal.c_cc[VMIN] = 1;
    quietTerminal.c_cc[VTIME] = 0;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndEnd;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previousEnding_[i]);
    }
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal) == 0;
    if (!active_) {
      restoreEndingHandlers();
      return;
    }
    prompting.store(true);
    ::sigaction(SIGTSTP, nullptr, &previousStop_);
    if (previousStop_.sa_handler != SIG_IGN) catchStops();
    action.sa_handler = quietAgain;
    ::sigaction(SIGCONT, &action, &previousContinue_);
  }
  // The stop and continue handlers go first, so that nothing makes the terminal quiet once it has
  // been given back.
  ~QuietTerminal() {
    if (!active_) return;
    prompting.store(false);
    ::sigaction(SIGTSTP, &previousStop_, nullptr);
    ::sigaction(SIGCONT, &previousContinue_, nullptr);
    setTerminal(savedTerminal);
    restoreEndingHandlers();
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  void restoreEndingHandlers() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previousEnding_[i], nullptr);
    }
  }

  struct sigaction previousEnding_[std::size(kEndingSignals)] {};
  struct sigaction previousStop_ {};
  struct sigaction previousContinue_ {};
  bool active_ = false;
};

// One byte from standard input: 1, or 0 at end of input or on a read error.
int readByte(char& c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? 1 : 0;
  }
}

}  // namespace

void writeOut(std::string_view utf8) {
  while (!utf8.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, utf8.data(), utf8.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> readLine() {
  // Byte by byte, so nothing after the line feed is taken from standard input.
  std::string line;
  char c;
  while (readByte(c)) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::optional<std::string> readMaskedLine() {
  if (!inputIsConsole()) return readLine();
  QuietTerminal quiet;
  MaskedLine line;
  char c;
  while (readByte(c)) {
    if (c == 0x04 && line.text().empty()) break;  // Ctrl+D on an empty line ends the input
    MaskedLine::Step step = line.feed(c);
    writeOut(step.echo);
    if (step.done) return line.text() + "\n";
  }
  return line.text();
}

void endAsInterrupted() {
  std::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  std::_Exit(128 + SIGINT);  // SIGINT was blocked: end with the status a shell shows for it
}

bool inputIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

int consoleProcessCount() { return 0; }

bool consoleHasWindow() { return false; }

void discardTypedAhead() {
  if (inputIsConsole()) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

void setConsoleTitle(std::string_view) {}

void disableQuickEdit() {}

}  // namespace presence::platform
