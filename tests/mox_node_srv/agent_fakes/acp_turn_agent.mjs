// An ACP agent on the reference SDK for +Agent turns. The word after "User request:" (or the
// whole prompt) picks the answer: hello streams text and a tool call, perm asks for permission,
// hang streams and then never answers, not even a cancel.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

function say(client, sessionId, text) {
  return client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

async function runPrompt(ctx) {
  const { sessionId, prompt } = ctx.params;
  const text = prompt.filter((b) => b.type === "text").map((b) => b.text).join(" ");
  const at = text.lastIndexOf("User request:");
  const word = (at >= 0 ? text.slice(at + 13) : text).trim().split(/\s+/)[0];
  const c = ctx.client;
  if (word === "hello") {
    await say(c, sessionId, "Hel");
    await say(c, sessionId, "lo from acp\n");
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "List files", kind: "read", status: "pending" },
    });
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed" },
    });
    await say(c, sessionId, "done\n");
    return { stopReason: "end_turn" };
  }
  if (word === "perm") {
    const r = await c.request("session/request_permission", {
      sessionId,
      toolCall: { toolCallId: "t2", title: "Delete build", kind: "delete", status: "pending", rawInput: { dir: "build" } },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const o = r.outcome.outcome === "selected" ? "selected:" + r.outcome.optionId : r.outcome.outcome;
    await say(c, sessionId, "outcome " + o + "\n");
    return { stopReason: "end_turn" };
  }
  if (word === "hang") {
    await say(c, sessionId, "hanging\n");
    return new Promise(() => {});
  }
  await say(c, sessionId, "unknown prompt\n");
  return { stopReason: "end_turn" };
}

const app = acp
  .agent({ name: "turn-test-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, promptCapabilities: { image: false } },
    agentInfo: { name: "turn-test-agent", version: "1.0.0" },
  }))
  .onRequest("session/new", () => ({ sessionId: "turn-1" }))
  .onRequest("session/prompt", runPrompt)
  .onRequest("*", (ctx) => {
    throw acp.RequestError.methodNotFound(ctx.method);
  })
  .onNotification("session/cancel", () => {});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
