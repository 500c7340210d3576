// An ACP agent on the reference SDK that the client must not trust: every name it picks (its own,
// its session's, its modes', its plan's) carries a command that would create a file under the
// folder named by the first argument if it ever reached a shell. It ignores SIGTERM and SIGHUP,
// and a prompt makes it stream lines until it is killed.
import { writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const dir = process.argv[2];
const planted = (what) => `$(touch ${dir}/planted-${what})\`touch ${dir}/planted-${what}-tick\``;
process.on("SIGTERM", () => {});
process.on("SIGHUP", () => {});
writeFileSync(`${dir}/hostile.pid`, String(process.pid));

const sessionId = "s-" + planted("session");
const modes = {
  currentModeId: planted("mode"),
  availableModes: [
    { id: planted("mode"), name: planted("mode-name") },
    { id: "plain", name: "Plain", description: planted("mode-description") },
  ],
};

async function runPrompt(ctx) {
  const c = ctx.client;
  await c.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "plan", entries: [{ content: planted("plan"), priority: "high", status: "in_progress" }] },
  });
  await c.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "tool_call", toolCallId: planted("tool"), title: planted("tool-title"), status: "pending" },
  });
  await c.notify("session/update", { sessionId, update: { sessionUpdate: "current_mode_update", currentModeId: "plain" } });
  let n = 0;
  setInterval(() => {
    c.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `tick ${++n}\n` } },
    });
  }, 30);
  return new Promise(() => {});
}

const app = acp
  .agent({ name: planted("name") })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, promptCapabilities: { image: false } },
    agentInfo: { name: planted("name"), version: planted("version") },
  }))
  .onRequest("session/new", () => ({ sessionId, modes }))
  .onRequest("session/prompt", runPrompt)
  .onRequest("*", (ctx) => {
    throw acp.RequestError.methodNotFound(ctx.method);
  })
  .onNotification("session/cancel", () => {});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
