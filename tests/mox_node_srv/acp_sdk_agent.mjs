// A small ACP agent on the reference SDK, for the client's tests. What a prompt does is named by
// its first word: hello, perm, read PATH, write PATH, exit. Every message either side sends is
// checked against the SDK's schema, and the findings are kept up to date in the file named by
// the first argument.
import { writeFileSync } from "node:fs";
import * as acp from "@agentclientprotocol/sdk";
import { Tap } from "./acp_schema_check.mjs";

// The model list is this agent's one extension beyond the schema: the client still reads it.
const tap = new Tap({ allow: ["agent session/new result: NewSessionResponse drops models"] });
const reportPath = process.argv[2];
tap.onMessage = () => reportPath && writeFileSync(reportPath, JSON.stringify(tap.report()));

const modes = {
  currentModeId: "ask",
  availableModes: [
    { id: "ask", name: "Ask" },
    { id: "code", name: "Code", description: "edits files" },
  ],
};
let effort = "low";
const configOptions = () => [
  {
    id: "effort",
    name: "Effort",
    type: "select",
    currentValue: effort,
    options: [
      { value: "low", name: "Low" },
      { value: "high", name: "High" },
    ],
  },
];
const models = { availableModels: [{ modelId: "m-small", name: "Small" }, { modelId: "m-big", name: "Big" }] };
const cancelled = new Set();  // sessions whose turn the client cancelled

function say(client, sessionId, text) {
  return client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

async function runPrompt(ctx) {
  const { sessionId, prompt } = ctx.params;
  const text = prompt.filter((b) => b.type === "text").map((b) => b.text).join(" ").trim();
  const [word, ...rest] = text.split(/\s+/);
  const arg = rest.join(" ");
  const c = ctx.client;
  cancelled.delete(sessionId);
  if (word === "hello") {
    await say(c, sessionId, "Hel");
    await say(c, sessionId, "lo\n");
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "List files", kind: "read", status: "pending" },
    });
    await c.notify("session/update", {
      sessionId,
      update: {
        sessionUpdate: "tool_call_update",
        toolCallId: "t1",
        status: "completed",
        content: [{ type: "content", content: { type: "text", text: "a.txt" } }],
      },
    });
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "plan", entries: [{ content: "look around", priority: "high", status: "completed" }] },
    });
    await c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "usage_update", used: 1500, size: 8192, cost: { amount: 0.25, currency: "USD" } },
    });
    await say(c, sessionId, "done\n");
    return {
      stopReason: "end_turn",
      usage: { totalTokens: 1540, inputTokens: 1500, outputTokens: 40, cachedReadTokens: 300 },
    };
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
    return { stopReason: r.outcome.outcome === "cancelled" ? "cancelled" : "end_turn" };
  }
  if (word === "read") {
    const r = await c.request("fs/read_text_file", { sessionId, path: arg, line: 2, limit: 1 });
    await say(c, sessionId, "read [" + r.content + "]\n");
    return { stopReason: "end_turn" };
  }
  if (word === "write") {
    try {
      await c.request("fs/write_text_file", { sessionId, path: arg, content: "from the agent\n" });
      await say(c, sessionId, "wrote\n");
    } catch (e) {
      await say(c, sessionId, "write failed: " + e.message + "\n");
    }
    return { stopReason: "end_turn" };
  }
  if (word === "exit") {
    await say(c, sessionId, "bye\n");
    setTimeout(() => process.exit(3), 50);
    return new Promise(() => {});
  }
  await say(c, sessionId, "unknown prompt\n");
  return { stopReason: "end_turn" };
}

const app = acp
  .agent({ name: "sdk-test-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true, promptCapabilities: { image: false } },
    agentInfo: { name: "sdk-test-agent", version: "1.0.0" },
  }))
  .onRequest("session/new", () => ({ sessionId: "sdk-1", modes, configOptions: configOptions(), models }))
  .onRequest("session/load", () => {
    throw new acp.RequestError(-32002, "no such session");
  })
  .onRequest("session/prompt", runPrompt)
  .onRequest("session/set_mode", async (ctx) => {
    await ctx.client.notify("session/update", {
      sessionId: ctx.params.sessionId,
      update: { sessionUpdate: "current_mode_update", currentModeId: ctx.params.modeId },
    });
    return {};
  })
  .onRequest("session/set_config_option", (ctx) => {
    if (ctx.params.configId !== "effort") throw new acp.RequestError(-32602, "unknown option");
    effort = String(ctx.params.value);
    return { configOptions: configOptions() };
  })
  .onRequest("*", (ctx) => {
    if (ctx.method === "session/set_model") return {};
    throw acp.RequestError.methodNotFound(ctx.method);
  })
  .onNotification("session/cancel", (ctx) => {
    cancelled.add(ctx.params.sessionId);
  });

const stream = acp.ndJsonStream(tap.writable("agent", process.stdout), tap.readable("client", process.stdin));
app.connect(stream);
