// Times the Vaver Avor detail's analysis (the word diff, the rows and the chips) of two 5,000-word
// texts: with 5 % of the words changed, and with every word changed; of a 10,000-character
// selection whose every sentence's first word changed and two of whose sentences were joined (the
// longest selection a Vaver Avor takes); also one table at the size limit. Not a test: run it by hand, `node tools/diff-bench.mjs [runs]`, on a quiet machine.
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const model = createRequire(import.meta.url)('../desktop-ui/views/activity-model.js');
const runs = Number(process.argv[2] ?? 15);

// Deterministic texts: 5,000 words, a full stop after every 17th, paragraphs of 40 to 120 words.
let seed = 12345;
function random(n) {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) % n;
}
const vocabulary = Array.from({ length: 800 }, (_, i) => `word${i}`);
function makeWords(count) {
  return Array.from({ length: count }, () => vocabulary[random(vocabulary.length)]);
}
function toText(words, breaks) {
  let text = '';
  words.forEach((word, i) => {
    text += (i === 0 ? '' : breaks.has(i) ? '\n\n' : ' ') + word + (i % 17 === 16 ? '.' : '');
  });
  return text;
}

const words = makeWords(5000);
const breaks = new Set();
for (let at = 40 + random(80); at < words.length; at += 40 + random(80)) breaks.add(at);
const before = toText(words, breaks);
const changed = words.map((w) => (random(100) < 5 ? `changed${random(1000)}` : w));
const fivePercent = toText(changed, breaks);
const everything = toText(words.map((w, i) => `other${i}`), breaks);
const onePara = toText(words, new Set());
const onePara5 = toText(changed, new Set());

function time(name, run) {
  const first = run();
  if (first && first.rows) name += ` (+${first.addedWords}/\u2212${first.removedWords} words)`;
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    run();
    samples.push(performance.now() - start);
  }
  samples.sort((a, b) => a - b);
  const median = samples[Math.floor(samples.length / 2)];
  console.log(`${name.padEnd(58)} median ${median.toFixed(1).padStart(7)} ms   max ${samples.at(-1).toFixed(1).padStart(7)} ms`);
}

// Sentences of 6 to 14 words until `length` characters; the rewrite changes each sentence's first
// word and joins the 3rd and 4th sentences into one.
function sentences(length) {
  const out = [];
  let size = -1;
  for (;;) {
    const sentence = makeWords(6 + random(9));
    const more = sentence.join(' ').length + 2;
    if (size + more > length) return out;
    size += more;
    out.push(sentence);
  }
}
const prose = sentences(10000);
const proseText = prose.map((s) => s.join(' ') + '.').join(' ');
const rewritten = prose.map((s) => ['New' + s[0], ...s.slice(1)]);
const rewrittenText = rewritten.map((s, i) => s.join(' ') + (i === 2 ? ',' : '.')).join(' ');

const side = Math.floor(Math.sqrt(model.TABLE_LIMIT)) - 1;
const tableB = Array.from({ length: side }, (_, i) => `b${i % 97}`);
const tableA = Array.from({ length: side }, (_, i) => `a${i % 89}`);

const changedCount = changed.filter((w, i) => w !== words[i]).length;
console.log(`the 10,000-character selection: ${proseText.length} characters in ${prose.length} sentences`);
console.log(`${runs} runs each; texts of ${words.length} words in ${breaks.size + 1} paragraphs; ` +
  `${changedCount} words changed in the 5 % texts`);
time('analysis, 5,000 words, 5 % of the words changed', () => model.analyzeCommand(before, fivePercent));
time('analysis, 5,000 words, every word changed', () => model.analyzeCommand(before, everything));
time('analysis, one 5,000-word paragraph, 5 % changed', () => model.analyzeCommand(onePara, onePara5));
time('analysis, 10,000 characters, first words changed, two joined', () => model.analyzeCommand(proseText, rewrittenText));
time(`one table at the limit (${side} x ${side} tokens)`, () => model.sequenceDiff(tableB, tableA));
