#!/usr/bin/env python3
"""Finds a `co_await` that is not a statement of its own.

With g++ 12 a `co_await` inside a condition or a larger expression with temporaries has
produced a coroutine frame that looped. The sources therefore await in these forms only:

    co_await f(...);
    x = co_await f(...);            (also `auto x = ...`, `auto [a, b] = ...`)
    co_return co_await f(...);

each possibly the whole body of an `if`, `else`, `for` or `while`. `co_await
asio::this_coro::executor` is allowed anywhere: it is answered at once, without suspending.

    check_co_await.py [PATH...]     files, or folders searched for *.cpp and *.hpp
                                    (folders named testdata are left out)

Prints one line per offending `co_await` (file:line: why) and exits 1 when there is any.
"""
import os
import re
import sys

CONTROL = {"if", "while", "for", "switch"}
# Tokens that may stand between an awaited call and the end of its statement, outside its
# parentheses: the pieces of a name, a member access and template arguments.
NAME_PIECES = {"::", ".", "->"}
TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<num>\.?[0-9](?:[eEpP][+-]|[A-Za-z0-9_.'])*)
  | (?P<op>::|->\*?|\.\.\.|<<=|>>=|<=>|[-+*/%^&|<>!=]=|&&|\|\||\+\+|--|<<|>>|[][(){};:,.?~!%^&*+=<>/|-])
""", re.VERBOSE)


def blank_out(text):
    """The text with comments, string and character literals and preprocessor lines turned
    into spaces, line breaks kept, so that only code is left and line numbers still hold."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            end = i
            while end < n and (text[end] != "\n" or text[end - 1] == "\\"):
                end += 1
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif m := re.match(r'R"([^(\s]*)\(', text[i:]):
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            end = i + 1
            while end < n and text[end] != c:
                end += 2 if text[end] == "\\" else 1
            end += 1
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:end]))
        i = end
    return "".join(out)


def tokens(code):
    """(token, line) pairs of the code."""
    result = []
    line = 1
    pos = 0
    for m in TOKEN.finditer(code):
        line += code.count("\n", pos, m.start())
        pos = m.start()
        result.append((m.group(), line))
    return result


def matching_open(toks, close_at):
    """The index of the bracket that the one at close_at closes, or -1."""
    pairs = {")": "(", "]": "[", "}": "{"}
    want = [pairs[toks[close_at][0]]]
    j = close_at - 1
    while j >= 0 and want:
        t = toks[j][0]
        if t in pairs:
            want.append(pairs[t])
        elif t in ("(", "[", "{"):
            if t != want[-1]:
                return -1
            want.pop()
            if not want:
                return j
        j -= 1
    return -1


def matching_close(toks, open_at):
    pairs = {"(": ")", "[": "]", "{": "}"}
    depth = 0
    for j in range(open_at, len(toks)):
        t = toks[j][0]
        if t in pairs:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def is_executor_query(toks, at):
    names = [t for t, _ in toks[at + 1:at + 6]]
    return names[:5] == ["asio", "::", "this_coro", "::", "executor"] or \
        names[:3] == ["this_coro", "::", "executor"]


def ends_label(toks, colon):
    """Whether the ':' at `colon` ends a case label, a goto label or an access specifier
    (and not the middle of a conditional expression)."""
    j = colon - 1
    while j >= 0 and toks[j][0] not in (";", "{", "}", ":", "?"):
        j -= 1
    words = [t for t, _ in toks[j + 1:colon]]
    if j >= 0 and toks[j][0] == "?":
        return False
    return bool(words) and (words[0] in ("case", "default", "public", "private", "protected")
                            or (len(words) == 1 and words[0][0].isalpha()))


def prefix_problem(toks, at):
    """Why what comes before the co_await at `at` in its statement is not allowed, or None."""
    j = at - 1
    prefix = []
    while j >= 0:
        t = toks[j][0]
        if t in (";", "{", "}", "else", "do"):
            break
        if t == ":" and ends_label(toks, j):
            break
        if t in ("(", "["):
            return "inside parentheses: a condition, an argument or a larger expression"
        if t in (")", "]"):
            opened = matching_open(toks, j)
            if opened < 0:
                return "unbalanced brackets before it"
            if t == ")" and opened > 0 and toks[opened - 1][0] in CONTROL:
                break  # the statement is the body of an if, while, for or switch
            prefix = toks[opened:j + 1] + prefix
            j = opened - 1
            continue
        prefix.insert(0, toks[j])
        j -= 1
    words = [t for t, _ in prefix]
    if not words or words == ["co_return"]:
        return None
    if words[-1] == "=" and not any(w in ("=", "?", "&&", "||", "==", "!=", "(", "<=", ">=")
                                    for w in words[:-1]):
        return None
    return f"after '{' '.join(words)}' in the same statement"


def suffix_problem(toks, at):
    """Why what follows the awaited expression in its statement is not allowed, or None."""
    angle = 0
    j = at + 1
    while j < len(toks):
        t = toks[j][0]
        if t == ";":
            return None
        if t == "co_await":
            return "two co_awaits in one statement"
        if t in ("(", "[", "{"):
            j = matching_close(toks, j) + 1
            continue
        if t == "<" and toks[j - 1][0][0].isalpha():
            angle += 1
        elif t in (">", ">>") and angle > 0:
            angle -= len(t)
        elif t == "," and angle > 0:
            pass
        elif not (t in NAME_PIECES or t[0].isalnum() or t[0] == "_"):
            return f"followed by '{t}': the awaited value is part of a larger expression"
        j += 1
    return "no end of statement"


def problems(text):
    """(line, why) for every co_await in the source text that breaks the rule."""
    toks = tokens(blank_out(text))
    found = []
    for at, (t, line) in enumerate(toks):
        if t != "co_await" or is_executor_query(toks, at):
            continue
        why = prefix_problem(toks, at) or suffix_problem(toks, at)
        if why:
            found.append((line, why))
    return found


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d != "testdata" and not d.startswith("."))
            for name in sorted(files):
                if name.endswith((".cpp", ".hpp")):
                    yield os.path.join(folder, name)


def main(argv):
    paths = argv[1:] or ["."]
    bad = 0
    for path in sources(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line, why in problems(f.read()):
                print(f"{path}:{line}: co_await {why}; write it as a statement of its own "
                      f"(x = co_await f();) and test x after it")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
