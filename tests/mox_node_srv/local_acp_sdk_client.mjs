// An ACP client on the reference SDK that drives `mox local-acp` over its standard input and
// output: it sets the mode and both options, sends one prompt per permission answer given
// (allow_once, reject, or cancel: the turn is cancelled while the request waits), then writes one
// JSON line on standard output with what it saw and what the schema check found.
//
// node local_acp_sdk_client.mjs CWD ANSWER... -- MOX_PROGRAM ARG...
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import { Tap } from "./acp_schema_check.mjs";

const argv = process.argv.slice(2);
const split = argv.indexOf("--");
const [cwd, ...answers] = argv.slice(0, split);
const [program, ...args] = argv.slice(split + 1);

const child = spawn(program, args, { cwd, stdio: ["pipe", "pipe", "inherit"] });
const tap = new Tap();
const stream = acp.ndJsonStream(tap.writable("client", child.stdin), tap.readable("agent", child.stdout));

let answer = "";
let sessionId = "";
const events = [];
const permissions = [];
const usage = [];

const app = acp
  .client()
  .onRequest("session/request_permission", async (ctx) => {
    const p = ctx.params;
    permissions.push({
      title: p.toolCall.title,
      kind: p.toolCall.kind,
      rawInput: p.toolCall.rawInput,
      options: p.options.map((o) => o.optionId),
    });
    if (answer === "cancel") {
      await ctx.agent.notify("session/cancel", { sessionId });
      return { outcome: { outcome: "cancelled" } };
    }
    return { outcome: { outcome: "selected", optionId: answer } };
  })
  .onNotification("session/update", (ctx) => {
    const u = ctx.params.update;
    if (u.sessionUpdate === "agent_message_chunk") events.push("text " + u.content.text);
    else if (u.sessionUpdate === "tool_call") events.push(`call ${u.title} ${u.kind} ${u.status}`);
    else if (u.sessionUpdate === "tool_call_update") events.push(`update ${u.status}`);
    else if (u.sessionUpdate === "usage_update") usage.push({ used: u.used, size: u.size });
  });

const out = await app.connectWith(stream, async (ctx) => {
  const init = await ctx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const session = await ctx.request("session/new", { cwd, mcpServers: [] });
  sessionId = session.sessionId;
  await ctx.request("session/set_mode", { sessionId, modeId: "code" });
  const model = session.configOptions.find((o) => o.id === "model");
  const picked = await ctx.request("session/set_config_option", {
    sessionId,
    configId: "model",
    value: model.options[0].value,
  });
  await ctx.request("session/set_config_option", { sessionId, configId: "reasoning", value: "off" });
  const stops = [];
  const results = [];
  for (const a of answers) {
    answer = a;
    const r = await ctx.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "go " + a }] });
    stops.push(r.stopReason);
    results.push(r);
  }
  const models = (o) => ({ current: o.currentValue, values: o.options.map((x) => x.value) });
  return {
    agent: init.agentInfo.name,
    sessionId,
    model: models(model),
    picked: models(picked.configOptions.find((o) => o.id === "model")),
    stops,
    results,
    permissions,
    events,
    usage,
  };
});
child.stdin.end();
await new Promise((resolve) => child.on("exit", resolve));
process.stdout.write(JSON.stringify({ ...out, schema: tap.report() }) + "\n");
