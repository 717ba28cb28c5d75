#!/usr/bin/python3
# The road's hands on the installed application's window (tovek_core_road --application gui), run as the demo user
# on the user's session bus and Xvfb display. It reads the window over AT-SPI (Qt's bridge, switched on in the
# application's environment; items have no identifiers, so they are found by accessible name and role) and acts
# through the window system as a user does: a click at the centre of an item's extents and typing into the focused
# field, with xdotool. Every wait is for what the window shows, with a deadline.
#
# One command line in on stdin, one JSON line out:
#   STEP ARG...   the step's actions from STEPS, ARG... filling its {0}, {1}, ... and all of them its {all}:
#                 {"step": STEP}, or with "error"
#   shot NAME     the root window as NAME.png in the folder given as the first argument: {"shot": path}
#   tree          the window's items: {"items": ["role 'name'", ...]}

import json
import os
import subprocess
import sys
import time

import pyatspi

SHOTS = sys.argv[1] if len(sys.argv) > 1 else "."

# The application's GUI actions of each road step, in order. ("click", name, role) clicks the item's centre;
# ("type", name, role, text) clicks the field and types into it; ("wait", name, role) and ("gone", name, role)
# wait until the item is shown or no longer shown; ("enabled", name, role) until it takes input;
# ("click-before", name, role, pixels) clicks that far left of the item's left edge, on its middle line;
# ("choose", name, role) clicks a segment until the window marks it selected;
# ("set", name, role, on) clicks a switch only when it is not yet `on`, then waits until it shows `on`. A role may
# list its alternatives, "a|b"; so may a name, and a name ending in "*" matches the names it begins.
SWITCH = "check box|toggle button|switch"
TAB = "push button|page tab"
STEPS = {
    "sign-in": [
        ("wait", "邮箱", "text"),
        ("type", "邮箱", "text", "{0}"),
        ("type", "", "password text", "{1}"),
        ("enabled", "登录并继续", "push button"),
        ("click", "登录并继续", "push button"),
        ("wait", "开启守护", "push button"),
    ],
    # The connection screen's mode switch, then its connect button; connected once the button turns to its stop.
    "connect-global": [
        ("click", "连接", TAB),
        ("click", "全局守护", "push button"),
        ("click", "开启守护", "push button"),
        ("wait", "结束本次守护", "push button"),
    ],
    # The account tab's system settings, its "连接偏好" page: TUN on, then the system proxy off (both off would stop
    # the connection), then back to the connection screen.
    "tun-mode": [
        ("click", "我的", TAB),
        ("click", "系统设置", "push button"),
        ("click", "连接偏好", "push button"),
        ("set", "TUN 模式", SWITCH, True),
        ("set", "系统代理模式", SWITCH, False),
        ("click", "连接", TAB),
    ],
    # The routes tab's row of the line named {all}, which connects on it (a switch when connected), then back to
    # the connection screen, which names it as the current line beside its stop button.
    "select": [
        ("click", "连接", TAB),
        ("click", "全局守护", "push button"),
        ("click", "线路", TAB),
        # The row's choice has no accessible item of its own: its text lies left of the row's measure button.
        ("click-before", "测量 {all} 延迟", "push button", 160),
        ("click", "连接", TAB),
        ("wait", "{all}", "push button"),
        ("wait", "结束本次守护", "push button"),
    ],
    # Rules mode on the current line, named {all}.
    "connect-rules": [
        ("click", "连接", TAB),
        ("wait", "开启守护", "push button"),
        ("choose", "智能分流", "push button"),
        ("click", "开启守护", "push button"),
        ("wait", "{all}", "push button"),
        ("wait", "结束本次守护", "push button"),
    ],
    # The connection screen's temporary IP card opens its page: buys the quantity and region the page offers (one),
    # confirms the payment from the balance, uses the bought IP, then closes the page.
    "buy-temporary": [
        ("click", "连接", TAB),
        ("click", "临时代理", "push button"),
        ("click", "购买 · ¥*", "push button"),
        ("click", "确认支付 ¥*", "push button"),
        ("gone", "确认支付 ¥*", "push button"),
        ("enabled", "使用此 IP|切换到此 IP", "push button"),
        ("click", "使用此 IP|切换到此 IP", "push button"),
        ("wait", "停止使用此 IP", "push button"),
        ("click", "完成", "push button"),
        ("wait", "结束本次守护", "push button"),
    ],
    "stop": [
        ("click", "结束本次守护", "push button"),
        ("wait", "开启守护", "push button"),
    ],
    # After the core ended under it: the connect button is offered again.
    "stopped": [
        ("wait", "开启守护", "push button"),
    ],
}

DEADLINE = 30.0


class Failed(Exception):
    pass


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "TovekMac":
            return app
    return None


def items(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from items(child, depth + 1)


def showing(node):
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def named(name, wanted):
    for each in wanted.split("|"):
        if name == each or (each.endswith("*") and name.startswith(each[:-1])):
            return True
    return False


def find(name, role):
    for node in items(application()):
        try:
            if node.getRoleName() in role.split("|") and named(node.name, name) and showing(node):
                return node
        except Exception:
            continue
    return None


def until(what, condition, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        found = condition()
        if found:
            return found
        if time.monotonic() >= end:
            raise Failed("not within %d s: %s; the window shows %s" % (deadline, what, ", ".join(shown())))
        time.sleep(0.1)


def shown():
    listed = []
    for node in items(application()):
        if showing(node):
            listed.append("%s '%s'" % (node.getRoleName(), node.name))
    return listed


def centre(node):
    extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True)


def settled(lookup, what):
    # A page being pushed slides in, and a click at where its item was a moment ago lands beside it: as a user does,
    # wait until the item holds still (the same extents on two looks 150 ms apart). An item the window replaced
    # meanwhile is looked up again.
    def still():
        try:
            node = lookup()
            if node is None:
                return None
            first = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            time.sleep(0.15)
            second = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            same = (first.x, first.y, first.width, first.height) == (second.x, second.y, second.width, second.height)
            return node if same else None
        except Exception:
            return None
    return until(what + " shown and holding still", still)


def click(node):
    x, y = centre(node)
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")


def act(action, arguments):
    kind, role = action[0], action[2]
    name = action[1].format(*arguments, all=" ".join(arguments))
    what = "%s '%s'" % (role, name)
    if kind == "wait":
        until(what + " shown", lambda: find(name, role))
    elif kind == "gone":
        until(what + " gone", lambda: find(name, role) is None)
    elif kind == "enabled":
        until(what + " enabled",
              lambda: (lambda node: node and node.getState().contains(pyatspi.STATE_ENABLED))(find(name, role)))
    elif kind == "click":
        click(settled(lambda: find(name, role), what))
    elif kind == "click-before":
        node = settled(lambda: find(name, role), what)
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        y = extents.y + extents.height // 2
        xdotool("mousemove", "--sync", str(max(0, extents.x - action[3])), str(y), "click", "1")
    elif kind == "choose":
        def chosen():
            node = find(name, role)
            return node is not None and node.getState().contains(pyatspi.STATE_SELECTED)
        click(settled(lambda: find(name, role), what))
        until(what + " selected", chosen)
    elif kind == "set":
        def on():
            node = find(name, role)
            return node is not None and node.getState().contains(pyatspi.STATE_CHECKED) == action[3]
        node = until(what + " shown and enabled",
                     lambda: (lambda node: node and node.getState().contains(pyatspi.STATE_ENABLED) and node)(
                         find(name, role)))
        if not on():
            click(node)
        until(what + (" on" if action[3] else " off"), on)
    elif kind == "type":
        node = until(what + " shown", lambda: find(name, role))
        click(node)
        until(what + " focused", lambda: node.getState().contains(pyatspi.STATE_FOCUSED))
        xdotool("type", "--delay", "20", action[3].format(*arguments, all=" ".join(arguments)))
    else:
        raise Failed("unknown action " + kind)


def shot(name):
    path = os.path.join(SHOTS, name + ".png")
    xwd = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout
    pnm = subprocess.run(["xwdtopnm"], input=xwd, check=True, capture_output=True).stdout
    with open(path, "wb") as out:
        out.write(subprocess.run(["pnmtopng"], input=pnm, check=True, capture_output=True).stdout)
    return path


def answer(command):
    words = command.split()
    step, arguments = words[0], words[1:]
    try:
        if step == "shot":
            return {"shot": shot(arguments[0])}
        if step == "tree":
            until("the application's window", application)
            return {"items": shown()}
        if step not in STEPS:
            raise Failed("no step " + step)
        until("the application on the accessibility bus", application)
        for action in STEPS[step]:
            act(action, arguments)
        return {"step": step}
    except Failed as failure:
        return {"step": step, "error": str(failure)}
    except Exception as failure:
        return {"step": step, "error": "%s: %s" % (type(failure).__name__, failure)}


def main():
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(answer(line.strip()), ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
