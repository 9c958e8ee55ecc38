#!/usr/bin/python3
"""A stand-in for `systemctl --user` in the login-service tests.

Copied into a test's folder as bin/systemctl and put first on PATH. It keeps
its state in the folder's systemctl-state/ beside bin/:
  calls         one line per run: the arguments joined by blanks
  fail-VERB     when present, VERB fails: its content goes to standard error, exit 1
  enabled       present after `enable`, gone after `disable`
  pid           the process that `restart` started
  service.log   that process's standard output and error

`restart` reads the unit from the user's unit folder as systemd does
(XDG_CONFIG_HOME or ~/.config, then systemd/user), unquotes ExecStart= and
Environment= the way systemd does, and starts the command in a new session
with only HOME, PATH and the unit's Environment= settings.
"""
import os
import signal
import subprocess
import sys
import time

STATE = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "systemctl-state")
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "s": " "}


def words(value):
    """systemd's word splitting with quotes and C escapes, then %% as %."""
    out, word, quote, in_word, i = [], "", None, False, 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            word += ESCAPES.get(value[i + 1], value[i + 1])
            in_word, i = True, i + 2
            continue
        if quote:
            if c == quote:
                quote = None
            else:
                word += c
        elif c in "\"'":
            quote, in_word = c, True
        elif c.isspace():
            if in_word:
                out.append(word)
            word, in_word = "", False
        else:
            word += c
            in_word = True
        i += 1
    if quote:
        raise ValueError("unbalanced quotes in " + value)
    if in_word:
        out.append(word)
    return [w.replace("%%", "%") for w in out]


def unit_path():
    base = os.environ.get("XDG_CONFIG_HOME", "").strip() or os.path.join(os.environ["HOME"], ".config")
    return os.path.join(base, "systemd", "user", "kiv-proxy.service")


def running(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def stop():
    try:
        with open(os.path.join(STATE, "pid")) as f:
            pid = int(f.read())
        os.remove(os.path.join(STATE, "pid"))
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    for _ in range(100):
        if not running(pid):
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


def start():
    command, env = None, {"HOME": os.environ["HOME"], "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    with open(unit_path()) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ExecStart="):
                command = words(line[len("ExecStart="):])
            elif line.startswith("Environment="):
                for assignment in words(line[len("Environment="):]):
                    name, _, value = assignment.partition("=")
                    env[name] = value
    log = open(os.path.join(STATE, "service.log"), "ab")
    child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             start_new_session=True, close_fds=True)
    with open(os.path.join(STATE, "pid"), "w") as f:
        f.write(str(child.pid))


def main(args):
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, "calls"), "a") as f:
        f.write(" ".join(args) + "\n")
    plain = [a for a in args if not a.startswith("--")]
    verb = plain[0] if plain else ""
    failure = os.path.join(STATE, "fail-" + verb)
    if os.path.exists(failure):
        with open(failure) as f:
            sys.stderr.write(f.read())
        return 1
    enabled = os.path.join(STATE, "enabled")
    if verb == "enable":
        open(enabled, "w").close()
    elif verb == "disable":
        if os.path.exists(enabled):
            os.remove(enabled)
        if "--now" in args:
            stop()
    elif verb == "is-enabled":
        if not os.path.exists(enabled):
            if "--quiet" not in args:
                print("disabled")
            return 1
    elif verb == "restart":
        stop()
        start()
    elif verb == "stop":
        stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
