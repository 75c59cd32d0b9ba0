"""Peak resident memory of a download run that checks a 200 MB image
against its published sha256, beside the same run without the digest.

The image and the catalogue are served on the sandbox's loopback, which is
also the one download server. /usr/bin/time -v reports the largest peak of
the program and the children it waited for (curl, wget), which hides the
program's own; so this script also runs the program under itself as a
sampler that reads the program's VmHWM from /proc until it ends.

    CNF_BINARY=build/check_new_firmware python3 bench/digest_rss.py
"""

import hashlib
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
from catalogues import category, document, model  # noqa: E402

IMAGE_NAME = "image.bin"
IMAGE_SIZE = 200 * 1000 * 1000
SMALL_IMAGE_SIZE = 2 * 1000 * 1000
PEAK = re.compile(rb"Maximum resident set size \(kbytes\): (\d+)")
OWN_PEAK = re.compile(rb"own peak (\d+) KiB")
SAMPLE_PERIOD_S = 0.002


def catalogue(sha256):
    return document(category("storage", ["http://127.0.0.1/"], [model("M200", "X100", "active", [
        ("version", "4.4.0"), ("downloadURL", f"http://127.0.0.1/{IMAGE_NAME}"),
        ("sha256", sha256)])]))


def sample(argv):
    """Runs argv and writes the largest VmHWM seen to standard error."""
    program = subprocess.Popen(argv)
    peak = 0
    while program.poll() is None:
        try:
            status = Path(f"/proc/{program.pid}/status").read_text()
            peak = max(peak, int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)))
        except (OSError, AttributeError):
            pass  # ending: the status has no memory figures any more
        time.sleep(SAMPLE_PERIOD_S)
    print(f"own peak {peak} KiB", file=sys.stderr)
    return program.returncode


def peak_kib(www, catalogue_name, wrapper, figure):
    dest = harness.new_work_dir("dest")
    result = harness.run_program(
        ["X100", "M200", f"http://127.0.0.1/{catalogue_name}", "4.3.6", "100", dest],
        www=www, wrapper=wrapper, timeout=600)
    if result.stdout != f"{IMAGE_NAME}\n".encode():
        raise RuntimeError(f"no image downloaded: {result.log_text}")
    return int(figure.search(result.stderr).group(1))


def measure(image_size, label, with_digest):
    www = harness.new_work_dir("www")
    image = os.urandom(image_size)
    (www / IMAGE_NAME).write_bytes(image)
    (www / "catalogue.xml").write_text(
        catalogue(hashlib.sha256(image).hexdigest() if with_digest else None))
    del image
    tree = peak_kib(www, "catalogue.xml", ["/usr/bin/time", "-v"], PEAK)
    own = peak_kib(www, "catalogue.xml", [sys.executable, __file__, "--sample", "--"], OWN_PEAK)
    print(f"{label}: peak RSS {tree} KiB with curl and wget (time -v), "
          f"{own} KiB the program alone", flush=True)


def main():
    measure(IMAGE_SIZE, "200 MB image, without sha256", False)
    measure(IMAGE_SIZE, "200 MB image, with sha256", True)
    # The digest's cost does not grow with the image.
    measure(SMALL_IMAGE_SIZE, "2 MB image, with sha256", True)


if __name__ == "__main__":
    if sys.argv[1:3] == ["--sample", "--"]:
        sys.exit(sample(sys.argv[3:]))
    main()
