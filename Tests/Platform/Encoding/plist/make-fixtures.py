#!/usr/bin/env python3
# Writes the property-list fixtures of PropertyListTests.cpp with Python's plistlib, the reference peer.
# Run from this folder; the outputs are committed.
import datetime
import plistlib

everything = {
    "array": ["a", 2, [], {}],
    "data": bytes(range(0, 256, 5)),
    "date": datetime.datetime(2026, 12, 27, 5, 30, 15),
    "false": False,
    "huge": 9223372036854775807,
    "integer": -42,
    "nested": {"deeper": {"deepest": [True]}},
    "real": 0.5,
    "text": "托维 <&> \"quoted\"",
    "true": True,
    "wide": "emoji \U0001F600",
}
proxies = {
    "ExceptionsList": ["*.local", "169.254/16"],
    "FTPPassive": 1,
    "HTTPEnable": 1,
    "HTTPPort": 8080,
    "HTTPProxy": "192.0.2.7",
    "HTTPSEnable": 0,
    "ProxyAutoConfigEnable": 0,
}
agent = {
    "Label": "com.tovekvpn.native.mac.login",
    "ProgramArguments": ["/Applications/托维.app/Contents/MacOS/TovekMac"],
    "RunAtLoad": True,
    "ProcessType": "Interactive",
}
for name, value in (("everything", everything), ("proxies", proxies), ("agent", agent)):
    with open(name + ".xml", "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML)
    with open(name + ".bplist", "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
