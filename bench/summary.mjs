// The closing table of bench/companion.sh: every figure the run recorded
// (bench/figures.mjs), beside its anchor and its target, with the load
// average when it was taken (one-minute figures "A / B" for a figure taken
// in two windows), and whether the target is met.
//
//   node bench/summary.mjs FIGURES_FILE
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean);
const rows = lines.map((line) => JSON.parse(line));
const verdict = (met) => (met === true ? 'met' : met === false ? 'MISSED' : 'not measured');
const table = [
  ['figure', 'value', 'anchor', 'target', 'load', 'verdict'],
  ...rows.map((r) => [r.name, r.text, r.anchor || '-', r.target, r.load, verdict(r.met)]),
];
const widths = table[0].map((_, column) => Math.max(...table.map((row) => String(row[column]).length)));
for (const [i, row] of table.entries()) {
  console.log(row.map((cell, column) => String(cell).padEnd(widths[column])).join('  ').trimEnd());
  if (i === 0) console.log(widths.map((w) => '-'.repeat(w)).join('  '));
}
const missed = rows.filter((r) => r.met === false).length;
const unknown = rows.filter((r) => r.met !== true && r.met !== false).length;
console.log(`${rows.length - missed - unknown} met, ${missed} missed${unknown ? `, ${unknown} not measured` : ''}`);
