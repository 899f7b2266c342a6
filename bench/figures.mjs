// The figures a benchmark run compares with its targets, gathered for the
// summary that bench/companion.sh prints at the end: one JSON line each in
// the file named by BENCH_FIGURES (nothing when it is not set).
import { appendFileSync, readFileSync } from 'node:fs';

export const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/**
 * Notes one figure: `text` is how it reads ("1.6 ms"), `anchor` what it is
 * measured against, `target` the goal in words, `met` whether it is reached
 * (null when it cannot be told), `load` the load average it was taken under
 * (now, unless told).
 */
export function recordFigure({ name, text, anchor = '', target, met, load = loadavg() }) {
  const file = process.env.BENCH_FIGURES;
  if (!file) return;
  appendFileSync(file, `${JSON.stringify({ name, text, anchor, target, met, load })}\n`);
}
