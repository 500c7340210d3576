// An ACP agent on the reference SDK for +Agent turns. The word after "User request:" (or the
// whole prompt) picks the answer: hello streams text and a tool call, perm asks for permission,
// hang streams and then never answers, not even a cancel; think thinks aloud and shows a tool's
// result; mode names the session's mode; long writes a long answer and then asks for permission;
// crash dies mid-turn with exit status 5 after a line on its standard error.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let mode = "ask";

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
  if (word === "think") {
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "pondering the tree\n" } },
    });
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "t3", title: "Count files", kind: "read", status: "pending" },
    });
    await c.notify("session/update", {
      sessionId,
      update: {
        sessionUpdate: "tool_call_update",
        toolCallId: "t3",
        status: "completed",
        content: [{ type: "content", content: { type: "text", text: "42 files" } }],
      },
    });
    await say(c, sessionId, "answer\n");
    return { stopReason: "end_turn" };
  }
  if (word === "mode") {
    await say(c, sessionId, "mode " + mode + "\n");
    return { stopReason: "end_turn" };
  }
  if (word === "long") {
    for (let i = 1; i <= 150; ++i) await say(c, sessionId, "line " + i + "\n");
    const r = await c.request("session/request_permission", {
      sessionId,
      toolCall: { toolCallId: "t4", title: "Write notes", kind: "edit", status: "pending" },
      options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
    });
    await say(c, sessionId, "long outcome " + r.outcome.outcome + "\n");
    return { stopReason: "end_turn" };
  }
  if (word === "crash") {
    await say(c, sessionId, "working\n");
    process.stderr.write("starting up\nfatal: out of cheese\n", () => process.exit(5));
    return new Promise(() => {});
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
  .onRequest("session/new", () => ({
    sessionId: "turn-1",
    modes: { currentModeId: mode, availableModes: [{ id: "ask", name: "Ask" }, { id: "code", name: "Code" }] },
  }))
  .onRequest("session/prompt", runPrompt)
  .onRequest("session/set_mode", async (ctx) => {
    mode = ctx.params.modeId;
    await ctx.client.notify("session/update", {
      sessionId: ctx.params.sessionId,
      update: { sessionUpdate: "current_mode_update", currentModeId: mode },
    });
    return {};
  })
  .onRequest("*", (ctx) => {
    throw acp.RequestError.methodNotFound(ctx.method);
  })
  .onNotification("session/cancel", () => {});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
