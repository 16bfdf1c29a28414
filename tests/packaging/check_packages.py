#!/usr/bin/python3
"""Checks the two Debian packages as dpkg sees them: files, modes, conffiles, control fields, the
unit (the text `SvcKelvraSiTef --install` writes), the log retention rule, and what the maintainer
scripts do, run against stand-in commands that only record their arguments.

    check_packages.py DEB_FOLDER VERSION UNIT_TEXT_TOOL
"""
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

FOLDER, VERSION, UNIT_TOOL = sys.argv[1:4]
del sys.argv[1:4]
HOME = "/opt/kelvra-sitef"
UNIT = "KelvraSiTefService.service"


def deb(name):
    return os.path.join(FOLDER, "%s_%s_amd64.deb" % (name, VERSION))


def contents(path):
    """{path: (mode text, owner)} from dpkg-deb -c."""
    out = subprocess.run(["dpkg-deb", "-c", path], check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in out.splitlines():
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        entries[name.split(" -> ")[0].lstrip(".").rstrip("/") or "/"] = (mode, owner)
    return entries


def field(path, name):
    return subprocess.run(["dpkg-deb", "-f", path, name], check=True, capture_output=True, text=True).stdout.strip()


def member(path, name):
    """The bytes of one file of the package's file system."""
    tar_bytes = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        return tar.extractfile("." + name).read().decode()


class ControlFolder:
    def __init__(self, path):
        self.dir = tempfile.mkdtemp(prefix="kelvra-deb-")
        subprocess.run(["dpkg-deb", "-e", path, self.dir], check=True)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def mode(self, name):
        return os.stat(os.path.join(self.dir, name)).st_mode & 0o777

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ServicePackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = deb("kelvra-sitef")
        cls.files = contents(cls.path)
        cls.control = ControlFolder(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.control.close()

    def test_control_fields(self):
        self.assertEqual(field(self.path, "Package"), "kelvra-sitef")
        self.assertEqual(field(self.path, "Version"), VERSION)
        self.assertEqual(field(self.path, "Architecture"), "amd64")
        depends = field(self.path, "Depends")
        for needed in ("adduser", "libssl3", "libcups2", "libsystemd0"):
            self.assertIn(needed, depends)

    def test_program_folder_unit_and_rule_with_their_modes(self):
        expected = {
            HOME + "/SvcKelvraSiTef": "-rwxr-xr-x",
            HOME + "/pdfprint": "-rwxr-xr-x",
            HOME + "/SvcKelvraSiTef.ini": "-rw-r-----",
            HOME + "/Log": "drwxr-xr-x",
            HOME + "/TEF": "drwxr-xr-x",
            HOME + "/dll": "drwxr-xr-x",
            HOME + "/Certificado": "drwxr-xr-x",
            "/lib/systemd/system/" + UNIT: "-rw-r--r--",
            "/usr/lib/tmpfiles.d/kelvra-sitef.conf": "-rw-r--r--",
        }
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, self.files)
                self.assertEqual(self.files[path], (mode, "root/root"))
        # No library, certificate or key ships with the service: those belong to the store.
        inside = [p for p in self.files if p.startswith(HOME + "/") and p not in expected]
        self.assertEqual(inside, [])

    def test_ini_is_the_only_conffile_and_holds_no_secret(self):
        self.assertEqual(self.control.read("conffiles").split(), [HOME + "/SvcKelvraSiTef.ini"])
        ini = member(self.path, HOME + "/SvcKelvraSiTef.ini")
        values = dict(re.findall(r"^(\w+)=(.*)$", ini, re.M))
        self.assertEqual(values["jwt_secret"], "")
        self.assertEqual(values["server_port"], "443")

    def test_unit_is_the_installed_one(self):
        unit = member(self.path, "/lib/systemd/system/" + UNIT)
        made = subprocess.run([UNIT_TOOL, HOME + "/SvcKelvraSiTef", HOME + "/"], check=True,
                              capture_output=True, text=True).stdout
        self.assertEqual(unit, made)
        self.assertIn("User=kelvra\n", unit)
        self.assertIn('ReadWritePaths="/opt/kelvra-sitef/"\n', unit)

    def test_log_rule_deletes_files_older_than_90_days(self):
        rule = member(self.path, "/usr/lib/tmpfiles.d/kelvra-sitef.conf")
        root = tempfile.mkdtemp(prefix="kelvra-tmpfiles-")
        try:
            conf = os.path.join(root, "rule.conf")
            with open(conf, "w") as f:
                f.write(rule)
            logs = os.path.join(root, HOME.lstrip("/"), "Log")
            old = os.path.join(logs, "Janeiro-2025", "KelvraSiTefService 01-01-2025.log")
            recent = os.path.join(logs, "Abril-2025", "TEF-01-04-2025.log")
            for path, days in ((old, 91), (recent, 89)):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "w").close()
                subprocess.run(["touch", "-d", "%d days ago" % days, path], check=True)
            subprocess.run(["systemd-tmpfiles", "--clean", "--root=" + root, conf], check=True)
            self.assertFalse(os.path.exists(old))
            self.assertTrue(os.path.exists(recent))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def run_script(self, name, *args, user_exists=False):
        """Runs a maintainer script with the commands that change the system replaced by
        recorders. Returns (recorded calls, standard output)."""
        stubs = tempfile.mkdtemp(prefix="kelvra-stubs-")
        calls = os.path.join(stubs, "calls")
        try:
            for command in ("adduser", "chown", "chmod", "find", "systemctl", "deb-systemd-helper", "rm"):
                with open(os.path.join(stubs, command), "w") as f:
                    f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (command, calls))
                os.chmod(os.path.join(stubs, command), 0o755)
            with open(os.path.join(stubs, "getent"), "w") as f:
                f.write('#!/bin/sh\necho "getent $*" >> "%s"\n[ "$1" = group ] || [ %d = 1 ]\n'
                        % (calls, 1 if user_exists else 0))
            os.chmod(os.path.join(stubs, "getent"), 0o755)
            self.assertEqual(self.control.mode(name), 0o755)
            env = {"PATH": stubs + ":/usr/bin:/bin"}
            r = subprocess.run(["/bin/sh", os.path.join(self.control.dir, name), *args], env=env,
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            recorded = []
            if os.path.exists(calls):
                with open(calls) as f:
                    recorded = f.read().splitlines()
            return recorded, r.stdout
        finally:
            shutil.rmtree(stubs, ignore_errors=True)

    def test_postinst_creates_the_user_enables_the_unit_and_says_what_to_set(self):
        calls, out = self.run_script("postinst", "configure", "")
        self.assertIn("adduser --system --group --home /opt/kelvra-sitef --no-create-home --shell "
                      "/usr/sbin/nologin --gecos Kelvra TEF Server kelvra", calls)
        self.assertIn("adduser kelvra lp", calls)
        self.assertIn("adduser kelvra dialout", calls)
        self.assertIn("deb-systemd-helper enable " + UNIT, calls)
        self.assertIn("chown kelvra:kelvra /opt/kelvra-sitef/SvcKelvraSiTef.ini", calls)
        self.assertIn("chmod 0640 /opt/kelvra-sitef/SvcKelvraSiTef.ini", calls)
        self.assertIn("chown -R kelvra:kelvra /opt/kelvra-sitef/Log /opt/kelvra-sitef/TEF", calls)
        for text in ("jwt_secret", HOME + "/Certificado/", HOME + "/dll/libclisitef.so"):
            self.assertIn(text, out)

        again, _ = self.run_script("postinst", "configure", VERSION, user_exists=True)
        self.assertFalse([c for c in again if c.startswith("adduser --system")], "the user exists already")

    def test_user_files_go_on_purge_only(self):
        for action in ("remove", "upgrade", "purge"):
            with self.subTest(action=action):
                calls, _ = self.run_script("postrm", action)
                removed = [c for c in calls if c.startswith("rm ")]
                self.assertEqual(removed, ["rm -rf /opt/kelvra-sitef"] if action == "purge" else [])


class SimulatorPackageTest(unittest.TestCase):
    def test_library_scenarios_and_dependency(self):
        path = deb("kelvra-sitef-simulator")
        self.assertEqual(field(path, "Package"), "kelvra-sitef-simulator")
        self.assertIn("kelvra-sitef (= %s)" % VERSION, field(path, "Depends"))
        files = contents(path)
        self.assertIn(HOME + "/dll/libclisitef.so", files)
        self.assertIn("/usr/share/kelvra-sitef-simulator/scenarios/credit-approved.json", files)
        self.assertFalse([p for p in files if p.startswith(HOME + "/") and "/dll" not in p and p != HOME])


if __name__ == "__main__":
    unittest.main()
