"""The systemd service and timer as the package installs them: both pass
systemd-analyze verify in a root of their own (the machine's systemd is
neither asked nor changed), the service runs the script where it is
installed, and the timer's schedule and delays read back."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

UNIT_DIR = "usr/lib/systemd/system"
SERVICE = "check_new_firmware.service"
TIMER = "check_new_firmware.timer"
SCRIPT = "/usr/lib/check_new_firmware/check_new_firmware-run"
ANALYZE = shutil.which("systemd-analyze")


def unit_settings(path):
    """{(section, key): [values]} of a unit file."""
    settings, section = {}, None
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


@unittest.skipUnless(ANALYZE, "skipped: systemd-analyze is not installed (Debian's systemd package)")
class InstalledUnits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = Path(os.environ["CNF_BUILD_DIR"]).parent
        cls.root = Path(tempfile.mkdtemp(prefix="cnf-units-", dir="/var/tmp"))
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr"], check=True,
                       env=dict(os.environ, DESTDIR=str(cls.root)), capture_output=True)
        cls.units = cls.root / UNIT_DIR
        # The targets and units the two name are systemd's own: the
        # machine's unit files beside them, copied, never the machine's
        # folder itself.
        for folder in ("/usr/lib/systemd/system", "/lib/systemd/system"):
            if os.path.isdir(folder):
                for unit in os.listdir(folder):
                    source = Path(folder) / unit
                    if source.is_file() and not (cls.units / unit).exists():
                        shutil.copy(source, cls.units / unit, follow_symlinks=True)

    def verify(self, *units):
        return subprocess.run([ANALYZE, "verify", "--man=no", f"--root={self.root}",
                               *[str(self.units / u) for u in units]],
                              capture_output=True, text=True)

    def test_both_verify_without_a_word(self):
        done = self.verify(SERVICE, TIMER)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def test_verify_sees_a_missing_script(self):
        script = self.root / SCRIPT.lstrip("/")
        aside = script.with_name("aside")
        script.rename(aside)
        try:
            done = self.verify(SERVICE)
        finally:
            aside.rename(script)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(SCRIPT, done.stderr)

    def test_service_runs_the_installed_script_once_the_identity_file_is_there(self):
        settings = unit_settings(self.units / SERVICE)
        self.assertEqual(settings[("Service", "Type")], ["oneshot"])
        self.assertEqual(settings[("Service", "ExecStart")], [SCRIPT])
        self.assertTrue(os.access(self.root / SCRIPT.lstrip("/"), os.X_OK))
        self.assertEqual(settings[("Unit", "ConditionPathExists")],
                         ["/etc/check_new_firmware/device.conf"])
        self.assertEqual(settings[("Service", "CapabilityBoundingSet")], ["CAP_NET_RAW"])
        self.assertEqual(settings[("Service", "ProtectSystem")], ["strict"])
        self.assertNotIn(("Install", "WantedBy"), settings)

    def test_timer_daily_spread_over_the_day_stable_and_made_up(self):
        settings = unit_settings(self.units / TIMER)
        self.assertEqual(settings[("Timer", "OnCalendar")], ["daily"])
        self.assertEqual(settings[("Timer", "FixedRandomDelay")], ["true"])
        self.assertEqual(settings[("Timer", "Persistent")], ["true"])
        self.assertEqual(settings[("Install", "WantedBy")], ["timers.target"])
        calendar = subprocess.run([ANALYZE, "calendar", settings[("Timer", "OnCalendar")][0]],
                                  capture_output=True, text=True, check=True).stdout
        self.assertIn("Normalized form: *-*-* 00:00:00", calendar)
        span = subprocess.run([ANALYZE, "timespan", settings[("Timer", "RandomizedDelaySec")][0]],
                              capture_output=True, text=True, check=True).stdout
        self.assertIn("μs: 86400000000", span)


if __name__ == "__main__":
    unittest.main()
