#!/usr/bin/env python3
"""A shell's job control in miniature, for a program at a terminal: runs it as the terminal's
foreground job and reports its stops; "fg" on standard input continues it as a shell's fg does.

  job_shell.py TTY-FD PROGRAM [ARGUMENT ...]

Started as the leader of the terminal's session (the terminal on descriptor TTY-FD its
controlling terminal), it runs PROGRAM in a process group of its own, as an interactive shell
does: a stop from the terminal then stops the program instead of being discarded, since the
group has a parent in the session outside it. It prints one line per event on standard output:
"started PID", "stopped SIGNAL", "continued", "exited STATUS", "killed SIGNAL". When the program
stops it takes the terminal back; "fg" sets the terminal as it was when this shell started (echo
and line editing on, as a shell gives them back), hands the terminal to the program and sends
its group SIGCONT.
"""

import os
import signal
import sys
import termios
import threading


def main():
    tty = int(sys.argv[1])
    argv = sys.argv[2:]
    # A shell leaves the terminal's stop signals to its jobs, and may change the foreground group
    # while it is in the background.
    for sig in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
        signal.signal(sig, signal.SIG_IGN)
    modes = termios.tcgetattr(tty)
    pid = os.fork()
    if pid == 0:
        try:
            os.setpgid(0, 0)
            os.tcsetpgrp(tty, os.getpid())
            for sig in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
                signal.signal(sig, signal.SIG_DFL)
            for fd in (0, 1, 2):
                os.dup2(tty, fd)
            os.close(tty)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child has already done it, or has already ended
    report = threading.Lock()

    def say(line):
        with report:
            print(line, flush=True)

    say("started %d" % pid)

    def commands():
        for line in sys.stdin:
            if line.strip() == "fg":
                termios.tcsetattr(tty, termios.TCSADRAIN, modes)
                os.tcsetpgrp(tty, pid)
                os.killpg(pid, signal.SIGCONT)

    threading.Thread(target=commands, daemon=True).start()
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED | os.WCONTINUED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(tty, os.getpgrp())
            say("stopped %d" % os.WSTOPSIG(status))
        elif os.WIFCONTINUED(status):
            say("continued")
        elif os.WIFEXITED(status):
            say("exited %d" % os.WEXITSTATUS(status))
            return 0
        elif os.WIFSIGNALED(status):
            say("killed %d" % os.WTERMSIG(status))
            return 0


if __name__ == "__main__":
    sys.exit(main())
