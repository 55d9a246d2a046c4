#!/usr/bin/python3
"""What a consumer of JUnit files reads back from one: the file at argv[1]
read with Debian's python3-junitparser, printed as JSON for a test to
compare. Exit status 77 when junitparser is not installed."""
import json
import sys

try:
    from junitparser import JUnitXml, Error, Failure, Skipped
except ImportError:
    sys.exit(77)


def outcome(case):
    for result in case.result:
        if isinstance(result, Failure):
            return "failure", result
        if isinstance(result, Error):
            return "error", result
        if isinstance(result, Skipped):
            return "skipped", result
    return "pass", None


def read_case(case):
    kind, result = outcome(case)
    own = case._elem.find("properties")
    attempts = [child.tag for child in case._elem
                if child.tag in ("rerunFailure", "rerunError", "flakyFailure", "flakyError")]
    return {
        "name": case.name,
        "classname": case.classname,
        "outcome": kind,
        "type": result.type if result is not None else None,
        "message": result.message if result is not None else None,
        "text": result.text if result is not None else None,
        "properties": {p.get("name"): p.get("value") for p in own} if own is not None else None,
        "attempts": attempts,
        "system_out": case.system_out,
    }


def read_suite(suite):
    cases = [read_case(case) for case in suite]
    counted = {kind: sum(1 for case in cases if case["outcome"] == kind)
               for kind in ("failure", "error", "skipped")}
    return {
        "name": suite.name,
        "hostname": suite.hostname,
        "timestamp": suite.timestamp,
        "counts": [suite.tests, suite.failures, suite.errors, suite.skipped],
        "counted": [len(cases), counted["failure"], counted["error"], counted["skipped"]],
        "properties": {p.name: p.value for p in suite.properties()},
        "cases": cases,
    }


xml = JUnitXml.fromfile(sys.argv[1])
print(json.dumps({
    "root": [xml._elem.get(name) for name in ("tests", "failures", "errors", "skipped")],
    "suites": [read_suite(suite) for suite in xml],
}, indent=1))
