"""Every check of the run, printed as it is made, and the closing summary."""

import time


results = []


def check(name, condition, detail=""):
    results.append((name, bool(condition)))
    mark = "ok" if condition else "ÉCHEC"
    print(f"[{mark}] {name}" + (f" — {detail}" if detail and not condition else ""), flush=True)
    return bool(condition)


def wait_for(predicate, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except Exception:  # noqa: BLE001 - a probe that fails is a probe not yet true
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def summary():
    """Prints the line the test command counts; the exit status of the run."""
    passed = sum(1 for _, ok in results if ok)
    failed = len(results) - passed
    print(f"e2e: {passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 and passed > 0 else 1
