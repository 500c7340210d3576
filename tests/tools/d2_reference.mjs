// Structure of D2 sources as the published D2 compiler sees it (for comparison only; never geometry).
// Usage: node d2_reference.mjs FILE... -> one JSON object keyed by file name on standard output.
import { pathToFileURL } from 'node:url';
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';

const prefix = process.env.MOX_NPM_PREFIX || '/opt/mox-npm';
const { D2 } = await import(pathToFileURL(join(prefix, 'node_modules/@terrastruct/d2/dist/node-esm/index.js')).href);
const d2 = new D2();
const out = {};
for (const file of process.argv.slice(2)) {
  try {
    const { diagram } = await d2.compile(readFileSync(file, 'utf8'));
    out[basename(file)] = {
      nodes: diagram.shapes.map((s) => [s.id, s.label]),
      edges: diagram.connections.map((c) => [c.src, c.dst, c.label, c.srcArrow !== 'none', c.dstArrow !== 'none']),
    };
  } catch (e) {
    out[basename(file)] = { error: String(e && e.message ? e.message : e) };
  }
}
process.stdout.write(JSON.stringify(out));
process.exit(0);
