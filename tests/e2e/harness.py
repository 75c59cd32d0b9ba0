"""Runs check_new_firmware end to end inside tests/sandbox.

run_program() starts the sandbox, which (through this file run as a script)
brings up the catalogue server on 127.0.0.1:80 in the sandbox's network
namespace, runs the program, copies out what the run left in the folders
that only the sandbox sees, and stops the server. The outcome comes back as
a Result.

Environment: CNF_BINARY (the program); CNF_CATALOGUE_MAX (the build's
cap on the catalogue); CNF_EMULATOR, blank-separated words
that start the build's programs in a cross build (qemu-user and its
options, see command()); CNF_VALGRIND, set (to any text) to run the
build's programs under valgrind's memcheck instead (see VALGRIND);
CNF_TIMERS, which cases a test module runs (see waits_on_timers()). Work
files go to /var/tmp/cnf-e2e-*, never under /tmp, /var/log,
/usr/share/updater or the state folder, which the sandbox covers;
CNF_KEEP_WORK=1 keeps them.
"""

import atexit
import collections
import ctypes
import json
import os
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SANDBOX = HERE.parent / "sandbox"
HTTPD = HERE / "httpd.py"

LOG_PATH = "/var/log/updater.log"
# The build's folder of trusted keys (CMake's CNF_TRUSTED_KEYS).
KEY_FOLDER = os.environ.get("CNF_TRUSTED_KEYS") or "/etc/check_new_firmware/keys"
# The build's folder of what each trusted key has had accepted (CMake's
# CNF_STATE_DIR); the sandbox covers it with a tmpfs of its own.
STATE_FOLDER = os.environ.get("CNF_STATE_DIR") or "/var/lib/check_new_firmware"
PROGRESS_PATH = "/usr/share/updater/.download_progress"
# The build's cap on the catalogue's temporary file (CMake's CNF_CATALOGUE_MAX).
CATALOGUE_MAX = int(os.environ.get("CNF_CATALOGUE_MAX") or 64 << 20)
USAGE = b"model display_model url version build dest_folder\n"
# The functions the log's entries name, the message of a failed check, and
# where the catalogue is fetched to.
READER = "Get_New_Fw_Info"
DRIVER = "fw_api"
RANKER = "get_firmware"
FETCHER = "do_get_firmware"
CHECK_FAILED = "\nget latest firmware info fail."
TMP_PATH = "/tmp/.fw_xml%d.tmp"

# Bounds for waits on helper processes; the program itself gets its own.
READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0
# A child the program leaves behind is noted once it outlives the program by
# this much; a child killed along with the program is gone well before.
ORPHAN_GRACE_S = 1.0
POLL_S = 0.02
PR_SET_CHILD_SUBREAPER = 36

EMULATOR = shlex.split(os.environ.get("CNF_EMULATOR", ""))
# Memcheck reports any error, and any block definitely lost, through the
# exit status, which the tests hold at 0, and through its report (see
# command()). Named by its full path, as some runs are given a search path
# without it. Debian's "valgrind" is a shell script around "valgrind.bin",
# which is started directly, like the emulator. It makes no debugger pipes
# in /tmp, which the tests look at; the programs it starts run as they are.
VALGRIND_STATUS = 100
# How many times longer a run may take under memcheck.
VALGRIND_SLOWDOWN = 5
_valgrind = shutil.which("valgrind") or "valgrind"
if os.access(_valgrind + ".bin", os.X_OK):
    _valgrind += ".bin"
VALGRIND = ([_valgrind, "--quiet", f"--error-exitcode={VALGRIND_STATUS}", "--leak-check=full",
             "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", "--vgdb=no",
             "--trace-children=no"]
            if os.environ.get("CNF_VALGRIND") else [])


def command(program, *args, valgrind_log=None):
    """The argument vector that runs one of the build's programs: under the
    emulator in a cross build, under valgrind when asked, its report going
    to the program's standard error, which the tests hold empty, or to the
    file valgrind_log (valgrind's %p is the process id). Either is started
    directly, never through a shell, which would drop an effective user id
    that differs from the real one."""
    valgrind = VALGRIND + ([f"--log-file={valgrind_log}"] if VALGRIND and valgrind_log else [])
    return EMULATOR + valgrind + [str(program)] + [str(a) for a in args]


def without_emulator_report(stderr):
    """stderr without the line qemu-user itself writes when the program it
    runs dies of a signal whose default action dumps core (SIGQUIT, say)."""
    if not EMULATOR:
        return stderr
    return re.sub(rb"^qemu: uncaught target signal \d+ \([^)\n]*\) - core dumped\n", b"",
                  stderr, flags=re.M)


# Another user, whose files and folders must decide nothing: the owner of
# what root does not control.
OTHER_USER = 65534

# Who the program or the probe runs as, through wrapper= or a command's
# first words. No raw-socket rights: another user, no capabilities, none to
# be gained.
USER = 1000
NO_PRIVILEGES = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                 "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
# Real user id 0, effective user id 1000, as the updater may start the
# program: allowed to become root again.
EFFECTIVE_1000 = ["setpriv", f"--euid={USER}", "--"]
# Which groups may open an ICMP datagram socket, a sysctl of the network
# namespace.
PING_GROUP_RANGE = "net.ipv4.ping_group_range"
# The kernel's default: no group may.
PING_GROUPS_CLOSED = "1 0"
PING_GROUPS_OPEN = f"{USER} {USER}"


# ------------------------------------------------- cases that wait on timers

def waits_on_timers(case):
    """Marks a test method that waits out one of the program's own timers
    (the stall window, the probe's or the receive time-out): it takes that
    long in every build, and such cases are most of a suite's time. ctest
    runs them as entries of their own, labelled "timers"."""
    case.waits_on_timers = True
    return case


def measures_round_trips(case):
    """Marks a test method or class that holds measured round trips to a
    few milliseconds: under valgrind, which delays every step of the
    program, such cases are left out."""
    case.measures_round_trips = True
    return case


def _marked(case, mark):
    return getattr(getattr(case, case._testMethodName, None), mark, False) or \
        getattr(type(case), mark, False)


def _cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from _cases(test)
        else:
            yield test


def load_tests(loader, tests, pattern):
    """The load_tests hook of the test modules, which import it: with
    CNF_TIMERS=only a module runs the cases marked by waits_on_timers()
    alone, with CNF_TIMERS=skip all the others; unset, it runs whole.
    Under valgrind the cases marked by measures_round_trips() are left
    out. Loading cases by name passes it by."""
    which = os.environ.get("CNF_TIMERS", "")
    if which not in ("", "only", "skip"):
        raise ValueError(f"CNF_TIMERS is {which!r}, not only or skip")
    if which == "" and not VALGRIND:
        return tests
    picked = [case for case in _cases(tests)
              if (which == "" or _marked(case, "waits_on_timers") == (which == "only"))
              and not (VALGRIND and _marked(case, "measures_round_trips"))]
    # An entry that would run nothing is a mistake in tests/CMakeLists.txt.
    if not picked:
        raise ValueError(f"no case left to run with CNF_TIMERS={which}")
    return unittest.TestSuite(picked)


# ---------------------------------------------------------------- work files

_work_root = None
_work_count = 0


def work_root():
    """This test process's own folder for work files, removed at exit. It
    lies in /var/tmp, which the sandbox leaves alone, so that a run with
    another user id can reach it wherever the project was cloned."""
    global _work_root
    if _work_root is None:
        _work_root = Path(tempfile.mkdtemp(prefix="cnf-e2e-", dir="/var/tmp"))
        _work_root.chmod(0o755)
        if not os.environ.get("CNF_KEEP_WORK"):
            atexit.register(shutil.rmtree, _work_root, True)
    return _work_root


_readable_copies = {}


def readable_copy(program):
    """A copy of program in work_root(), which every user can reach and
    read: the folders above the build may let only root through, and a
    program run as another user (or the emulator or valgrind, which read
    it) must get past them."""
    program = str(program)
    if program not in _readable_copies:
        folder = Path(tempfile.mkdtemp(prefix="program-", dir=work_root()))
        folder.chmod(0o755)
        copy = folder / Path(program).name
        shutil.copy2(program, copy)
        copy.chmod(0o755)
        _readable_copies[program] = copy
    return _readable_copies[program]


def new_work_dir(name="run"):
    """A fresh folder under work_root(), visible inside the sandbox too."""
    global _work_count
    _work_count += 1
    path = work_root() / f"{name}-{_work_count}"
    path.mkdir()
    return path


# ------------------------------------------------------------------ the log

LogEntry = collections.namedtuple("LogEntry", "stamp pid function line message prefix")

_PREFIX = re.compile(r"(\d\d/\d\d \d\d:\d\d:\d\d)\(( *)(\d+)\) (\S+) (\d+): ")


def _prefix_of(text):
    """The parsed prefix at the start of text, or None. The pid must be
    right-aligned in five columns, as "%5d" writes it."""
    m = _PREFIX.match(text)
    if not m:
        return None
    blanks, digits = m.group(2), m.group(3)
    if len(blanks) + len(digits) != max(5, len(digits)) or digits.startswith("0") and digits != "0":
        return None
    return m


def parse_log(text):
    """Entries of the updater log, in order. A line that does not start with
    an entry prefix continues the message of the entry before it."""
    entries = []
    if not text:
        return entries
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    for line in lines:
        m = _prefix_of(line)
        if m:
            entries.append(LogEntry(m.group(1), int(m.group(3)), m.group(4), int(m.group(5)),
                                    line[m.end():], m.group(0)))
        elif entries:
            last = entries[-1]
            entries[-1] = last._replace(message=last.message + "\n" + line)
        else:
            raise ValueError(f"updater log starts with a line that is no entry: {line!r}")
    return entries


def format_prefix(entry):
    """The prefix that "%s(%5d) %s %d: " makes of an entry's fields."""
    return "%s(%5d) %s %d: " % (entry.stamp, entry.pid, entry.function, entry.line)


# --------------------------------------------------------------- the server

def read_requests(log):
    """(method, path, status) of each line of an httpd.py request log."""
    if not os.path.exists(log):
        return []
    requests = []
    for line in Path(log).read_text().splitlines():
        method, path, status = line.split(" ")
        requests.append((method, path, int(status)))
    return requests


def read_header_log(log):
    """What httpd.py's --header-log holds: per request a dict of method,
    path, status and headers, the last a list of (name, value) pairs."""
    if not os.path.exists(log):
        return []
    requests = []
    for line in Path(log).read_text().splitlines():
        request = json.loads(line)
        request["headers"] = [tuple(pair) for pair in request["headers"]]
        requests.append(request)
    return requests


class HttpServer:
    """httpd.py as a child process; stop() ends it by its pid. header_log:
    the file of its --header-log."""

    def __init__(self, root, bind="127.0.0.1", port=80, *, netns=None, log=None, header_log=None,
                 also=()):
        """also: further addresses served (IPv6 ones too), into the same logs."""
        self.log = Path(log) if log else None
        self.header_log = Path(header_log) if header_log else None
        argv = [sys.executable, str(HTTPD), "--bind", bind, "--port", str(port), "--root", str(root)]
        for address in also:
            argv += ["--bind", address]
        if log:
            argv += ["--log", str(log)]
        if header_log:
            argv += ["--header-log", str(header_log)]
        if netns:
            argv = ["ip", "netns", "exec", netns] + argv
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], READY_TIMEOUT)
        line = self.process.stdout.readline() if ready else b""
        if line != b"ready\n":
            self.stop()
            raise RuntimeError(f"httpd on {bind}:{port} did not start: {self.process.stderr.read()!r}")

    def requests(self):
        """(method, path, status) of every request answered so far."""
        return read_requests(self.log) if self.log else []

    def requests_with_headers(self):
        """read_header_log() of every request answered so far."""
        return read_header_log(self.header_log) if self.header_log else []

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# -------------------------------------------------------------- the result

class Result:
    """What one sandboxed run left behind.

    status      the program's exit status (negative: killed by that signal)
    stdout, stderr   bytes
    pid         the program's process id as it saw it (1 with pid1=True)
    timed_out   True when the program had to be killed
    log_text    the updater log (str, undecodable bytes as surrogates) or None
    log         its entries (LogEntry: stamp pid function line message prefix)
    progress    the progress file's content (bytes) or None
    tmp         /tmp after the run: name -> ("file", mode, size) |
                ("link", target) | ("dir", mode) | ("other",)
    tmp_names   sorted names in /tmp after the run
    requests    (method, path, status) answered by the catalogue server
    before_status, before_output   of the `before` snippet (None without one)
    signalled   True when the signal of signal_when was sent
    left_behind command lines of the program's descendants that outlived it
                (killed by the harness once noted)
    work        this run's work folder
    """

    def __init__(self, work, job):
        self.work = work
        self.argv = job["argv"]
        info = json.loads((work / "result.json").read_text())
        self.status = info["status"]
        self.pid = info["pid"]
        self.timed_out = info["timed_out"]
        self.stdout = (work / "stdout").read_bytes()
        self.stderr = (work / "stderr").read_bytes()
        log = work / "collected" / LOG_PATH.lstrip("/")
        self.log_text = log.read_bytes().decode("utf-8", "surrogateescape") if log.exists() else None
        self.log = parse_log(self.log_text)
        progress = work / "collected" / PROGRESS_PATH.lstrip("/")
        self.progress = progress.read_bytes() if progress.exists() else None
        self.tmp = {name: tuple(value) for name, value in info["tmp"].items()}
        self.tmp_names = sorted(self.tmp)
        self.requests = read_requests(work / "requests.log")
        self.before_status = info["before_status"]
        self.before_output = info["before_output"]
        self.signalled = info["signalled"]
        self.left_behind = info["left_behind"]

    def entries(self, function=None):
        return [e for e in self.log if function is None or e.function == function]

    def messages(self, function=None):
        return [e.message for e in self.entries(function)]

    def path(self, inside):
        """Where to look at a path of the sandbox after the run: the copy of
        it when it was collected, else the path itself."""
        copy = self.work / "collected" / inside.lstrip("/")
        return copy if os.path.lexists(copy) else Path(inside)

    def listing(self, inside):
        """Sorted names in a folder of the sandbox (a destination folder),
        or None when it does not exist."""
        folder = self.path(inside)
        return sorted(os.listdir(folder)) if folder.is_dir() else None

    def read(self, inside):
        """Bytes of a file of the sandbox, or None when it does not exist."""
        file = self.path(inside)
        return file.read_bytes() if file.is_file() else None


# ------------------------------------------------------------- running

def run_program(args, *, www=None, hosts=(), netns=None, before=None, pid1=False,
                env=None, path=None, path_prepend=(), collect=(), binary=None,
                wrapper=(), signal_when=None, signal_group=False, cwd=None, keys=None,
                state=None, timeout=120):
    """Runs the program with args in a fresh sandbox and returns a Result.

    www          folder served on 127.0.0.1:80 inside the sandbox (None: no server)
    hosts        lines added to the sandbox's /etc/hosts
    netns        run in this named network namespace instead of a new one
    before       shell snippet run inside the sandbox before the program
    pid1         run the program as pid 1 of a private pid namespace
    env          variables for the program (a value of None removes one)
    path         the program's PATH; path_prepend: folders put before it
    collect      further sandbox paths (under /tmp etc.) to copy out; see
                 Result.path/listing/read
    binary       the program (default CNF_BINARY)
    wrapper      command words the program is run through (setpriv ... --)
    signal_when  (signal, file, text): the signal is sent to the program once
                 text shows in what the run adds to file (a request log; a
                 relative name is in the run's work folder, where the
                 catalogue server's requests.log lies)
    signal_group the program leads a session of its own, and the signal of
                 signal_when goes to its whole process group
    cwd          the program's working folder (default: the caller's)
    keys         folder that the program finds as its folder of trusted keys
                 (None: there is no such folder, whatever the machine holds)
    state        folder that the program finds as its state folder, so that
                 runs given the same one share it (None: an empty one)
    timeout      seconds before the program is killed
    """
    binary = binary or os.environ.get("CNF_BINARY")
    if not binary:
        raise RuntimeError("CNF_BINARY is not set")
    if wrapper:
        binary = readable_copy(binary)
    if VALGRIND:
        timeout *= VALGRIND_SLOWDOWN
    work = new_work_dir()
    program_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            program_env.pop(name, None)
        else:
            program_env[name] = value
    if path is not None:
        program_env["PATH"] = path
    if path_prepend:
        program_env["PATH"] = os.pathsep.join([str(p) for p in path_prepend] + [program_env.get("PATH", "")])
    # Memcheck's report goes to a file, where any user can write it, since
    # valgrind cannot start without a standard error, which some runs close.
    valgrind_logs = work / "valgrind"
    valgrind_logs.mkdir(mode=0o1777)
    valgrind_logs.chmod(0o1777)
    argv = [str(w) for w in wrapper] + command(binary, *args,
                                               valgrind_log=valgrind_logs / "%p.log")
    if pid1:
        argv = [shutil.which("unshare"), "--pid", "--fork", "--"] + argv
    job = {
        "work": str(work),
        "www": str(www) if www else None,
        "before": before,
        "argv": argv,
        "pid1": pid1,
        "env": program_env,
        "collect": [LOG_PATH, PROGRESS_PATH] + list(collect),
        "signal_when": ([int(signal_when[0]), str(work / signal_when[1]), signal_when[2]]
                        if signal_when else None),
        "signal_group": signal_group,
        "cwd": str(cwd) if cwd else None,
        "timeout": timeout,
        "keys": str(keys) if keys else None,
        "state": str(state) if state else None,
    }
    (work / "job.json").write_text(json.dumps(job))
    sandbox = [str(SANDBOX)]
    if netns:
        sandbox += ["--netns", netns]
    if hosts:
        (work / "hosts").write_text("".join(line + "\n" for line in hosts))
        sandbox += ["--hosts", str(work / "hosts")]
    sandbox += ["--", sys.executable, str(Path(__file__).resolve()), str(work / "job.json")]
    done = subprocess.run(sandbox, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout + 60)
    if done.returncode != 0 or not (work / "result.json").exists():
        raise RuntimeError(f"sandboxed run failed ({done.returncode}): "
                           f"{done.stderr.decode(errors='replace')}")
    result = Result(work, job)
    reports = "".join(log.read_text(errors="replace") for log in sorted(valgrind_logs.iterdir()))
    if reports or VALGRIND and result.status == VALGRIND_STATUS:
        raise AssertionError(f"memcheck (status {result.status}): {reports}")
    return result


# ------------------------------------------- the part that runs in the sandbox

def _describe(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISREG(st.st_mode):
        return ("file", stat.S_IMODE(st.st_mode), st.st_size)
    if stat.S_ISDIR(st.st_mode):
        return ("dir", stat.S_IMODE(st.st_mode))
    return ("other",)


def _copy_out(inside, collected):
    if not os.path.lexists(inside):
        return
    target = collected / inside.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if os.path.isdir(inside) and not os.path.islink(inside):
        shutil.copytree(inside, target, symlinks=True)
    else:
        shutil.copy2(inside, target, follow_symlinks=False)


def _mount(*args):
    subprocess.run(["mount", *args], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=READY_TIMEOUT)


def _mount_points_below(folder):
    """Mount points inside folder (the sandbox's /etc/hosts, say), from
    /proc/self/mountinfo."""
    prefix = folder.rstrip("/") + "/"
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split(" ")[4].replace("\\040", " ")
            if point.startswith(prefix):
                points.append(point)
    return points


def _place_keys(keys):
    """Makes keys (a folder, or None for none) the program's folder of
    trusted keys, in the sandbox's mount namespace only. The folder's parent
    becomes an empty tmpfs, hiding whatever the machine keeps there; a
    parent that the machine lacks is made in an overlay of its nearest
    existing ancestor, whose changes live in a tmpfs, never on the machine."""
    folder = Path(KEY_FOLDER)
    parent = folder.parent
    if not parent.exists():
        if keys is None:
            return
        ancestor = parent
        while not ancestor.exists():
            ancestor = ancestor.parent
        if ancestor == Path("/"):
            raise RuntimeError(f"no ancestor of {folder} to overlay")
        staging = Path("/mnt")
        _mount("-t", "tmpfs", "keys-staging", str(staging))
        (staging / "upper").mkdir()
        (staging / "work").mkdir()
        # The overlay shows the ancestor's own files, not what is mounted
        # below it: a file mounted there (the sandbox's /etc/hosts, whose
        # source is already unlinked) is copied into the overlay, a folder
        # is bound aside and back.
        kept = []
        for n, point in enumerate(_mount_points_below(str(ancestor))):
            if os.path.isdir(point):
                aside = staging / f"kept-{n}"
                aside.mkdir()
                _mount("--bind", point, str(aside))
                kept.append((aside, point))
            else:
                copy = staging / "upper" / os.path.relpath(point, ancestor)
                copy.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(point, copy)
        _mount("-t", "overlay", "keys-overlay", "-o",
               f"lowerdir={ancestor},upperdir={staging}/upper,workdir={staging}/work", str(ancestor))
        for aside, point in kept:
            _mount("--bind", str(aside), point)
        parent.mkdir(parents=True)
    _mount("-t", "tmpfs", "-o", "mode=755", "keys", str(parent))
    if keys is not None:
        folder.mkdir()
        _mount("--bind", keys, str(folder))


def _file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def _signal_when(program, signal_when, offset, deadline, group):
    """Sends the signal (to the program's process group when group is
    true) once the text shows in the file after offset; False when the
    program ended or the deadline passed first."""
    signum, path, text = signal_when
    while time.monotonic() < deadline and program.poll() is None:
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                if text.encode() in f.read():
                    if group:
                        os.killpg(program.pid, signum)
                    else:
                        program.send_signal(signum)
                    return True
        except FileNotFoundError:
            pass
        time.sleep(POLL_S)
    return False


def _children():
    pids = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            pids.update(int(pid) for pid in f.read().split())
    return pids


def _command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [word.decode(errors="replace") for word in f.read().split(b"\0") if word]
    except OSError:
        return []


def _reap_orphans(known):
    """This process is the subreaper of the program's descendants: each one
    that outlives the program for ORPHAN_GRACE_S is noted, then killed by
    its pid. Returns their command lines."""
    deadline = time.monotonic() + ORPHAN_GRACE_S
    while True:
        orphans = _children() - known
        for pid in list(orphans):
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                orphans.discard(pid)
        if not orphans or time.monotonic() > deadline:
            break
        time.sleep(POLL_S)
    left = []
    for pid in sorted(orphans):
        left.append(_command_line(pid))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return left


def _inside(job_path):
    job = json.loads(Path(job_path).read_text())
    work = Path(job["work"])
    info = {"before_status": None, "before_output": None, "timed_out": False,
            "signalled": False, "left_behind": []}
    # Orphans of the program become this process's children, so that none
    # outlives the run unnoticed.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    server = None
    _place_keys(job["keys"])
    if job["state"]:
        _mount("--bind", job["state"], STATE_FOLDER)
    try:
        if job["www"]:
            server = HttpServer(job["www"], "127.0.0.1", 80, log=work / "requests.log")
        if job["before"]:
            done = subprocess.run(["/bin/sh", "-c", job["before"]], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            info["before_status"] = done.returncode
            info["before_output"] = done.stdout.decode(errors="replace")
        signal_when = job["signal_when"]
        offset = _file_size(signal_when[1]) if signal_when else 0
        deadline = time.monotonic() + job["timeout"]
        with open(work / "stdout", "wb") as out, open(work / "stderr", "wb") as err:
            program = subprocess.Popen(job["argv"], stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=err, env=job["env"], cwd=job["cwd"],
                                       start_new_session=job["signal_group"])
            if signal_when:
                info["signalled"] = _signal_when(program, signal_when, offset, deadline,
                                                 job["signal_group"])
            try:
                program.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                info["timed_out"] = True
                program.kill()
                program.wait()
        info["status"] = program.returncode
        info["pid"] = 1 if job["pid1"] else program.pid
        info["left_behind"] = _reap_orphans({server.process.pid} if server else set())
    finally:
        if server:
            server.stop()
    # A project cloned below /tmp is kept there by the sandbox; it is not the run's.
    kept = set(os.environ.get("CNF_SANDBOX_KEPT", "").split())
    info["tmp"] = {name: _describe(os.path.join("/tmp", name)) for name in os.listdir("/tmp")
                   if os.path.join("/tmp", name) not in kept}
    for inside in job["collect"]:
        _copy_out(inside, work / "collected")
    (work / "result.json").write_text(json.dumps(info))


if __name__ == "__main__":
    _inside(sys.argv[1])
