#!/usr/bin/env python3
"""Checks the package managers' manifests that scripts/package writes against what each format's
documentation requires, and against the release they describe.

  check_manifests.py --dist DIR --version VERSION

scoop: "App Manifests" (https://github.com/ScoopInstaller/Scoop/wiki/App-Manifests) and
"Persistent data" (https://github.com/ScoopInstaller/Scoop/wiki/Persistent-data): version,
description, homepage and license; url and hash per architecture (32bit, 64bit, arm64), a hash for
each url, SHA-256 in hex unless prefixed with another algorithm; bin, persist and pre_install a
string or a list of strings; extract_dir a string.
winget: the JSON schemas of manifest version 1.6.0 (microsoft/winget-cli,
schemas/JSON/manifests/v1.6.0: manifest.version, manifest.installer, manifest.defaultLocale):
their required fields, types, enumerations, lengths and patterns.
Both must name the zip of the release by an https URL ending in its file name, with the sum the
.sha256 file gives it, and programs that are in the zip under the folder they name.
"""

import argparse
import json
import os
import re
import sys
import zipfile

import yaml

IDENTIFIER = r'^[^\.\s\\/:\*\?"<>\|\x01-\x1f]{1,32}(\.[^\.\s\\/:\*\?"<>\|\x01-\x1f]{1,32}){1,7}$'
VERSION = r'^[^\\/:\*\?"<>\|\x01-\x1f]+$'
LOCALE = r'^([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*$'
UINT16 = r'(0|[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])'
MANIFEST_VERSION = r'^%s(\.%s){2}$' % (UINT16, UINT16)
URL = r'^([Hh][Tt][Tt][Pp][Ss]?)://.+$'
SHA256 = r'^[A-Fa-f0-9]{64}$'
INSTALLER_TYPES = ["msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn", "pwa", "portable"]
NESTED_TYPES = ["msix", "msi", "appx", "exe", "inno", "nullsoft", "wix", "burn", "portable"]
ARCHITECTURES = ["x86", "x64", "arm", "arm64", "neutral"]

# Per winget manifest type: field -> (required, rule). A rule is ("pattern", regex, max length),
# ("length", min, max), ("const", value) or ("enum", values).
WINGET_FIELDS = {
    "version": {
        "PackageIdentifier": (True, ("pattern", IDENTIFIER, 128)),
        "PackageVersion": (True, ("pattern", VERSION, 128)),
        "DefaultLocale": (True, ("pattern", LOCALE, 20)),
        "ManifestType": (True, ("const", "version")),
        "ManifestVersion": (True, ("pattern", MANIFEST_VERSION, None)),
    },
    "installer": {
        "PackageIdentifier": (True, ("pattern", IDENTIFIER, 128)),
        "PackageVersion": (True, ("pattern", VERSION, 128)),
        "InstallerType": (False, ("enum", INSTALLER_TYPES)),
        "NestedInstallerType": (False, ("enum", NESTED_TYPES)),
        "ManifestType": (True, ("const", "installer")),
        "ManifestVersion": (True, ("pattern", MANIFEST_VERSION, None)),
    },
    "defaultLocale": {
        "PackageIdentifier": (True, ("pattern", IDENTIFIER, 128)),
        "PackageVersion": (True, ("pattern", VERSION, 128)),
        "PackageLocale": (True, ("pattern", LOCALE, 20)),
        "Publisher": (True, ("length", 2, 256)),
        "PackageName": (True, ("length", 2, 256)),
        "PackageUrl": (False, ("pattern", URL, 2048)),
        "License": (True, ("length", 3, 512)),
        "ShortDescription": (True, ("length", 3, 256)),
        "ManifestType": (True, ("const", "defaultLocale")),
        "ManifestVersion": (True, ("pattern", MANIFEST_VERSION, None)),
    },
}
INSTALLER_ENTRY = {
    "Architecture": (True, ("enum", ARCHITECTURES)),
    "InstallerUrl": (True, ("pattern", URL, 2048)),
    "InstallerSha256": (True, ("pattern", SHA256, None)),
    "InstallerType": (False, ("enum", INSTALLER_TYPES)),
}
NESTED_FILE = {
    "RelativeFilePath": (True, ("length", 1, 512)),
    "PortableCommandAlias": (False, ("length", 1, 40)),
}


def check_fields(where, found, fields):
    """The problems of one object against a table of fields."""
    if not isinstance(found, dict):
        return ["%s: not an object" % where]
    problems = []
    for key, (required, rule) in fields.items():
        if key not in found:
            if required:
                problems.append("%s: %s is missing" % (where, key))
            continue
        value = found[key]
        kind = rule[0]
        if kind == "const":
            ok = value == rule[1]
        elif kind == "enum":
            ok = value in rule[1]
        else:
            ok = isinstance(value, str)
            if ok and kind == "pattern":
                ok = re.match(rule[1], value) is not None and (rule[2] is None or len(value) <= rule[2])
            elif ok:
                ok = rule[1] <= len(value) <= rule[2]
        if not ok:
            problems.append("%s: %s is %r, which breaks %s" % (where, key, value, rule))
    return problems


def strings(value):
    """A string or a list of strings, as a list; None for anything else."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return value
    return None


def check_scoop(path, version, zip_name, zip_sha, members):
    problems = []
    with open(path) as f:
        try:
            manifest = json.load(f)
        except ValueError as e:
            return ["%s: not JSON: %s" % (path, e)]
    if not isinstance(manifest, dict):
        return ["%s: not an object" % path]
    for key in ("version", "description", "homepage"):
        if not isinstance(manifest.get(key), str) or not manifest.get(key):
            problems.append("scoop: %s must be a string" % key)
    license_ = manifest.get("license")
    if not (isinstance(license_, str) and license_) and not (isinstance(license_, dict) and "identifier" in license_):
        problems.append("scoop: license must be an identifier or an object with one")
    if manifest.get("version") != version:
        problems.append("scoop: version is %r, not %r" % (manifest.get("version"), version))
    # url and hash at the top, or per architecture.
    places = {"": manifest}
    architecture = manifest.get("architecture", {})
    if not isinstance(architecture, dict) or set(architecture) - {"32bit", "64bit", "arm64"}:
        problems.append("scoop: architecture must be an object of 32bit, 64bit or arm64")
        architecture = {}
    places.update({"architecture." + k: v for k, v in architecture.items()})
    urls_seen = []
    for where, place in places.items():
        urls, hashes = strings(place.get("url")), strings(place.get("hash"))
        if place.get("url") is None and place.get("hash") is None:
            continue
        if urls is None or hashes is None or len(urls) != len(hashes):
            problems.append("scoop: %s: url and hash must be strings or lists of the same length" % (where or "top"))
            continue
        for url, digest in zip(urls, hashes):
            urls_seen.append(url)
            if not re.match(r"^https://\S+$", url) or not url.endswith("/" + zip_name):
                problems.append("scoop: url %r is not an https URL of %s" % (url, zip_name))
            algorithm, _, hexdigest = digest.rpartition(":")
            if algorithm not in ("", "sha256") or not re.match(r"^[0-9a-fA-F]{64}$", hexdigest):
                problems.append("scoop: hash %r is not a SHA-256" % digest)
            elif hexdigest.lower() != zip_sha:
                problems.append("scoop: hash %s is not the zip's %s" % (hexdigest, zip_sha))
    if not urls_seen:
        problems.append("scoop: no url")
    extract_dir = manifest.get("extract_dir", "")
    if not isinstance(extract_dir, str):
        problems.append("scoop: extract_dir must be a string")
        extract_dir = ""
    for key in ("bin", "persist", "pre_install"):
        if key in manifest and strings(manifest[key]) is None:
            problems.append("scoop: %s must be a string or a list of strings" % key)
    for program in strings(manifest.get("bin")) or []:
        member = "/".join(p for p in (extract_dir, program) if p)
        if member not in members:
            problems.append("scoop: bin %s is not in the zip (%s)" % (program, member))
    if "presence.json" not in (strings(manifest.get("persist")) or []):
        problems.append("scoop: persist does not keep presence.json")
    return problems


def check_winget(folder, version, zip_name, zip_sha, members):
    problems = []
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name)) as f:
            try:
                manifest = yaml.safe_load(f)
            except yaml.YAMLError as e:
                problems.append("winget %s: not YAML: %s" % (name, e))
                continue
        kind = manifest.get("ManifestType") if isinstance(manifest, dict) else None
        if kind not in WINGET_FIELDS:
            problems.append("winget %s: ManifestType %r is none of %s" % (name, kind, list(WINGET_FIELDS)))
            continue
        if kind in found:
            problems.append("winget %s: a second %s manifest" % (name, kind))
        found[kind] = manifest
        problems += check_fields("winget " + name, manifest, WINGET_FIELDS[kind])
        expected_name = manifest.get("PackageIdentifier", "") + {
            "version": ".yaml", "installer": ".installer.yaml",
            "defaultLocale": ".locale.%s.yaml" % manifest.get("PackageLocale")}[kind]
        if name != expected_name:
            problems.append("winget %s: a %s manifest is named %s" % (name, kind, expected_name))
    for kind in WINGET_FIELDS:
        if kind not in found:
            problems.append("winget: no %s manifest" % kind)
    if problems:
        return problems
    for key in ("PackageIdentifier", "PackageVersion"):
        values = {m.get(key) for m in found.values()}
        if len(values) != 1:
            problems.append("winget: the manifests give %s as %s" % (key, sorted(map(str, values))))
    if found["version"].get("PackageVersion") != version:
        problems.append("winget: PackageVersion is not %s" % version)
    if found["version"].get("DefaultLocale") != found["defaultLocale"].get("PackageLocale"):
        problems.append("winget: DefaultLocale is not the default locale manifest's PackageLocale")
    installer = found["installer"]
    entries = installer.get("Installers")
    if not isinstance(entries, list) or not 1 <= len(entries) <= 1024:
        return problems + ["winget: Installers must be a list of 1 to 1024"]
    for i, entry in enumerate(entries):
        problems += check_fields("winget Installers[%d]" % i, entry, INSTALLER_ENTRY)
        if not isinstance(entry, dict):
            continue
        if "InstallerType" not in entry and "InstallerType" not in installer:
            problems.append("winget Installers[%d]: no InstallerType here or at the root" % i)
        if not str(entry.get("InstallerUrl", "")).endswith("/" + zip_name) or \
                not str(entry.get("InstallerUrl", "")).startswith("https://"):
            problems.append("winget Installers[%d]: InstallerUrl is not an https URL of %s" % (i, zip_name))
        if str(entry.get("InstallerSha256", "")).lower() != zip_sha:
            problems.append("winget Installers[%d]: InstallerSha256 is not the zip's %s" % (i, zip_sha))
    if installer.get("InstallerType") == "zip":
        nested = installer.get("NestedInstallerFiles")
        if installer.get("NestedInstallerType") is None or not isinstance(nested, list) or not nested:
            problems.append("winget: a zip needs NestedInstallerType and NestedInstallerFiles")
        else:
            for i, item in enumerate(nested):
                problems += check_fields("winget NestedInstallerFiles[%d]" % i, item, NESTED_FILE)
                path = str(item.get("RelativeFilePath", "")).replace("\\", "/") if isinstance(item, dict) else ""
                if path not in members:
                    problems.append("winget NestedInstallerFiles[%d]: %s is not in the zip" % (i, path))
    return problems


def check(dist, version):
    """The problems of the manifests in dist; none when they are right."""
    name = "vexlan-presence-" + version
    zip_name = name + "-windows-x64.zip"
    with open(os.path.join(dist, name + ".sha256")) as f:
        sums = dict(reversed(line.split("  ", 1)) for line in f.read().splitlines())
    zip_sha = sums.get(zip_name)
    if not zip_sha:
        return ["the sums file lists no %s" % zip_name]
    with zipfile.ZipFile(os.path.join(dist, zip_name)) as z:
        members = set(z.namelist())
    return (check_scoop(os.path.join(dist, "vexlan-presence.json"), version, zip_name, zip_sha, members) +
            check_winget(os.path.join(dist, "winget"), version, zip_name, zip_sha, members))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    problems = check(options.dist, options.version)
    for problem in problems:
        print("FAILED: " + problem)
    print("the manifests are right" if not problems else "%d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
