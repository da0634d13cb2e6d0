// The activity view's plain rules, without a browser: the diff and its rows, chips and rail, the
// word count, the list's texts, the history merge and the report's failure texts.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const model = createRequire(import.meta.url)('../../desktop-ui/views/activity-model.js');

const joined = (ops, skip) => ops.filter((op) => op.type !== skip).map((op) => op.items.join('')).join('');
const marks = (row, side) => model.cellPieces(row, side).filter((p) => p.mark).map((p) => p.text);

describe('the Vaver Avor diff', () => {
  test('rows, marks and chips of small changes', () => {
    const cases = [
      {
        name: 'one word replaced',
        before: 'a b', after: 'a c',
        rows: ['replace'], beforeMarks: [['b']], afterMarks: [['c']], chips: ['+1 words', '\u22121 words'],
      },
      {
        name: 'a line break in place of a space',
        before: 'one two three', after: 'one two\nthree',
        rows: ['replace'], beforeMarks: [['·']], afterMarks: [['↵']], chips: ['Formatting only'],
      },
      {
        name: 'CR LF against LF is no change at all',
        before: 'one\r\ntwo', after: 'one\ntwo',
        rows: ['equal'], beforeMarks: [[]], afterMarks: [[]], chips: ['No wording changes'],
      },
      {
        name: 'a tab and spaces shown as marks',
        before: 'x\ty', after: 'x  y',
        rows: ['replace'], beforeMarks: [['⇥']], afterMarks: [['··']], chips: ['Formatting only'],
      },
      {
        name: 'a paragraph inserted between two kept ones',
        before: 'First part.\n\nLast part.', after: 'First part.\n\nNew middle here.\n\nLast part.',
        rows: ['equal', 'add', 'equal'], beforeMarks: [[], [], []], afterMarks: [[], ['New middle here.'], []],
        chips: ['+3 words'],
      },
      {
        name: 'a paragraph removed and one rewritten',
        before: 'Keep.\n\nGone now.\n\nOld tail.', after: 'Keep.\n\nNew tail.',
        rows: ['equal', 'replace', 'remove'], beforeMarks: [[], ['Gone', 'now.'], ['Old tail.']],
        afterMarks: [[], ['New', 'tail.'], []], chips: ['+1 words', '\u22123 words'],
      },
      {
        name: 'whitespace only on one side',
        before: '   ', after: '',
        rows: ['replace'], beforeMarks: [['···']], afterMarks: [[]], chips: ['Formatting only'],
      },
      {
        name: 'two empty texts',
        before: '', after: '', rows: [], beforeMarks: [], afterMarks: [], chips: ['No wording changes'],
      },
    ];
    for (const c of cases) {
      const analysis = model.analyzeCommand(c.before, c.after);
      assert.deepEqual(analysis.rows.map((r) => r.type), c.rows, c.name);
      assert.deepEqual(analysis.rows.map((r) => marks(r, 'before')), c.beforeMarks, c.name);
      assert.deepEqual(analysis.rows.map((r) => marks(r, 'after')), c.afterMarks, c.name);
      assert.deepEqual(model.summaryChips(analysis).map((chip) => chip.text), c.chips, c.name);
    }
  });

  test('the word count', () => {
    const cases = [
      ["don't", 1], ['well-known', 1], ['3.5', 2], ['it’s', 1], ['rock-n-roll ok', 2], ["'quoted'", 1],
      ['a -- b', 2], ['', 0], ['  \n ', 0], ['naïve', 2], ["o'-x", 2],
    ];
    for (const [text, words] of cases) assert.equal(model.countWords(text), words, text);
  });

  test('the bounded diff finds a longest common subsequence and gives both texts back', () => {
    // The walk of the plain table, for comparison on short random lists.
    const plainEqualCount = (b, a) => {
      const L = Array.from({ length: b.length + 1 }, () => new Array(a.length + 1).fill(0));
      for (let i = 1; i <= b.length; i++) {
        for (let j = 1; j <= a.length; j++) {
          L[i][j] = b[i - 1] === a[j - 1] ? L[i - 1][j - 1] + 1 : Math.max(L[i - 1][j], L[i][j - 1]);
        }
      }
      return L[b.length][a.length];
    };
    let seed = 7;
    const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
    for (let round = 0; round < 3000; round++) {
      const b = Array.from({ length: random(9) }, () => 'ab c'[random(4)]);
      const a = Array.from({ length: random(9) }, () => 'ab c'[random(4)]);
      const ops = model.sequenceDiff(b, a);
      const equal = ops.filter((op) => op.type === 'equal').reduce((n, op) => n + op.items.length, 0);
      assert.equal(equal, plainEqualCount(b, a), `${b.join('')} / ${a.join('')}`);
      assert.equal(joined(ops, 'add'), b.join(''));
      assert.equal(joined(ops, 'remove'), a.join(''));
    }
  });

  test('texts beyond the budget of one analysis still diff to both texts, word for word where they changed', () => {
    // A budget far below one table of either text: paragraphs, then lines and sentences, go first.
    const small = () => ({ cells: 2000000, made: new Map() });
    const words = (ops, type) => ops.filter((op) => op.type === type)
      .reduce((n, op) => n + model.countWords(op.items.join('')), 0);
    // 25 paragraphs of 120 words, or one paragraph of 3,000 words; a full stop after every tenth.
    const paragraph = (p, changed) => Array.from({ length: 120 }, (_, w) =>
      (changed(w) ? `new${p}x${w}` : `w${p}x${w}`) + (w % 10 === 9 ? '.' : '')).join(' ');
    const text = (changed, separator) => Array.from({ length: 25 }, (_, p) => paragraph(p, changed)).join(separator);
    for (const [name, changed, separator, changedWords, rows] of [
      ['every twentieth word', (w) => w % 20 === 0, '\n\n', 25 * 6, 25],
      ['every word', () => true, '\n\n', 25 * 120, 25],
      ['every twentieth word of one paragraph', (w) => w % 20 === 0, ' ', 25 * 6, 1],
    ]) {
      const before = text(() => false, separator);
      const after = text(changed, separator);
      const full = model.wordDiff(before, after, small());
      assert.equal(joined(full, 'add'), before, name);
      assert.equal(joined(full, 'remove'), after, name);
      assert.deepEqual([words(full, 'add'), words(full, 'remove')], [changedWords, changedWords], name);
      const diffRows = model.buildDiffRows(before, after, full, small());
      assert.equal(diffRows.length, rows, name);
      assert.ok(diffRows.every((row) => row.type === 'replace'), name);
    }
  });
});

describe('the Vaver Avor diff follows the walk of the plain table', () => {
  // The plain table of longest-common-subsequence lengths and its walk back from the end: equal
  // items step back on both sides, else "remove" when L(i-1, j) >= L(i, j-1), else "add".
  const plainWalk = (b, a) => {
    const width = a.length + 1;
    const L = new Uint32Array((b.length + 1) * width);
    for (let i = 1; i <= b.length; i++) {
      for (let j = 1; j <= a.length; j++) {
        L[i * width + j] = b[i - 1] === a[j - 1] ? L[(i - 1) * width + j - 1] + 1
          : Math.max(L[(i - 1) * width + j], L[i * width + j - 1]);
      }
    }
    const steps = [];
    let i = b.length;
    let j = a.length;
    while (i > 0 && j > 0) {
      if (b[i - 1] === a[j - 1]) { steps.push(['equal', b[i - 1]]); i--; j--; }
      else if (L[(i - 1) * width + j] >= L[i * width + j - 1]) steps.push(['remove', b[--i]]);
      else steps.push(['add', a[--j]]);
    }
    while (i > 0) steps.push(['remove', b[--i]]);
    while (j > 0) steps.push(['add', a[--j]]);
    return steps.reverse();
  };
  const stepsOf = (ops) => ops.flatMap((op) => op.items.map((item) => [op.type, item]));
  const plainCounts = (before, after) => {
    const steps = plainWalk(model.tokenize(before), model.tokenize(after));
    const words = (type) => steps.filter(([t]) => t === type).reduce((n, [, item]) => n + model.countWords(item), 0);
    return [words('add'), words('remove')];
  };

  test('step for step on 20,000 random lists, and a repeated word marked where the walk marks it', () => {
    let seed = 11;
    const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
    for (let round = 0; round < 20000; round++) {
      const b = Array.from({ length: random(12) }, () => 'abc'[random(3)]);
      const a = Array.from({ length: random(12) }, () => 'abc'[random(3)]);
      assert.deepEqual(stepsOf(model.sequenceDiff(b, a)), plainWalk(b, a), `${b.join('')} / ${a.join('')}`);
    }
    // The walk from the end keeps the second "team," and marks the first.
    const analysis = model.analyzeCommand('Dear team, the meeting is moved.', 'Dear team, team, the meeting is moved.');
    assert.deepEqual(model.cellPieces(analysis.rows[0], 'after').map((p) => [p.mark ?? null, p.text]),
      [[null, 'Dear'], ['add', ' team,'], [null, ' team, the meeting is moved.']]);
    assert.deepEqual(model.summaryChips(analysis).map((c) => c.text), ['+1 words']);
  });

  test('long texts: the chips count what the plain diff counts', () => {
    // Sentences of 6 to 14 words from a small vocabulary, in paragraphs of five sentences.
    let seed = 5;
    const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
    const vocabulary = Array.from({ length: 300 }, (_, i) => `word${i}`);
    const sentencesOf = (length) => {
      const out = [];
      for (let size = 0; size < length;) {
        const sentence = Array.from({ length: 6 + random(9) }, () => vocabulary[random(vocabulary.length)]);
        size += sentence.join(' ').length + 2;
        out.push(sentence);
      }
      return out;
    };
    const text = (sentences) => {
      const paragraphs = [];
      for (let i = 0; i < sentences.length; i += 5) {
        paragraphs.push(sentences.slice(i, i + 5).map((s) => s.join(' ') + '.').join(' '));
      }
      return paragraphs.join('\n\n');
    };
    const firstWords = (sentences) => sentences.map((s) => ['New' + s[0], ...s.slice(1)]);
    const joinTwo = (sentences, at) => [...sentences.slice(0, at),
      [...sentences[at], 'and', ...sentences[at + 1]], ...sentences.slice(at + 2)];
    const splitOne = (sentences, at) => [...sentences.slice(0, at), sentences[at].slice(0, 3),
      sentences[at].slice(3), ...sentences.slice(at + 1)];
    const moveParagraph = (t) => {
      const paragraphs = t.split('\n\n');
      return [...paragraphs.slice(1, 4), paragraphs[0], ...paragraphs.slice(4)].join('\n\n');
    };
    for (const length of [3000, 10000]) {
      const sentences = sentencesOf(length);
      const before = text(sentences);
      const cases = [
        ['every first word changed, two sentences joined', text(joinTwo(firstWords(sentences), 2))],
        ['one sentence split, one joined', text(splitOne(joinTwo(sentences, 7), 1))],
        ['the first paragraph moved down', moveParagraph(before)],
        ['a paragraph moved and every first word changed', moveParagraph(text(firstWords(sentences)))],
      ];
      for (const [name, after] of cases) {
        const analysis = model.analyzeCommand(before, after);
        const label = `${before.length} characters: ${name}`;
        assert.deepEqual([analysis.addedWords, analysis.removedWords], plainCounts(before, after), label);
        assert.equal(joined(analysis.fullDiff, 'add'), before, label);
        assert.equal(joined(analysis.fullDiff, 'remove'), after, label);
      }
    }
  });
});

describe('the overview rail', () => {
  const rows = [
    { type: 'replace', top: 0, height: 100 },
    { type: 'equal', top: 100, height: 50 },
    { type: 'add', top: 10, height: 4 },
    { type: 'remove', top: 1900, height: 600 },
    { type: 'add', top: 1950, height: 8 },
  ];
  const view = (railHeight) => ({ visibleHeight: 400, contentHeight: 2000, headHeight: 40, railHeight });

  test('markers and thumb for rail heights 100, 220 and 2,000', () => {
    const cases = [
      // A rail shorter than 220 px still has a 220 px track.
      [100, [['change', 0, 11, 0], ['add', 14, 10, 0], ['remove', 202, 18, 1600], ['add', 210, 10, 1600]], [44, 88]],
      [220, [['change', 0, 11, 0], ['add', 14, 10, 0], ['remove', 202, 18, 1600], ['add', 210, 10, 1600]], [44, 88]],
      [2000, [['change', 0, 18, 0], ['add', 21, 10, 0], ['remove', 1982, 18, 1600], ['add', 1990, 10, 1600]], [400, 800]],
    ];
    for (const [railHeight, markers, thumb] of cases) {
      const got = model.railMarkers(rows, view(railHeight)).map((m) => [m.type, m.top, m.height, m.target]);
      assert.deepEqual(got, markers, `rail ${railHeight}`);
      const t = model.railThumb(view(railHeight), 800);
      assert.deepEqual([t.height, t.top, t.hidden], [...thumb, false], `rail ${railHeight}`);
    }
  });

  test('a paragraph inserted between two kept ones is one "add" marker', () => {
    const { rows } = model.analyzeCommand('First part.\n\nLast part.', 'First part.\n\nNew middle here.\n\nLast part.');
    const laidOut = rows.map((row, i) => ({ type: row.type, top: i * 40, height: 40 }));
    const markers = model.railMarkers(laidOut, { visibleHeight: 100, contentHeight: 120, headHeight: 30, railHeight: 300 });
    assert.deepEqual(markers.map((m) => m.type), ['add']);
  });

  test('the thumb keeps 28 px, and hides with the rail when there is at most 1 px to scroll', () => {
    assert.deepEqual(model.railThumb({ visibleHeight: 100, contentHeight: 10000, railHeight: 300 }, 0),
      { height: 28, top: 0, hidden: false });
    assert.deepEqual(model.railThumb({ visibleHeight: 500, contentHeight: 300, railHeight: 300 }, 0),
      { height: 300, top: 0, hidden: true });
    assert.equal(model.railThumb({ visibleHeight: 500, contentHeight: 501, railHeight: 300 }, 0).hidden, true);
    assert.deepEqual(model.railMarkers([{ type: 'add', top: 50, height: 20 }],
      { visibleHeight: 500, contentHeight: 300, headHeight: 30, railHeight: 300 }).map((m) => [m.top, m.target]), [[0, 0]]);
  });
});

describe('the list and the history', () => {
  test('the relative time', () => {
    const now = new Date(2030, 5, 15, 12, 0, 0).getTime();
    const cases = [
      [now - 59999, 'Just now'], [now - 60000, '1m ago'], [now - 3599999, '59m ago'], [now - 3600000, '1h ago'],
      [now - 86399999, '23h ago'], [new Date(2030, 5, 13, 9).getTime(), 'Jun 13'],
      [new Date(2029, 11, 31, 9).getTime(), 'Dec 31, 2029'],
    ];
    for (const [time, text] of cases) assert.equal(model.formatHistoryTime(time, now, 'en-US'), text);
  });

  test('the one-line preview and the cut', () => {
    const cases = [
      ['a\r\nb', 'a ¶ b'], ['\n\n  one  \n\n\n two\n', 'one ¶¶ two'], ['x   y\t', 'x y'], ['one \t\n two', 'one ¶ two'],
    ];
    for (const [text, preview] of cases) assert.equal(model.previewText(text), preview, JSON.stringify(text));
    assert.equal(model.cutText('abcdef', 5), 'abcde…');
    assert.equal(model.cutText('abcde', 5), 'abcde');
  });

  test('a loaded history takes over the local "reported" flags of its twins', () => {
    const local = [
      { timestamp: 5, type: 'dictation', text: 'same twenty chars here, then more', reported: true },
      { timestamp: 4, type: 'command', text: 'x', reported: true },
      { type: 'dictation', text: 'no time', reported: true },
      { timestamp: 2, type: 'dictation', text: 'b', reported: true },
    ];
    const loaded = [
      { timestamp: 5, type: 'dictation', text: 'same twenty chars here, but edited' },
      { timestamp: 4, type: 'dictation', text: 'x' },
      { type: 'dictation', text: 'no time' },
      { timestamp: 2, type: 'dictation', text: 'b', reported: true },
      { timestamp: 1, type: 'dictation', text: 'c' },
    ];
    const merged = model.mergeLoadedHistory(local, loaded);
    assert.deepEqual(merged.list.map((e) => e.reported === true), [true, false, false, true, false]);
    assert.equal(merged.tookOver, 1);
    assert.equal(loaded[0].reported, undefined);
  });

  test('what a failed report shows', () => {
    const cases = [
      ['409:Already on file', 'Already reported', true],
      ['429:Slow down', 'Too many reports, try again later', false],
      ['500:Boom', 'Boom', false],
      ['500:', 'Failed to report', false],
      ['Connection failed: refused', 'Connection failed: refused', false],
    ];
    for (const [error, toast, reported] of cases) assert.deepEqual(model.reportFailure(error), { toast, reported }, error);
  });

  test('detail, reports and the dictation entry', () => {
    const dictation = { type: 'dictation', status: 'success', text: 'plain', timeline: [] };
    const cases = [
      ['plain text', dictation, false, true],
      ['a line break', { ...dictation, text: 'a\nb' }, true, true],
      ['a score in the timeline', { ...dictation, timeline: [{ type: 'complexity-score', data: { score: 3 } }] }, true, true],
      ['a vocabulary correction', { ...dictation, vocabCorrections: [{}] }, true, true],
      ['no text', { ...dictation, status: 'no_text', text: '', formatInfo: { score: 9 } }, false, false],
      ['a failed Vaver Avor', { type: 'command', status: 'error' }, false, true],
      ['an unheard Vaver Avor', { type: 'command', status: 'no_text' }, false, false],
    ];
    for (const [name, entry, detail, reportable] of cases) {
      assert.deepEqual([model.hasDetail(entry), model.canReport(entry)], [detail, reportable], name);
    }
    assert.equal(model.dictationEntry({ aborted: true, text: 'x', wordCount: 1 }, [], null, 1), null);
    const blank = model.dictationEntry({ text: ' \t ', wordCount: 2, duration: 3.7, sessionId: 's' }, [], null, 1);
    assert.deepEqual([blank.status, blank.text, blank.wordCount, blank.duration, blank.sessionId], ['no_text', '', 0, 3, 's']);
    const kept = model.dictationEntry({ text: '\tHi there \n', wordCount: 2, formatRoute: 'llm', micName: 'USB' }, [],
      { name: 'Default', type: 'builtin', sampleRate: 48000 }, 1);
    assert.deepEqual([kept.text, kept.formatInfo, kept.micInfo], ['Hi there \n', { score: 0, route: 'llm', reasons: [] },
      { name: 'USB', type: 'builtin', sampleRate: 48000 }]);

    // The keys of the paste: kept with the entry when the program names them; entries saved
    // before they were known, and Vaver Avors, name none.
    const keys = [
      ['named', model.dictationEntry({ text: 'ls', wordCount: 1, pasteKeys: 'Shift+Insert' }, [], null, 1), 'Shift+Insert',
        'Pasted with Shift+Insert'],
      ['not pasted', model.dictationEntry({ text: 'ls', wordCount: 1, pasteKeys: null }, [], null, 1), null, null],
      ['not sent', kept, null, null],
      ['an older entry', { type: 'dictation', status: 'success', text: 'old', wordCount: 1 }, undefined, null],
      ['a Vaver Avor', { type: 'command', status: 'success', text: 'x', pasteKeys: 'Ctrl+V' }, 'Ctrl+V', null],
    ];
    for (const [name, entry, stored, shown] of keys) {
      assert.deepEqual([entry.pasteKeys, model.pastedWith(entry)], [stored, shown], name);
    }
  });

  test('the report of a failed Vaver Avor', () => {
    const entry = { type: 'command', status: 'error', text: 'shorten it', errorMessage: 'Connection issue — try again',
      before: 'Selected', after: null, sessionId: 'c9', timestamp: Date.UTC(2030, 0, 2), wordCount: 0, duration: 4,
      diagnostics: { rawError: 'Command request failed: 503' }, timeline: null, micInfo: null, vocabCorrections: null };
    const report = model.buildReport(entry, { now: 0, platform: 'Linux x86_64', appVersion: '1.0.31', currentView: 'activity',
      recentLog: model.reportLog(`  ${'x'.repeat(10005)}\n`), note: '  ', issueTarget: 'both' });
    const { diagnostics, ...rest } = report;
    assert.deepEqual(rest, {
      reportType: 'command', transcriptText: 'shorten it', userNote: null, issueTarget: 'both',
      commandBeforeText: 'Selected', commandAfterText: null, sessionId: 'c9', wordCount: null, duration: 4,
      platform: 'Linux x86_64', appVersion: '1.0.31', timeline: null, micName: null, micType: null, sampleRate: null,
      vocabCorrections: null,
    });
    assert.deepEqual({ ...diagnostics, recentLog: diagnostics.recentLog.length }, {
      source: 'desktop_magic_edit', snapshotAt: '2030-01-02T00:00:00.000Z', platform: 'Linux x86_64', appVersion: '1.0.31',
      currentView: 'activity', sessionId: 'c9', status: 'error', instruction: 'shorten it',
      userFacingError: 'Connection issue — try again', rawError: 'Command request failed: 503', selectedChars: 8,
      resultChars: null, recentLog: 10000,
    });
    assert.equal(model.reportLog('  \n '), null);
  });
});
