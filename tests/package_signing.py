#!/usr/bin/env python3
"""Runs scripts/package as a release is made, unsigned and signed with throwaway certificates, and
checks what it packs; then runs scripts/check-release on signed zips, good and bad.

  package_signing.py --work DIR --version VERSION

scripts/package runs in two clones of this checkout at its commit, with the working tree's changes
copied in (so both are as dirty as it is, and --allow-dirty is given only then): DIR/clone-a, whose
release builds stay in DIR/builds between runs, and DIR/clone-b, whose builds stay in
DIR/check/build, where scripts/check-release finds them again. Each run's certificates and
packages go to a fresh DIR/run. The signed executable of the time-stamped run is left unpacked in
DIR/signed/vexlan-presence/ for the test that starts it.

Runs of scripts/package:
  - unsigned, in clone-a with TZ=UTC, umask 022 and the C locale: one line says so; no certificate
    table; the layout (one folder, vexlan-presence, for every version); the release record in each
    package and in dist (version, commit, the tools, the programs' sums); README.txt for an
    unsigned package; LICENSE and THIRD_PARTY_NOTICES.txt as in the tree; the manifests
    (tests/check_manifests.py)
  - the same in clone-b with TZ=Asia/Seoul, umask 077, a UTF-8 locale and another current folder:
    every file in dist byte for byte the first run's
  - signed: the password from a file; from PRESENCE_SIGN_PASSWORD with a time stamp; an empty
    password; a key on a token (SoftHSM through PKCS#11); an .exe signed elsewhere (--signed-exe):
    the .exe verifies, imports only Windows' DLLs, and without its signature is the unsigned
    build; the record names the signer; README.txt says the copy is signed and by whom; the Linux
    package is the unsigned run's
  - refused, each leaving dist as it was: a wrong password, a signer no trusted authority vouches
    for, a signed .exe that is not this build, a certificate without a password, a password or a
    time stamp without a certificate, an option's value that is an option, a tree with
    uncommitted changes, and a dist on a filesystem too small for the packages (its last line
    names the step)
  - unsigned again, last: the same bytes as the first run
Runs of scripts/check-release: the time-stamped zip passes and names its signer; refused are a zip
whose .exe has a second, nested signature by another certificate, one whose .exe is a validly
signed build of other sources, and one whose signed .exe was changed afterwards.
Every run's .sha256 must list the archives in dist and the programs in them, by their paths in the
archives, with their sums. osslsigncode runs through a recording wrapper: a non-empty password
must be on none of its command lines, nor in its environment, nor in what scripts/package prints.
"""

import argparse
import hashlib
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import zipfile

import check_manifests

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PACKAGE = os.path.join(SOURCE, "scripts", "package")
CHECK_IMPORTS = os.path.join(HERE, "check_imports.sh")
PASSWORD = 'throwaway pass "$HOME" \\ 1'
SIGNER = "/CN=vexlan-presence throwaway signer"
UNSIGNED_LINE = "package: vexlan-presence.exe is packed unsigned"

problems = []


def check(ok, what):
    if not ok:
        problems.append(what)
        print("FAILED: " + what, flush=True)
    return ok


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def openssl(*args, cwd):
    done = run(["openssl", *args], cwd=cwd)
    if done.returncode != 0:
        sys.exit("openssl %s failed:\n%s" % (args[0], done.stdout))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_certificates(folder):
    """A self-signed code-signing certificate in signer.p12 (and signer.pem), the password file,
    and a time-stamping authority (tsa.pem, tsa.key, tsa.cnf for `openssl ts -reply`)."""
    with open(os.path.join(folder, "password"), "w") as f:
        f.write(PASSWORD + "\n")  # as an editor saves it: the line end is not part of the password
    openssl("req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", "signer.key", "-out", "signer.pem",
            "-days", "2", "-subj", SIGNER, "-addext", "keyUsage=critical,digitalSignature",
            "-addext", "extendedKeyUsage=codeSigning", cwd=folder)
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-out", "signer.p12",
            "-passout", "file:password", cwd=folder)
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n"
                "[tsa_cert]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n"
                "[tsa]\ndefault_tsa=this\n"
                "[this]\nserial=%s/tsa.serial\nsigner_cert=%s/tsa.pem\nsigner_key=%s/tsa.key\n"
                "signer_digest=sha256\ndefault_policy=1.2.3.4.1\ndigests=sha256\naccuracy=secs:1\n"
                "ess_cert_id_alg=sha256\n" % (folder, folder, folder))
    with open(os.path.join(folder, "tsa.serial"), "w") as f:
        f.write("01\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.pem",
            "-days", "2", "-subj", "/CN=vexlan-presence throwaway time stamps", "-config", "tsa.cnf",
            "-extensions", "tsa_cert", cwd=folder)
    with open(os.path.join(folder, "authorities.pem"), "w") as out:
        for name in ("signer.pem", "tsa.pem"):
            with open(os.path.join(folder, name)) as f:
                out.write(f.read())


def start_time_stamps(folder):
    """An RFC 3161 service on a free local port: each request is answered by `openssl ts -reply`."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with tempfile.TemporaryDirectory() as scratch:
                with open(os.path.join(scratch, "query"), "wb") as f:
                    f.write(query)
                done = run(["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                            "-queryfile", os.path.join(scratch, "query"), "-out", os.path.join(scratch, "reply")])
                reply = os.path.join(scratch, "reply")
                if done.returncode != 0 or not os.path.exists(reply):
                    print("time stamp refused:\n" + done.stdout, flush=True)
                    self.send_response(500)
                    self.end_headers()
                    return
                with open(reply, "rb") as f:
                    body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def recording_osslsigncode(folder):
    """A folder for PATH's front holding an osslsigncode that notes its arguments and whether
    PRESENCE_SIGN_PASSWORD reached it, then runs the real one."""
    real = shutil.which("osslsigncode")
    if not real:
        sys.exit("osslsigncode is missing (scripts/install-deps installs it)")
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    log = os.path.join(folder, "osslsigncode.log")
    wrapper = os.path.join(bin_dir, "osslsigncode")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n'
                '{ printf "args:"; printf " %%s" "$@"; echo; '
                '[ -z "${PRESENCE_SIGN_PASSWORD+set}" ] || echo "PRESENCE_SIGN_PASSWORD in the environment"; '
                '} >> "%s"\nexec "%s" "$@"\n' % (log, real))
    os.chmod(wrapper, 0o755)
    return bin_dir, log


CHECK_RELEASE = os.path.join(SOURCE, "scripts", "check-release")
OTHER_SIGNER = "/CN=vexlan-presence other signer"
TOP = "vexlan-presence"
EXES = ["vexlan-presence.exe", "vexlan-presence-tray.exe"]  # the zip's programs, signed alike
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_PIN = "token PIN 97"


def make_more_certificates(folder):
    """A second signer for nested signatures (other.pem, other.key), the first signer's key in a
    PKCS#12 file with an empty password (empty.p12, with an empty password file), and a SoftHSM
    token holding the first signer's key (softhsm2.conf, the PIN in pin)."""
    openssl("req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", "other.key", "-out", "other.pem",
            "-days", "2", "-subj", OTHER_SIGNER, "-addext", "keyUsage=critical,digitalSignature",
            "-addext", "extendedKeyUsage=codeSigning", cwd=folder)
    with open(os.path.join(folder, "authorities.pem"), "a") as out, open(os.path.join(folder, "other.pem")) as f:
        out.write(f.read())
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-out", "empty.p12",
            "-passout", "pass:", cwd=folder)
    open(os.path.join(folder, "empty-password"), "w").close()
    with open(os.path.join(folder, "pin"), "w") as f:
        f.write(TOKEN_PIN + "\n")
    os.makedirs(os.path.join(folder, "tokens"))
    with open(os.path.join(folder, "softhsm2.conf"), "w") as f:
        f.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n" % folder)
    env = dict(os.environ, SOFTHSM2_CONF=os.path.join(folder, "softhsm2.conf"))
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", "signer.key", "-out", "signer.pk8", cwd=folder)
    for argv in (["--init-token", "--free", "--label", "vexlan-test", "--pin", TOKEN_PIN, "--so-pin", "87654321"],
                 ["--import", "signer.pk8", "--token", "vexlan-test", "--label", "signer", "--id", "01",
                  "--pin", TOKEN_PIN]):
        done = run(["softhsm2-util", *argv], cwd=folder, env=env)
        if done.returncode != 0:
            sys.exit("softhsm2-util %s failed:\n%s" % (argv[0], done.stdout))
    return env["SOFTHSM2_CONF"]


def prepare_clone(path):
    """A clone of this checkout at its commit, with the working tree's changes copied in: files
    are written only where their bytes differ, so that the builds in it stay up to date."""
    if not os.path.isdir(os.path.join(path, ".git")):
        shutil.rmtree(path, ignore_errors=True)
        done = run(["git", "clone", "-q", "--no-checkout", SOURCE, path])
        if done.returncode != 0:
            sys.exit("git clone failed:\n" + done.stdout)
    commit = run(["git", "-C", SOURCE, "rev-parse", "HEAD"]).stdout.strip()
    for argv in (["fetch", "-q", SOURCE, commit], ["checkout", "-q", "--force", "--detach", commit],
                 ["clean", "-q", "-fdx"]):
        done = run(["git", "-C", path, *argv])
        if done.returncode != 0:
            sys.exit("git %s failed:\n%s" % (argv[0], done.stdout))
    listed = run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).stdout
    for name in filter(None, listed.split("\0")):
        source, target = os.path.join(SOURCE, name), os.path.join(path, name)
        if not os.path.isfile(source):
            if os.path.lexists(target):
                os.remove(target)
            continue
        with open(source, "rb") as f:
            data = f.read()
        if os.path.isfile(target):
            with open(target, "rb") as f:
                if f.read() == data:
                    shutil.copymode(source, target)
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        shutil.copymode(source, target)
    return commit


def security_directory_size(exe):
    """The size of the PE certificate table (data directory 4): 0 for an unsigned file."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", exe, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    return struct.unpack_from("<II", exe, directories + 4 * 8)[1]


def snapshot(folder):
    """Every file under folder, hidden ones too, by its path: its bytes."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def read_packages(dist, name):
    """The files of one run's dist: the two archives, the sums file, and the members that matter."""
    zip_path = os.path.join(dist, name + "-windows-x64.zip")
    tar_path = os.path.join(dist, name + "-linux-x64.tar.gz")
    found = {}
    for key, path in (("zip", zip_path), ("tar", tar_path), ("sums", os.path.join(dist, name + ".sha256")),
                      ("record", os.path.join(dist, name + ".release.txt"))):
        if os.path.exists(path):
            with open(path, "rb") as f:
                found[key] = f.read()
    if "zip" in found:
        with zipfile.ZipFile(zip_path) as z:
            found["zip members"] = z.namelist()
            for member in z.namelist():
                found["windows " + member[len(TOP) + 1:]] = z.read(member)
    if "tar" in found:
        with tarfile.open(tar_path) as t:
            found["tar members"] = sorted(m.name for m in t.getmembers())
            found["tar modes"] = {m.name: m.mode for m in t.getmembers()}
            for member in t.getmembers():
                if member.isfile():
                    found["linux " + member.name[len(TOP) + 1:]] = t.extractfile(member).read()
    found["exe"] = found.get("windows vexlan-presence.exe")
    found["tray exe"] = found.get("windows vexlan-presence-tray.exe")
    found["linux program"] = found.get("linux vexlan-presence")
    return found


def check_sums(label, packages, name):
    """The .sha256 lists the archives and the two programs as they are in them."""
    if not check("sums" in packages and "zip" in packages and "tar" in packages,
                 "%s: dist lacks the archives or the sums file" % label):
        return
    listed = {}
    for line in packages["sums"].decode().splitlines():
        digest, _, path = line.partition("  ")
        listed[path] = digest
    expected = {
        name + "-windows-x64.zip": sha256(packages["zip"]),
        name + "-linux-x64.tar.gz": sha256(packages["tar"]),
        TOP + "/vexlan-presence.exe": sha256(packages["exe"]),
        TOP + "/vexlan-presence-tray.exe": sha256(packages["tray exe"] or b""),
        TOP + "/vexlan-presence": sha256(packages["linux program"]),
    }
    check(listed == expected, "%s: the sums file lists %s, expected %s" % (label, listed, expected))


def record_fields(text):
    """A release record's lines as (key, value) pairs, in order."""
    return [tuple(line.split(": ", 1)) for line in text.decode().splitlines()[1:]]


def check_record(label, packages, version, commit, dirty, signer):
    """The release records: in the zip (the .exe's unsigned sum and, when signed, its signer), in
    the tar.gz (the Linux program's sum) and in dist (both)."""
    if not check("windows RELEASE.txt" in packages and "linux RELEASE.txt" in packages and "record" in packages,
                 "%s: a release record is missing" % label):
        return
    windows = dict(record_fields(packages["windows RELEASE.txt"]))
    linux = dict(record_fields(packages["linux RELEASE.txt"]))
    whole = dict(record_fields(packages["record"]))
    for where, fields in (("zip", windows), ("tar.gz", linux), ("dist", whole)):
        check(fields.get("version") == version and fields.get("commit") == commit,
              "%s: the %s record names version %s, commit %s" % (label, where, fields.get("version"), fields.get("commit")))
        check((fields.get("tree") == "clean") != dirty, "%s: the %s record says the tree is %s" % (label, where, fields.get("tree")))
    tools = [v for k, v in record_fields(packages["record"]) if k == "built with"]
    for tool in ("g++-12", "g++-mingw-w64-x86-64-posix", "mingw-w64-x86-64-dev", "binutils-mingw-w64-x86-64",
                 "nlohmann-json3-dev", "libcurl4-openssl-dev"):
        check(any(v.startswith(tool + " ") for v in tools), "%s: the record does not give the version of %s" % (label, tool))
    unsigned_key = "unsigned-sha256 %s/vexlan-presence.exe" % TOP
    for where, fields in (("zip", windows), ("dist", whole)):
        check(fields.get("signer %s/vexlan-presence.exe" % TOP) == signer,
              "%s: the %s record names the signer %r" % (label, where, fields.get("signer %s/vexlan-presence.exe" % TOP)))
        if signer is None:
            check(fields.get(unsigned_key) == sha256(packages["exe"]), "%s: the %s record's unsigned sum is not the .exe's" % (label, where))
    check(linux.get("sha256 %s/vexlan-presence" % TOP) == sha256(packages["linux program"]) ==
          whole.get("sha256 %s/vexlan-presence" % TOP), "%s: the records' sums of the Linux program are not its" % label)
    return windows.get(unsigned_key)


def check_readme(label, packages, signer, version):
    """README.txt made for its package: marked lines kept for its kind only, the markers gone."""
    windows = packages.get("windows README.txt", b"")
    if not check(windows.startswith(b"\xef\xbb\xbf") and b"\r\n" in windows, "%s: the Windows README is not BOM and CRLF" % label):
        return
    text = windows[3:].decode().replace("\r\n", "\n")
    for marker in ("@signed@", "@unsigned@", "@SIGNER@", "@VERSION@", "@HOME@"):
        check(marker not in text, "%s: README.txt still holds %s" % (label, marker))
    check(("This copy of vexlan-presence.exe is not code-signed" in text) == (signer is None),
          "%s: README.txt %s that the copy is unsigned" % (label, "does not say" if signer is None else "says"))
    common_name = signer.split("/CN=")[-1] if signer else None
    check(signer is None or "This copy is signed by %s." % common_name in text, "%s: README.txt does not name the signer" % label)
    check("vexlan-presence-%s.sha256" % version in text, "%s: README.txt does not name the sums file" % label)
    check(packages.get("linux README.txt", b"").decode().count("This copy of vexlan-presence.exe is not code-signed") == 1,
          "%s: the Linux README is not the unsigned one" % label)


def check_layout(label, packages):
    """One folder of the same name for every version, holding the programs and the texts."""
    texts = ["LICENSE", "THIRD_PARTY_NOTICES.txt", "README.txt", "RELEASE.txt"]
    check(sorted(packages.get("zip members", [])) == sorted(TOP + "/" + n for n in EXES + texts),
          "%s: the zip holds %s" % (label, packages.get("zip members")))
    check(packages.get("tar members") ==
          sorted([TOP] + [TOP + "/" + n for n in ["vexlan-presence", "vexlan-presence.service"] + texts]),
          "%s: the tar.gz holds %s" % (label, packages.get("tar members")))
    # The user service starts the program where the guide unpacks the tar.gz: in the home folder.
    unit = packages.get("linux vexlan-presence.service", b"").decode()
    check("\nExecStart=%%h/%s/vexlan-presence --wait-for-discord\n" % TOP in unit and
          "\nRestart=on-failure\n" in unit, "%s: the user service starts %r" % (label, unit))
    modes = packages.get("tar modes", {})
    check(modes.get(TOP) == 0o755 and modes.get(TOP + "/vexlan-presence") == 0o755 and
          modes.get(TOP + "/README.txt") == 0o644, "%s: the tar.gz's modes are %s" % (label, modes))
    for name in ("LICENSE", "THIRD_PARTY_NOTICES.txt"):
        with open(os.path.join(SOURCE, name), "rb") as f:
            tree = f.read()
        check(packages.get("windows " + name) == tree and packages.get("linux " + name) == tree,
              "%s: %s in the packages is not the tree's" % (label, name))


def osslsigncode(*args, cwd):
    return run(["osslsigncode", *args], cwd=cwd)


def rezip(source, target, exe):
    """A copy of the zip source with its vexlan-presence.exe replaced by exe's bytes."""
    with zipfile.ZipFile(source) as z, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
        for member in z.infolist():
            data = exe if member.filename == TOP + "/vexlan-presence.exe" else z.read(member)
            out.writestr(member, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    name = "vexlan-presence-" + options.version
    work = os.path.abspath(options.work)
    builds = os.path.join(work, "builds")
    check_work = os.path.join(work, "check")
    folder = os.path.join(work, "run")
    if os.path.ismount(os.path.join(folder, "small")):  # left by a run that was stopped
        run(["umount", os.path.join(folder, "small")])
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(os.path.join(work, "signed"), ignore_errors=True)
    os.makedirs(folder)

    clone_a, clone_b = os.path.join(work, "clone-a"), os.path.join(work, "clone-b")
    commit = prepare_clone(clone_a)
    prepare_clone(clone_b)
    dirty = run(["git", "-C", SOURCE, "status", "--porcelain"]).stdout.strip() != ""
    as_is = ["--allow-dirty"] if dirty else []
    if dirty:
        print("the working tree has uncommitted changes: the runs take --allow-dirty", flush=True)

    make_certificates(folder)
    softhsm_conf = make_more_certificates(folder)
    server, timestamp_url = start_time_stamps(folder)
    bin_dir, argv_log = recording_osslsigncode(folder)
    env = dict(os.environ)
    env.pop("PRESENCE_SIGN_PASSWORD", None)
    env["PATH"] = bin_dir + os.pathsep + env["PATH"]
    env.update(TZ="UTC", LC_ALL="C")
    # Two build jobs at most, whatever the machine: other tests run beside this one.
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "2"
    outputs = []

    def package(label, args, extra_env=None, seed=None, clone=clone_a, build_dir=builds, umask=0o022,
                cwd=folder, dist=None):
        dist = dist or os.path.join(folder, "dist-" + label.replace(" ", "-").replace(",", ""))
        if seed:  # an earlier run's packages, which a refused run must leave as they are
            shutil.copytree(seed, dist, dirs_exist_ok=True)
        before = snapshot(dist) if os.path.isdir(dist) else {}
        done = run(["sh", "-c", 'umask %03o && exec "$@"' % umask, "sh",
                    os.path.join(clone, "scripts", "package"), "--dist", dist, "--build-dir", build_dir, *args],
                   cwd=cwd, env=dict(env, **(extra_env or {})))
        print("=== %s: scripts/package %s -> status %d\n%s" % (label, " ".join(args), done.returncode, done.stdout),
              flush=True)
        outputs.append(done.stdout)
        return done, dist, read_packages(dist, name), before

    def refused(label, args, reason, extra_env=None, seed=None, **kwargs):
        done, dist, _, before = package(label, args, extra_env, seed=seed, **kwargs)
        check(done.returncode != 0, "%s: scripts/package ended with status 0" % label)
        check(reason in done.stdout, "%s: the output does not say %r" % (label, reason))
        last = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
        check(last.startswith("package: failed while "), "%s: the last line does not name the step: %r" % (label, last))
        after = snapshot(dist) if os.path.isdir(dist) else {}
        check(after == before, "%s: dist changed: it held %s and holds %s" % (label, sorted(before), sorted(after)))
        return done

    file_password = ["--password-file", "password"]
    env_password = {"PRESENCE_SIGN_PASSWORD": PASSWORD}

    # Unsigned, as a release is made.
    done, first_dist, unsigned, _ = package("unsigned", as_is)
    if not check(done.returncode == 0 and unsigned["exe"], "the unsigned run did not pack"):
        return finish(server)
    check(done.stdout.count(UNSIGNED_LINE) == 1, "the unsigned run does not say once that it packs unsigned")
    check(security_directory_size(unsigned["exe"]) == 0, "the unsigned .exe carries a certificate table")
    check_sums("unsigned", unsigned, name)
    check_layout("unsigned", unsigned)
    unsigned_sum = check_record("unsigned", unsigned, options.version, commit, dirty, None)
    check_readme("unsigned", unsigned, None, options.version)
    for problem in check_manifests.check(first_dist, options.version):
        check(False, "unsigned: " + problem)

    # The same commit in another folder, another time zone, umask and locale: the same bytes.
    elsewhere = os.path.join(folder, "elsewhere")
    os.makedirs(elsewhere)
    _, other_dist, _, _ = package("unsigned elsewhere", as_is, {"TZ": "Asia/Seoul", "LC_ALL": "C.UTF-8"},
                                  clone=clone_b, build_dir=os.path.join(check_work, "build"), umask=0o077,
                                  cwd=elsewhere)
    first_files, other_files = snapshot(first_dist), snapshot(other_dist)
    check(sorted(first_files) == sorted(other_files), "elsewhere: dist holds %s, not %s" % (sorted(other_files), sorted(first_files)))
    for path in sorted(first_files):
        check(other_files.get(path) == first_files[path], "elsewhere: %s differs from the first run's" % path)

    # Signed: each must pack the unsigned build plus a signature that verifies.
    token = ["--pkcs11-module", SOFTHSM_MODULE, "--pkcs11-key", "pkcs11:token=vexlan-test;object=signer;type=private",
             "--pkcs11-cert", "signer.pem", "--password-file", "pin"]
    signed_runs = [
        ("signed, password file", ["--pkcs12", "signer.p12", *file_password, "--ca", "authorities.pem"], {}, False),
        ("signed, password from the environment, time-stamped",
         ["--pkcs12", "signer.p12", "--timestamp", timestamp_url, "--ca", "authorities.pem"], env_password, True),
        ("signed, empty password", ["--pkcs12", "empty.p12", "--password-file", "empty-password", "--ca", "authorities.pem"],
         {}, False),
        ("signed on a token", [*token, "--ca", "authorities.pem"], {"SOFTHSM2_CONF": softhsm_conf}, False),
    ]
    stamped_zip = None
    signed_exe = None
    signed_dist = None
    for label, args, extra_env, stamped in signed_runs:
        done, dist, signed, _ = package(label, as_is + args, extra_env)
        if not check(done.returncode == 0 and signed["exe"], "%s: nothing was packed" % label):
            continue
        signed_dist = signed_dist or dist
        check("signed by %s" % SIGNER in done.stdout, "%s: the output does not name the signer" % label)
        check(UNSIGNED_LINE not in done.stdout, "%s: the output says the .exe is unsigned" % label)
        check(("time-stamped by " + timestamp_url in done.stdout) == stamped,
              "%s: the output %s a time stamp" % (label, "lacks" if stamped else "claims"))
        check_sums(label, signed, name)
        check_layout(label, signed)
        check(check_record(label, signed, options.version, commit, dirty, SIGNER) == unsigned_sum,
              "%s: the record's unsigned sum is not the unsigned run's" % label)
        check_readme(label, signed, SIGNER, options.version)
        check(signed["linux program"] == unsigned["linux program"] and signed["tar"] == unsigned["tar"],
              "%s: the Linux package differs from the unsigned run's" % label)
        check(security_directory_size(signed["exe"]) > 0, "%s: the .exe has no certificate table" % label)
        unpacked = os.path.join(folder, label.replace(" ", "-").replace(",", ""))
        os.makedirs(unpacked)
        exe = os.path.join(unpacked, "vexlan-presence.exe")
        with open(exe, "wb") as f:
            f.write(signed["exe"])
        verified = osslsigncode("verify", "-in", exe, "-CAfile", "signer.pem", "-TSA-CAfile", "tsa.pem", cwd=folder)
        check(verified.returncode == 0 and "Signature verification: ok" in verified.stdout,
              "%s: the packed .exe does not verify:\n%s" % (label, verified.stdout))
        check(("Timestamp Server Signature verification: ok" in verified.stdout) == stamped,
              "%s: the signature's time stamp is %s" % (label, "missing" if stamped else "there unasked"))
        imports = run([CHECK_IMPORTS, exe])
        check(imports.returncode == 0, "%s: the signed .exe imports more than Windows' DLLs:\n%s" % (label, imports.stdout))
        removed = osslsigncode("remove-signature", "-in", exe, "-out", exe + ".unsigned", cwd=folder)
        if check(removed.returncode == 0, "%s: remove-signature failed:\n%s" % (label, removed.stdout)):
            with open(exe + ".unsigned", "rb") as f:
                check(f.read() == unsigned["exe"],
                      "%s: without its signature the .exe is not the unsigned build" % label)
        if stamped:
            stamped_zip = os.path.join(dist, name + "-windows-x64.zip")
            signed_exe = exe
            started = os.path.join(work, "signed", TOP)
            os.makedirs(started)
            shutil.copy(exe, started)
            signed_tray = os.path.join(unpacked, "vexlan-presence-tray.exe")
            with open(signed_tray, "wb") as f:
                f.write(signed["tray exe"] or b"")

    # A validly signed .exe of other sources: the unsigned build with one byte of its version
    # resource changed, signed by the same signer.
    foreign = os.path.join(folder, "foreign")
    os.makedirs(foreign)
    changed = bytearray(unsigned["exe"])
    at = changed.find("vexlan-presence".encode("utf-16-le"))
    changed[at] ^= 0x20
    with open(os.path.join(foreign, "unsigned.exe"), "wb") as f:
        f.write(changed)
    signing = osslsigncode("sign", "-pkcs12", "signer.p12", "-readpass", "password", "-h", "sha256",
                           "-in", "foreign/unsigned.exe", "-out", "foreign/vexlan-presence.exe", cwd=folder)
    check(signing.returncode == 0, "the foreign .exe could not be signed:\n" + signing.stdout)

    if signed_exe:
        done, dist, given, _ = package("signed elsewhere", as_is + ["--signed-exe", signed_exe, "--signed-exe", signed_tray,
                                                                    "--ca", "authorities.pem"])
        if check(done.returncode == 0 and given["exe"], "signed elsewhere: nothing was packed"):
            with open(signed_exe, "rb") as f:
                check(given["exe"] == f.read(), "signed elsewhere: the packed .exe is not the one given")
            check_sums("signed elsewhere", given, name)
            check(check_record("signed elsewhere", given, options.version, commit, dirty, SIGNER) == unsigned_sum,
                  "signed elsewhere: the record's unsigned sum is not the unsigned run's")
            check_readme("signed elsewhere", given, SIGNER, options.version)

    # Refused: the reason, a failed status, the step on the last line, and dist as it was. An
    # earlier run's packages are in dist first.
    refused_runs = [
        ("wrong password", ["--pkcs12", "signer.p12", "--ca", "authorities.pem"],
         {"PRESENCE_SIGN_PASSWORD": PASSWORD + "x"}, "package: signing failed"),
        ("untrusted signer", ["--pkcs12", "signer.p12", *file_password],
         {}, "package: the signature of vexlan-presence.exe does not verify"),
        ("signed elsewhere, other sources", ["--signed-exe", os.path.join(foreign, "vexlan-presence.exe"),
                                            "--ca", "authorities.pem"],
         {}, "package: the given vexlan-presence.exe without its signature is not the unsigned build"),
        ("no password", ["--pkcs12", "signer.p12"], {}, "package: --pkcs12 needs its password"),
        ("password without certificate", [], env_password,
         "package: PRESENCE_SIGN_PASSWORD is set, but no --pkcs12 names a certificate"),
        ("time stamp without certificate", ["--timestamp", timestamp_url], {},
         "package: --timestamp is for signing, but no --pkcs12 names a certificate"),
        ("a value that is an option", ["--dist", "--pkcs12", "signer.p12"], {},
         "package: --dist needs a value, not the option --pkcs12"),
    ]
    for label, args, extra_env, reason in refused_runs:
        refused(label, as_is + args, reason, extra_env, seed=first_dist)

    # A tree that differs from its commit: a clone with one file changed.
    clone_c = os.path.join(folder, "clone-c")
    prepare_clone(clone_c)
    with open(os.path.join(clone_c, "README.md"), "a") as f:
        f.write("\na change not committed\n")
    refused("dirty tree", [], "package: the working tree differs from commit", seed=first_dist, clone=clone_c,
            build_dir=os.path.join(folder, "clone-c-builds"))

    # A dist with too little room for the packages: the copy into it fails half-way. It holds a
    # signed run's packages, so that any of them overwritten by this run's would show.
    small = os.path.join(folder, "small")
    os.makedirs(small)
    seed = signed_dist or first_dist
    room = sum(len(data) for data in snapshot(seed).values()) + 300 * 1024
    mounted = run(["mount", "-t", "tmpfs", "-o", "size=%d" % room, "tmpfs", small])
    if check(mounted.returncode == 0, "no small filesystem for dist (mount needs root): " + mounted.stdout):
        try:
            refused("full disk", as_is, "package: cannot copy the packages into", seed=seed, dist=small)
        finally:
            run(["umount", small])

    # check-release on signed zips: the good one, and three that are not what their record says.
    if stamped_zip:
        bad = os.path.join(folder, "check-release")
        os.makedirs(bad)
        with open(signed_exe, "rb") as f:
            good_exe = f.read()
        nested = osslsigncode("sign", "-nest", "-certs", "other.pem", "-key", "other.key", "-h", "sha256",
                              "-in", signed_exe, "-out", os.path.join(bad, "nested.exe"), cwd=folder)
        check(nested.returncode == 0, "the nested signature could not be added:\n" + nested.stdout)
        edited = bytearray(good_exe)
        edited[at] ^= 0x20  # the signed file changed afterwards: its signature no longer matches
        with open(os.path.join(bad, "nested.exe"), "rb") as f:
            nested_exe = f.read()
        with open(os.path.join(foreign, "vexlan-presence.exe"), "rb") as f:
            foreign_exe = f.read()
        cases = [
            ("good", None, True, "vexlan-presence/vexlan-presence.exe is the build of %s plus one signature, by %s" % (commit, SIGNER)),
            ("nested signature", nested_exe, False, "holds 2 signatures"),
            ("signed build of other sources", foreign_exe, False, "is not the build of %s plus its signature" % commit),
            ("changed after signing", bytes(edited), False, "the signature does not verify"),
        ]
        for label, exe, passes, reason in cases:
            zip_path = stamped_zip
            if exe is not None:
                zip_path = os.path.join(bad, label.replace(" ", "-") + ".zip")
                rezip(stamped_zip, zip_path, exe)
            argv = [CHECK_RELEASE, "--ca", "authorities.pem", "--work", check_work, "--source", clone_b, *as_is, zip_path]
            done = run(argv, cwd=folder, env=env)
            print("=== check-release, %s -> status %d\n%s" % (label, done.returncode, done.stdout), flush=True)
            check((done.returncode == 0) == passes, "check-release, %s: status %d" % (label, done.returncode))
            check(reason in done.stdout, "check-release, %s: the output does not say %r" % (label, reason))

    # Unsigned again: the same bytes as the first time, whatever was signed in between.
    done, _, again, _ = package("unsigned again", as_is)
    for key in ("zip", "tar", "sums", "record"):
        check(again.get(key) == unsigned[key], "unsigned again: %s differs from the first run's" % key)

    with open(argv_log) as f:
        calls = f.read()
    print("=== osslsigncode calls\n" + calls, flush=True)
    sign_calls = [line for line in calls.splitlines() if line.startswith("args: sign ") and " -nest " not in line
                  and "foreign/unsigned.exe" not in line]
    # Every .exe of each run that signs, and the first of the wrong password and the untrusted signer.
    signing_runs = len(signed_runs) * len(EXES) + 2
    check(len(sign_calls) == signing_runs, "osslsigncode signed %d times, not once per run that signs" % len(sign_calls))
    check(all("-readpass" in line for line in sign_calls if "empty.p12" not in line),
          "a signing call took its password otherwise than through -readpass")
    check(PASSWORD not in calls and TOKEN_PIN not in calls, "the password or the PIN was on an osslsigncode command line")
    check("PRESENCE_SIGN_PASSWORD in the environment" not in calls, "osslsigncode inherited PRESENCE_SIGN_PASSWORD")
    check(not any(PASSWORD in output for output in outputs), "scripts/package printed the password")
    return finish(server)


def finish(server):
    server.shutdown()
    if problems:
        print("%d problems" % len(problems))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
