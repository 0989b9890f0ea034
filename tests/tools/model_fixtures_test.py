#!/usr/bin/python3
"""The models folder is written by set-up tests and read by others that run in parallel: every test
that reads it must wait for every test that writes it (by requiring a fixture the writer sets up),
and writers must wait for one another. Read from ctest's own listing of this build's tests.
usage: model_fixtures_test.py CTEST BUILD_DIR MODELS_DIR"""
import json
import subprocess
import sys

CTEST, BUILD, MODELS = sys.argv[1:4]
listing = json.loads(subprocess.run([CTEST, "--show-only=json-v1"], cwd=BUILD, capture_output=True, text=True,
                                    check=True).stdout)
SELF = "model_fixtures_test"


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def mentions_models(test):
    p = props(test)
    words = list(test.get("command", [])) + list(p.get("ENVIRONMENT", []))
    return any(MODELS in w for w in words)


tests = [t for t in listing["tests"] if t["name"] != SELF and mentions_models(t)]
writers = [t for t in tests if any("tools/containers/fetch_" in w for w in t.get("command", []))]
readers = [t for t in tests if t not in writers]
failures = []
# (A build without the real-network tests, such as the ThreadSanitizer one, has neither.)
if readers and not writers:
    failures.append(f"{len(readers)} tests read {MODELS} and no test makes it")
# The tests each test waits for: the set-ups of the fixtures it requires, and what those wait for.
setups = {}
for t in listing["tests"]:
    for fixture in props(t).get("FIXTURES_SETUP", []):
        setups.setdefault(fixture, set()).add(t["name"])
by_name = {t["name"]: t for t in listing["tests"]}


def waits_for(name, seen=None):
    seen = set() if seen is None else seen
    for fixture in props(by_name[name]).get("FIXTURES_REQUIRED", []):
        for s in setups.get(fixture, ()):
            if s not in seen:
                seen.add(s)
                waits_for(s, seen)
    return seen


for w in writers:
    for t in readers + [x for x in writers if x is not w]:
        if w["name"] in waits_for(t["name"]) or (t in writers and t["name"] in waits_for(w["name"])):
            continue
        failures.append(f"{t['name']} does not wait for {w['name']}, which writes {MODELS}")
for f in failures:
    print("FAIL: " + f)
if failures:
    sys.exit(1)
print(f"{len(readers)} readers wait for {len(writers)} writer(s) of the models folder")
