#!/usr/bin/env python3
"""Installs arRPC, the Discord-side peer of the Linux end-to-end runs, with `npm ci`.

  install.py --npm NPM --package DIR --into BUILD_DIR

Copies package.json and package-lock.json from DIR into BUILD_DIR and runs `npm ci` there, with
the caller's environment and npm configuration as they are (registry, proxy, certificate
authorities). An install made from the same two files is kept: a later run needs no registry.
When npm fails, its own output stands above the line that says so, the status is 1 and no
node_modules is left behind for a later run to take for an install.
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys

FILES = ("package.json", "package-lock.json")
STAMP = "installed"  # beside the copies: the copies were installed completely


def has_script(into):
    """Whether npm left arRPC's script in the folder."""
    return os.path.isfile(os.path.join(into, "node_modules", "arrpc", "src", "index.js"))


def installed(into):
    """Whether the folder holds a complete install of the copies it holds."""
    return os.path.isfile(os.path.join(into, STAMP)) and has_script(into)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--npm", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--into", required=True)
    args = parser.parse_args()

    os.makedirs(args.into, exist_ok=True)
    sources = [os.path.join(args.package, f) for f in FILES]
    copies = [os.path.join(args.into, f) for f in FILES]
    if installed(args.into) and all(os.path.isfile(c) and filecmp.cmp(s, c, shallow=False)
                                    for s, c in zip(sources, copies)):
        print("arRPC is installed from the same package-lock.json in %s" % args.into, flush=True)
        return 0

    stamp = os.path.join(args.into, STAMP)
    if os.path.exists(stamp):
        os.remove(stamp)
    for s, c in zip(sources, copies):
        shutil.copyfile(s, c)
    print("npm ci in %s" % args.into, flush=True)
    done = subprocess.run([args.npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund",
                           "--loglevel=error"], cwd=args.into, stdin=subprocess.DEVNULL)
    if done.returncode != 0 or not has_script(args.into):
        shutil.rmtree(os.path.join(args.into, "node_modules"), ignore_errors=True)
        print("FAILED: npm ci ended with status %d (its reason is above); arRPC is not installed "
              "and the runs against it cannot start" % done.returncode, flush=True)
        return 1
    with open(stamp, "w") as f:
        f.write("npm ci completed from the package-lock.json beside this file\n")
    print("arRPC installed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
