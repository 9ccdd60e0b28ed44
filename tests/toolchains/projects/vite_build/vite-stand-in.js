#!/usr/bin/env node
// Stands in for vite in this fixture, which installs nothing from the network: like "vite build",
// "--emptyOutDir" empties the output folder ("--outDir", else dist) before the page is written there.
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
const at = args.indexOf('--outDir');
const out = path.resolve(at >= 0 ? args[at + 1] : 'dist');
fs.mkdirSync(out, { recursive: true });
if (args.includes('--emptyOutDir')) {
  for (const entry of fs.readdirSync(out)) fs.rmSync(path.join(out, entry), { recursive: true, force: true });
}
fs.copyFileSync('index.html', path.join(out, 'index.html'));
console.log('built into ' + out);
