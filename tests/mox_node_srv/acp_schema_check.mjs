// Every JSON-RPC message of an ACP connection checked against the schema of the installed SDK.
// A tap on both directions of the byte streams records the messages; each one is parsed by the
// SDK's own zod schema for its method (a response by the method of the request it answers). A
// message is wrong when the stable schema, the one SDK peers check by default, refuses it, or
// when the parse by the full schema loses a field it carried: zod drops unknown fields and puts
// defaults in place of invalid ones without a word, so such a field never reaches a peer.
import { PassThrough, Readable, Writable } from "node:stream";

const entry = import.meta.resolve("@agentclientprotocol/sdk");
const stable = await import(new URL("../schema/zod.gen.js", entry));
const full = await import(new URL("../unstable/schema/zod.gen.js", entry));

// Method → [schema of the params, schema of the result]; notifications have no result.
const schemas = {
  "initialize": ["InitializeRequest", "InitializeResponse"],
  "session/new": ["NewSessionRequest", "NewSessionResponse"],
  "session/load": ["LoadSessionRequest", "LoadSessionResponse"],
  "session/prompt": ["PromptRequest", "PromptResponse"],
  "session/set_mode": ["SetSessionModeRequest", "SetSessionModeResponse"],
  "session/set_config_option": ["SetSessionConfigOptionRequest", "SetSessionConfigOptionResponse"],
  "session/request_permission": ["RequestPermissionRequest", "RequestPermissionResponse"],
  "fs/read_text_file": ["ReadTextFileRequest", "ReadTextFileResponse"],
  "fs/write_text_file": ["WriteTextFileRequest", "WriteTextFileResponse"],
  "session/update": ["SessionNotification"],
  "session/cancel": ["CancelNotification"],
};

// The paths of `input` that the parse lost or changed.
function lost(input, output, path, out) {
  if (input === null || input === undefined) return;
  if (Array.isArray(input)) {
    if (!Array.isArray(output) || output.length !== input.length) out.push(path);
    else input.forEach((v, i) => lost(v, output[i], `${path}[${i}]`, out));
  } else if (typeof input === "object") {
    if (typeof output !== "object" || output === null) return void out.push(path);
    for (const [k, v] of Object.entries(input))
      if (v !== null && v !== undefined) lost(v, output[k], `${path}.${k}`, out);
  } else if (input !== output) {
    out.push(path);
  }
}

function check(name, value, where, problems) {
  const s = stable["z" + name].safeParse(value);
  if (!s.success) {
    const issues = s.error.issues.map((i) => `${i.path.join(".")}: ${i.message}`).join("; ");
    problems.push(`${where}: ${name} refused: ${issues}`);
    return;
  }
  const f = full["z" + name].safeParse(value);
  const paths = [];
  if (f.success) lost(value, f.data, "", paths);
  for (const p of paths) problems.push(`${where}: ${name} drops ${p.slice(1) || "(all)"}`);
}

export class Tap {
  // `allow`: problems the peer owns up to (an extension of its own), left out of the report.
  constructor({ allow = [] } = {}) {
    this.allow = new Set(allow);
    this.onMessage = () => {};
    this.problems = [];
    this.extensions = new Set();  // methods outside the schema, which a peer may refuse
    this.pending = [new Map(), new Map()];  // request id → method, per sending side
    this.counts = {};
  }

  message(side, line) {
    this.record(side, line);
    this.onMessage();
  }

  record(side, line) {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return void this.problems.push(`${side}: not JSON: ${line.slice(0, 120)}`);
    }
    if (m.jsonrpc !== "2.0") this.problems.push(`${side}: no "jsonrpc": "2.0"`);
    const from = side === "agent" ? 0 : 1;
    if (typeof m.method === "string") {
      const kind = m.method === "session/update" ? `${m.method} ${m.params?.update?.sessionUpdate}` : m.method;
      this.counts[kind] = (this.counts[kind] ?? 0) + 1;
      const s = schemas[m.method];
      if (!s) return void this.extensions.add(m.method);
      if ("id" in m) this.pending[from].set(m.id, m.method);
      check(s[0], m.params, `${side} ${kind}`, this.problems);
      return;
    }
    const pending = this.pending[1 - from];
    const method = pending.get(m.id);
    pending.delete(m.id);
    if (!method) return;  // the answer to an extension method
    if ("error" in m) check("Error", m.error, `${side} ${method} error`, this.problems);
    else check(schemas[method][1], m.result, `${side} ${method} result`, this.problems);
  }

  // A Node readable whose lines are recorded as sent by `side`, as a web stream.
  readable(side, source) {
    const pass = new PassThrough();
    let rest = "";
    source.on("data", (chunk) => {
      rest += chunk.toString("utf8");
      let lf;
      while ((lf = rest.indexOf("\n")) >= 0) {
        const line = rest.slice(0, lf).trim();
        rest = rest.slice(lf + 1);
        if (line) this.message(side, line);
      }
      pass.write(chunk);
    });
    source.on("end", () => pass.end());
    return Readable.toWeb(pass);
  }

  // A Node writable whose lines are recorded as sent by `side`, as a web stream.
  writable(side, sink) {
    let rest = "";
    const tap = this;
    const w = new Writable({
      write(chunk, enc, done) {
        rest += chunk.toString("utf8");
        let lf;
        while ((lf = rest.indexOf("\n")) >= 0) {
          const line = rest.slice(0, lf).trim();
          rest = rest.slice(lf + 1);
          if (line) tap.message(side, line);
        }
        sink.write(chunk, done);
      },
      final(done) {
        sink.end();
        done();
      },
    });
    return Writable.toWeb(w);
  }

  report() {
    const problems = this.problems.filter((p) => !this.allow.has(p));
    return { problems, extensions: [...this.extensions].sort(), counts: this.counts };
  }
}
