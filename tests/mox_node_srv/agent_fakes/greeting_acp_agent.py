# A scripted ACP agent that speaks while its session opens: a line with its initialize reply, which
# the client takes in before it even asks for a session (so before the session can be ready), and
# a greeting in one write with the session/new reply, which can only reach the caller in the table
# that reports the session ready. Each prompt is answered with "answer <n>".
import json
import os
import sys

SESSION = "greet-1"


def line(m):
    return json.dumps(m) + "\n"


def say(text):
    return line({"jsonrpc": "2.0", "method": "session/update",
                 "params": {"sessionId": SESSION,
                            "update": {"sessionUpdate": "agent_message_chunk",
                                       "content": {"type": "text", "text": text}}}})


def reply(i, result):
    return line({"jsonrpc": "2.0", "id": i, "result": result})


def send(*lines):
    os.write(1, "".join(lines).encode())


turns = 0
for raw in iter(sys.stdin.readline, ""):
    m = json.loads(raw)
    method, i = m.get("method"), m.get("id")
    if method == "initialize":
        send(say("getting ready\n"), reply(i, {"protocolVersion": 1, "agentInfo": {"name": "greeter"}}))
    elif method == "session/new":
        send(say("welcome aboard\n"), reply(i, {"sessionId": SESSION}))
    elif method == "session/prompt":
        turns += 1
        send(say(f"answer {turns}\n"), reply(i, {"stopReason": "end_turn"}))
    elif method is not None and i is not None:
        send(line({"jsonrpc": "2.0", "id": i, "error": {"code": -32601, "message": "unsupported " + method}}))
