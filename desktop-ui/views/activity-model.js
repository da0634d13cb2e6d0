// The activity view's plain rules, without the page: the text diff of the Vaver Avor detail and its
// overview rail, the history entries and their merge with the saved file, the list's texts, the
// problem report and the review prompt's conditions. The page loads it as a script
// (window.QuilloActivityModel); node's test runner and the benchmark require it.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.QuilloActivityModel = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // ---- tokens, words, paragraphs -------------------------------------------------------------

  // Maximal runs of whitespace and of non-whitespace, in order: joined they give the text back.
  function tokenize(text) {
    return String(text).match(/\s+|\S+/g) || [];
  }

  var WORD = /[A-Za-z0-9]+(?:['’-][A-Za-z0-9]+)*/g;

  function countWords(text) {
    var found = String(text).match(WORD);
    return found ? found.length : 0;
  }

  // The pieces between runs of two or more line feeds that hold something besides whitespace.
  function splitParagraphs(text) {
    return String(text).split(/\n{2,}/).filter(function (piece) { return /\S/.test(piece); });
  }

  // CR LF and lone CR become LF.
  function normalizeLineBreaks(text) {
    return String(text == null ? '' : text).replace(/\r\n?/g, '\n');
  }

  // ---- sequence diff ---------------------------------------------------------------------------

  // The longest-common-subsequence table is kept as bits: row i holds, for every j, whether
  // L(i, j) exceeds L(i, j-1) (a zero bit), so a table of n x m cells takes n x m / 8 bytes and a
  // row is computed a machine word at a time. Above this many cells one table is not built: the
  // longest selection a Vaver Avor takes (10,000 characters) against a rewrite of its length is
  // about a tenth of it and takes a few tens of milliseconds (tools/diff-bench.mjs).
  var TABLE_LIMIT = 150000000;
  // The cells one analysis may spend in all; what is left over is diffed piece by piece.
  var ANALYSIS_BUDGET = 400000000;

  // The cells left to spend, and the word diffs already made (the rows diff again the paragraphs
  // that the whole diff has diffed).
  function newBudget(cells) {
    return { cells: typeof cells === 'number' ? cells : ANALYSIS_BUDGET, made: new Map() };
  }

  function pushOp(ops, type, items) {
    if (items.length === 0) return;
    var last = ops[ops.length - 1];
    if (last && last.type === type) {
      for (var i = 0; i < items.length; i++) last.items.push(items[i]);
    } else {
      ops.push({ type: type, items: items.slice() });
    }
  }

  // Items as small numbers, equal items getting the same one, so that the table compares numbers;
  // also how many distinct items there are.
  function itemIds(b, a) {
    var ids = new Map();
    function idsOf(items) {
      var out = new Int32Array(items.length);
      for (var i = 0; i < items.length; i++) {
        var id = ids.get(items[i]);
        if (id === undefined) { id = ids.size; ids.set(items[i], id); }
        out[i] = id;
      }
      return out;
    }
    var bid = idsOf(b);
    return [bid, idsOf(a), ids.size];
  }

  function popcount(x) {
    x -= (x >>> 1) & 0x55555555;
    x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
    x = (x + (x >>> 4)) & 0x0f0f0f0f;
    return Math.imul(x, 0x01010101) >>> 24;
  }

  // The rows of the table of b against a, as bit rows of `words` 32-bit words each; row 0 is all
  // ones (L(0, j) = 0). A row follows from the one above and the mask of the places where b[i-1]
  // occurs in a: with U = V & mask, the next row is (V + U) | (V & ~U). Items that occur often
  // (white space) keep their mask; the others set and clear theirs for the row.
  function tableRows(bid, aid, distinct) {
    var n = bid.length;
    var m = aid.length;
    var words = (m + 31) >>> 5;
    var first = new Int32Array(distinct).fill(-1);
    var next = new Int32Array(m);
    var count = new Int32Array(distinct);
    for (var j = m - 1; j >= 0; j--) {
      next[j] = first[aid[j]];
      first[aid[j]] = j;
      count[aid[j]]++;
    }
    var kept = new Map();
    var scratch = new Int32Array(words);
    function maskOf(id) {
      var mask = kept.get(id);
      if (mask) return mask;
      mask = count[id] > (words >>> 3) ? new Int32Array(words) : scratch;
      for (var at = first[id]; at >= 0; at = next[at]) mask[at >>> 5] |= 1 << (at & 31);
      if (mask !== scratch) kept.set(id, mask);
      return mask;
    }
    // 32-bit words as signed integers; the sum's carry out of a word is its top bit's carry.
    var rows = new Int32Array((n + 1) * words);
    rows.fill(-1, 0, words);
    for (var i = 1; i <= n; i++) {
      var above = (i - 1) * words;
      var row = i * words;
      var mask = maskOf(bid[i - 1]);
      var carry = 0;
      for (var w = 0; w < words; w++) {
        var v = rows[above + w];
        var u = v & mask[w];
        var sum = (v + u + carry) | 0;
        carry = ((v & u) | ((v | u) & ~sum)) >>> 31;
        rows[row + w] = sum | (v & ~u);
      }
      if (mask === scratch) {
        for (var at = first[bid[i - 1]]; at >= 0; at = next[at]) scratch[at >>> 5] = 0;
      }
    }
    return { rows: rows, words: words };
  }

  // The longest-common-subsequence walk over b and a: back from (n, m) while both are above 0,
  // equal items give an "equal" step, else L(i-1, j) >= L(i, j-1) gives "remove", else "add";
  // then what is left of either side. Null when the table would be too large for the limit or
  // the budget.
  function lcsSteps(b, a, budget) {
    var n = b.length;
    var m = a.length;
    var cells = n * m;
    if (cells > TABLE_LIMIT || cells > budget.cells) return null;
    budget.cells -= cells;
    var ids = itemIds(b, a);
    var bid = ids[0];
    var aid = ids[1];
    var table = tableRows(bid, aid, ids[2]);
    var rows = table.rows;
    var words = table.words;
    // L(r, j): the zero bits of row r below bit j; and whether L(r, j) exceeds L(r, j-1).
    function length(r, j) {
      var base = r * words;
      var full = j >>> 5;
      var ones = 0;
      for (var w = 0; w < full; w++) ones += popcount(rows[base + w]);
      if (j & 31) ones += popcount(rows[base + full] & ((1 << (j & 31)) - 1));
      return j - ones;
    }
    function rises(r, j) {
      return (rows[r * words + ((j - 1) >>> 5)] >>> ((j - 1) & 31)) & 1 ? 0 : 1;
    }
    var steps = [];
    var i = n;
    var k = m;
    // L(i, k) and L(i-1, k) along the walk.
    var here = i > 0 ? length(i, k) : 0;
    var up = i > 0 ? length(i - 1, k) : 0;
    while (i > 0 && k > 0) {
      if (bid[i - 1] === aid[k - 1]) {
        steps.push(['equal', b[i - 1]]);
        here = up - rises(i - 1, k);
        i--; k--;
        up = i > 0 ? length(i - 1, k) : 0;
      } else if (up >= here - rises(i, k)) {
        steps.push(['remove', b[i - 1]]);
        here = up;
        i--;
        up = i > 0 ? length(i - 1, k) : 0;
      } else {
        steps.push(['add', a[k - 1]]);
        here -= rises(i, k);
        up -= rises(i - 1, k);
        k--;
      }
    }
    // Only one side can have items left.
    while (i > 0) { steps.push(['remove', b[i - 1]]); i--; }
    while (k > 0) { steps.push(['add', a[k - 1]]); k--; }
    steps.reverse();
    return steps;
  }

  // The diff of two item lists as operations {type: "equal" | "add" | "remove", items}. The
  // common end is taken off first: the walk back from the end matches equal items at once, so this
  // is what the full table gives too. A rest too large for one table (or the budget) loses its
  // common start as well (the marks of a repeated item may then land on another copy; the counts
  // stay); when even that does not fit it is returned as null, or with `whole` set as one
  // "remove" and one "add" of everything.
  function diffSequence(before, after, budget, whole) {
    budget = budget || newBudget();
    var endB = before.length;
    var endA = after.length;
    while (endB > 0 && endA > 0 && before[endB - 1] === after[endA - 1]) { endB--; endA--; }
    var ops = [];
    var start = 0;
    var steps = lcsSteps(before.slice(0, endB), after.slice(0, endA), budget);
    if (steps === null) {
      while (start < endB && start < endA && before[start] === after[start]) start++;
      pushOp(ops, 'equal', before.slice(0, start));
      steps = lcsSteps(before.slice(start, endB), after.slice(start, endA), budget);
    }
    if (steps === null) {
      if (!whole) return null;
      pushOp(ops, 'remove', before.slice(start, endB));
      pushOp(ops, 'add', after.slice(start, endA));
    } else {
      for (var s = 0; s < steps.length; s++) pushOp(ops, steps[s][0], [steps[s][1]]);
    }
    pushOp(ops, 'equal', before.slice(endB));
    return ops;
  }

  function sequenceDiff(before, after, budget) {
    return diffSequence(before, after, budget, true);
  }

  // ---- word diff -------------------------------------------------------------------------------

  // A text cut into pieces that each keep the separator after them, so joined they give the text
  // back: paragraphs, then lines, then sentences.
  var SEPARATORS = [/\n{2,}/, /\n/, /[.!?]+\s+/];

  function chunks(text, level) {
    var parts = String(text).split(new RegExp('(' + SEPARATORS[level].source + ')'));
    var out = [];
    for (var i = 0; i < parts.length; i += 2) {
      var chunk = parts[i] + (i + 1 < parts.length ? parts[i + 1] : '');
      if (chunk !== '') out.push(chunk);
    }
    return out;
  }

  // A piece without its separator, and the separator.
  function splitTail(chunk, level) {
    var found = new RegExp('(?:' + SEPARATORS[level].source + ')$').exec(chunk);
    var at = found ? found.index : chunk.length;
    return [chunk.slice(0, at), chunk.slice(at)];
  }

  function appendOps(target, ops) {
    for (var i = 0; i < ops.length; i++) pushOp(target, ops[i].type, ops[i].items);
  }

  function wholeChange(before, after) {
    var ops = [];
    if (before !== '') pushOp(ops, 'remove', [before]);
    if (after !== '') pushOp(ops, 'add', [after]);
    return ops;
  }

  // The token diff of two texts. When the two are too long for one table, their paragraphs (then
  // lines, then sentences) are diffed first and each changed stretch is diffed by tokens on its
  // own; what still does not fit is marked as removed and added whole. The result always joins
  // back to both texts.
  function wordDiff(before, after, budget, level) {
    budget = budget || newBudget();
    level = level || 0;
    var key = before + '\u0000' + after;
    var made = budget.made.get(key);
    if (made) return made;
    var ops = diffSequence(tokenize(before), tokenize(after), budget, false) || chunkedDiff(before, after, budget, level);
    budget.made.set(key, ops);
    return ops;
  }

  function chunkedDiff(before, after, budget, level) {
    if (level >= SEPARATORS.length) return wholeChange(before, after);
    var top = diffSequence(chunks(before, level), chunks(after, level), budget, true);
    var out = [];
    for (var i = 0; i < top.length; i++) {
      var op = top[i];
      var next = top[i + 1];
      if (op.type === 'equal') {
        pushOp(out, 'equal', [op.items.join('')]);
      } else if (next && next.type !== 'equal' && next.type !== op.type) {
        var removed = op.type === 'remove' ? op.items : next.items;
        var added = op.type === 'remove' ? next.items : op.items;
        appendOps(out, refineStretch(removed, added, budget, level));
        i++;
      } else {
        pushOp(out, op.type, [op.items.join('')]);
      }
    }
    return out;
  }

  // A stretch of removed pieces against a stretch of added ones: by tokens as a whole when it
  // fits, else piece by piece (the text, then its separator), each cut finer where it must be.
  function refineStretch(removed, added, budget, level) {
    var whole = diffSequence(tokenize(removed.join('')), tokenize(added.join('')), budget, false);
    if (whole) return whole;
    var ops = [];
    for (var k = 0; k < Math.max(removed.length, added.length); k++) {
      var b = k < removed.length ? removed[k] : '';
      var a = k < added.length ? added[k] : '';
      if (b === '' || a === '') {
        appendOps(ops, wholeChange(b, a));
        continue;
      }
      var pb = splitTail(b, level);
      var pa = splitTail(a, level);
      appendOps(ops, wordDiff(pb[0], pa[0], budget, level + 1));
      appendOps(ops, diffSequence(tokenize(pb[1]), tokenize(pa[1]), budget, true));
    }
    return ops;
  }

  function wordsOf(ops, type) {
    var total = 0;
    for (var i = 0; i < ops.length; i++) {
      if (ops[i].type === type) total += countWords(ops[i].items.join(''));
    }
    return total;
  }

  // ---- rows of the side-by-side view ------------------------------------------------------------

  function markedRow(type, paragraph) {
    return {
      type: type,
      before: type === 'add' ? undefined : paragraph,
      after: type === 'remove' ? undefined : paragraph,
      ops: [{ type: type, items: [paragraph] }]
    };
  }

  function buildDiffRows(beforeText, afterText, fullDiff, budget) {
    budget = budget || newBudget();
    var ops = sequenceDiff(splitParagraphs(beforeText), splitParagraphs(afterText), budget);
    var rows = [];
    for (var i = 0; i < ops.length; i++) {
      var op = ops[i];
      var next = ops[i + 1];
      if (op.type === 'equal') {
        op.items.forEach(function (p) { rows.push({ type: 'equal', before: p, after: p }); });
      } else if (next && next.type !== 'equal' && next.type !== op.type) {
        var removed = op.type === 'remove' ? op.items : next.items;
        var added = op.type === 'remove' ? next.items : op.items;
        for (var k = 0; k < Math.max(removed.length, added.length); k++) {
          if (k >= added.length) rows.push(markedRow('remove', removed[k]));
          else if (k >= removed.length) rows.push(markedRow('add', added[k]));
          else rows.push({ type: 'replace', before: removed[k], after: added[k],
            ops: wordDiff(removed[k], added[k], budget) });
        }
        i++;
      } else {
        op.items.forEach(function (p) { rows.push(markedRow(op.type, p)); });
      }
    }
    if (rows.length === 0 && (beforeText !== '' || afterText !== '')) {
      rows.push({ type: 'replace', before: beforeText, after: afterText,
        ops: fullDiff || wordDiff(beforeText, afterText, budget) });
    }
    return rows;
  }

  // Everything the Vaver Avor detail shows about one entry.
  function analyzeCommand(before, after) {
    var budget = newBudget();
    var b = normalizeLineBreaks(before);
    var a = normalizeLineBreaks(after);
    var full = wordDiff(b, a, budget);
    return {
      before: b,
      after: a,
      fullDiff: full,
      addedWords: wordsOf(full, 'add'),
      removedWords: wordsOf(full, 'remove'),
      formattingOnly: b !== a && b.replace(/\s+/g, '') === a.replace(/\s+/g, ''),
      rows: buildDiffRows(b, a, full, budget)
    };
  }

  // The summary chips: {text, style} with style "neutral", "add" or "remove".
  function summaryChips(analysis) {
    var chips = [];
    if (analysis.formattingOnly) chips.push({ text: 'Formatting only', style: 'neutral' });
    if (analysis.addedWords > 0) chips.push({ text: '+' + analysis.addedWords + ' words', style: 'add' });
    if (analysis.removedWords > 0) chips.push({ text: '\u2212' + analysis.removedWords + ' words', style: 'remove' });
    if (chips.length === 0) chips.push({ text: 'No wording changes', style: 'neutral' });
    return chips;
  }

  var WHITESPACE_MARKS = { ' ': '·', '\n': '↵', '\t': '⇥' };

  // A marked run of whitespace drawn with visible symbols.
  function visibleWhitespace(text) {
    return String(text).replace(/[ \n\t]/g, function (c) { return WHITESPACE_MARKS[c]; });
  }

  function isWhitespaceOnly(text) {
    return /^\s+$/.test(text);
  }

  // The pieces of one cell: {text, mark: null | "add" | "remove", whitespace}. The before side
  // skips additions, the after side removals.
  function cellPieces(row, side) {
    var text = side === 'before' ? row.before : row.after;
    if (row.type === 'equal') return text ? [{ text: text, mark: null, whitespace: false }] : [];
    var skip = side === 'before' ? 'add' : 'remove';
    var pieces = [];
    (row.ops || []).forEach(function (op) {
      if (op.type === skip) return;
      var joined = op.items.join('');
      if (op.type === 'equal') {
        pieces.push({ text: joined, mark: null, whitespace: false });
      } else {
        var ws = isWhitespaceOnly(joined);
        pieces.push({ text: ws ? visibleWhitespace(joined) : joined, mark: op.type, whitespace: ws });
      }
    });
    return pieces;
  }

  // ---- overview rail ---------------------------------------------------------------------------

  var RAIL_MIN_TRACK = 220;
  var MARKER_MIN = 10;
  var MARKER_MAX = 18;
  var MARKER_GAP = 3;
  var THUMB_MIN = 28;

  function railTrack(railHeight) {
    return Math.max(railHeight || 0, RAIL_MIN_TRACK);
  }

  function railMetrics(view) {
    var H = Math.max(view.visibleHeight, 1);
    var S = Math.max(view.contentHeight, H);
    return { H: H, S: S, R: Math.max(S - H, 0), T: railTrack(view.railHeight), h: view.headHeight || 0 };
  }

  // Markers for the rows that are not "equal": rows {type, top (of the anchor), height (of the
  // row)}; view {visibleHeight, contentHeight, headHeight, railHeight}. Each marker carries the
  // scroll position that brings its row into view.
  function railMarkers(rows, view) {
    var g = railMetrics(view);
    var markers = [];
    var previousBottom = null;
    rows.forEach(function (row) {
      if (row.type === 'equal') return;
      var rowHeight = Math.max(row.height, 8);
      var target = Math.min(Math.max(row.top - (g.h + 0.18 * g.H), 0), g.R);
      var position = g.R === 0 ? 0 : target / g.R;
      var height = Math.min(Math.max(g.T * (rowHeight / g.S), MARKER_MIN), MARKER_MAX);
      var top = position * Math.max(g.T - height, 0);
      if (previousBottom !== null && top < previousBottom + MARKER_GAP) top = previousBottom + MARKER_GAP;
      if (top + height > g.T) top = Math.max(g.T - height, 0);
      markers.push({ type: row.type === 'replace' ? 'change' : row.type, top: top, height: height, target: target });
      previousBottom = top + height;
    });
    return markers;
  }

  // The thumb for a scroll position; hidden (with the rail) when there is at most 1 px to scroll.
  function railThumb(view, scrollTop) {
    var g = railMetrics(view);
    var hidden = g.R <= 1;
    if (g.R > 0) {
      var height = Math.max(THUMB_MIN, Math.min(g.T * g.H / g.S, g.T));
      return { height: height, top: (scrollTop / g.R) * Math.max(g.T - height, 0), hidden: hidden };
    }
    return { height: g.T, top: 0, hidden: hidden };
  }

  // The scroll position for a thumb dragged to `thumbTop` (limited to the track).
  function railScrollFor(view, thumbTop, thumbHeight) {
    var g = railMetrics(view);
    var room = Math.max(g.T - thumbHeight, 0);
    var top = Math.min(Math.max(thumbTop, 0), room);
    return { thumbTop: top, scrollTop: (top / Math.max(g.T - thumbHeight, 1)) * g.R };
  }

  // ---- the list's texts ------------------------------------------------------------------------

  function isPresentText(value) {
    return typeof value === 'string';
  }

  function isChange(entry) {
    return entry.type === 'command' && entry.status === 'success' &&
      isPresentText(entry.before) && isPresentText(entry.after);
  }

  // The one-line form of a text in the list; ¶ marks where paragraphs and lines broke.
  function previewText(text) {
    return String(text == null ? '' : text)
      .replace(/\r\n/g, '\n')
      .replace(/[ \t]*\n[ \t]*/g, '\n')
      .replace(/^\n+|\n+$/g, '')
      .replace(/\n{2,}/g, ' ¶¶ ')
      .replace(/\n/g, ' ¶ ')
      .replace(/ {2,}/g, ' ')
      .trim();
  }

  function cutText(text, length) {
    var chars = Array.from(String(text));
    return chars.length > length ? chars.slice(0, length).join('') + '…' : String(text);
  }

  function formatDuration(seconds) {
    var whole = Math.floor(seconds);
    if (whole >= 60) return Math.floor(whole / 60) + 'm ' + (whole % 60) + 's';
    return whole + 's';
  }

  var MINUTE = 60000;
  var HOUR = 3600000;
  var DAY = 86400000;

  function formatHistoryTime(timestamp, now, locale) {
    var age = now - timestamp;
    if (age < MINUTE) return 'Just now';
    if (age < HOUR) return Math.floor(age / MINUTE) + 'm ago';
    if (age < DAY) return Math.floor(age / HOUR) + 'h ago';
    var date = new Date(timestamp);
    var options = { month: 'short', day: 'numeric' };
    if (date.getFullYear() !== new Date(now).getFullYear()) options.year = 'numeric';
    return date.toLocaleDateString(locale, options);
  }

  // The format score of a dictation: its formatInfo, else the first score and route heard in its
  // timeline.
  function formatInfoOf(entry) {
    if (entry.formatInfo) return entry.formatInfo;
    var timeline = Array.isArray(entry.timeline) ? entry.timeline : [];
    var score = null;
    var route = null;
    timeline.forEach(function (event) {
      var data = event && event.data ? event.data : {};
      if (score === null && event.type === 'complexity-score') score = data.score;
      if (route === null && event.type === 'format-result') route = data.source;
    });
    return { score: typeof score === 'number' ? score : 0, route: route || 'deterministic', reasons: [] };
  }

  function hasText(entry) {
    return typeof entry.text === 'string' && entry.text !== '';
  }

  function hasDetail(entry) {
    if (entry.type !== 'dictation' || entry.status !== 'success' || !hasText(entry)) return false;
    return entry.text.indexOf('\n') >= 0 || formatInfoOf(entry).score > 0 ||
      (Array.isArray(entry.vocabCorrections) && entry.vocabCorrections.length > 0);
  }

  function canReport(entry) {
    if (entry.type === 'command') return entry.status === 'success' || entry.status === 'error';
    return entry.type === 'dictation' && entry.status === 'success' && hasText(entry);
  }

  // The keys that pasted a dictation ("Ctrl+V", "Ctrl+Shift+V", "Shift+Insert"), as the words
  // that say so; null for an entry that does not know them (older entries, Vaver Avors, a text
  // that was not pasted).
  function pastedWith(entry) {
    var keys = entry && entry.type === 'dictation' ? entry.pasteKeys : null;
    return typeof keys === 'string' && keys !== '' ? 'Pasted with ' + keys : null;
  }

  // The meta line under an entry.
  function metaLine(entry, now, locale) {
    var parts = [formatHistoryTime(entry.timestamp, now, locale)];
    if (entry.status === 'success' && !isChange(entry) && entry.wordCount > 0) parts.push(entry.wordCount + ' words');
    if (entry.duration > 0) parts.push(formatDuration(entry.duration));
    return parts.join('  ·  ');
  }

  // ---- entries ---------------------------------------------------------------------------------

  function entry(fields) {
    var base = {
      type: 'dictation', text: '', wordCount: 0, duration: 0, timestamp: 0, status: 'success',
      errorMessage: null, before: null, after: null, sessionId: null, diagnostics: null, timeline: null,
      micInfo: null, vocabCorrections: null, formatInfo: null
    };
    Object.keys(fields).forEach(function (key) { base[key] = fields[key]; });
    return base;
  }

  function present(value) {
    return value !== undefined && value !== null;
  }

  function pick(payload, keys) {
    var data = {};
    keys.forEach(function (key) { data[key[0]] = payload[key[1]]; });
    return data;
  }

  function same(names) {
    return names.map(function (n) { return [n, n]; });
  }

  // The telemetry events a finished dictation's figures add: [type, data] each.
  function completionTelemetry(payload) {
    var events = [];
    if (present(payload.stopToFeMs) || present(payload.totalMs)) {
      events.push(['session-latency', pick(payload, same(['stopToFeMs', 'feToFinalMs', 'pipelineMs',
        'injectDurationMs', 'totalMs', 'injectSucceeded', 'injectError']))]);
    }
    if (present(payload.tokenFetchMs) || present(payload.wsConnectMs)) {
      events.push(['network-timing', pick(payload, same(['tokenFetchMs', 'wsConnectMs']))]);
    }
    if (present(payload.audioAvgLevel)) {
      events.push(['audio-stats', pick(payload, [['avgLevel', 'audioAvgLevel'], ['peakLevel', 'audioPeakLevel']])]);
    }
    if (present(payload.sttAvgConfidence)) {
      events.push(['stt-quality', pick(payload, [['avgConfidence', 'sttAvgConfidence'],
        ['minConfidence', 'sttMinConfidence'], ['turnCount', 'sttTurnCount'], ['detectedLanguage', 'detectedLanguage']])]);
    }
    if (present(payload.cursorAtFieldStart)) {
      events.push(['context-summary', pick(payload, same(['cursorAtFieldStart', 'cursorHasSelection',
        'cursorFieldEmpty', 'contextTermCount']))]);
    }
    return events;
  }

  function trimSpacesAndTabs(text) {
    return String(text).replace(/^[ \t]+|[ \t]+$/g, '');
  }

  // The entry of a finished dictation, or null for one handed to Vaver Avor.
  function dictationEntry(payload, timeline, sessionMic, now) {
    if (payload.aborted === true) return null;
    var mic = sessionMic || {};
    var micInfo = {
      name: present(payload.micName) ? payload.micName : (present(mic.name) ? mic.name : null),
      type: present(payload.micType) ? payload.micType : (present(mic.type) ? mic.type : null),
      sampleRate: present(payload.sampleRate) ? payload.sampleRate : (present(mic.sampleRate) ? mic.sampleRate : null)
    };
    var formatInfo = present(payload.complexityScore) || present(payload.formatRoute) ? {
      score: present(payload.complexityScore) ? payload.complexityScore : 0,
      route: present(payload.formatRoute) ? payload.formatRoute : 'deterministic',
      reasons: Array.isArray(payload.formatReasons) ? payload.formatReasons : []
    } : null;
    var text = typeof payload.text === 'string' ? trimSpacesAndTabs(payload.text) : '';
    var words = typeof payload.wordCount === 'number' ? payload.wordCount : 0;
    var success = words > 0 && /\S/.test(text);
    return entry({
      type: 'dictation',
      text: success ? text : '',
      wordCount: success ? words : 0,
      duration: typeof payload.duration === 'number' ? Math.floor(payload.duration) : 0,
      timestamp: now,
      status: success ? 'success' : 'no_text',
      sessionId: present(payload.sessionId) ? payload.sessionId : null,
      timeline: timeline,
      micInfo: micInfo,
      vocabCorrections: Array.isArray(payload.vocabCorrections) ? payload.vocabCorrections : null,
      formatInfo: formatInfo,
      pasteKeys: typeof payload.pasteKeys === 'string' && payload.pasteKeys !== '' ? payload.pasteKeys : null
    });
  }

  var NO_INSTRUCTION = 'No instruction heard';

  // The entry a Vaver Avor leaves when it goes back to idle without a result, or null when it
  // was cancelled. `run` holds {startedAt, instruction, selectedText, lastError, rawError}.
  function commandEndEntry(run, now) {
    if (!run.startedAt || !run.lastError) return null;
    var fields = {
      type: 'command',
      text: run.instruction,
      timestamp: now,
      before: typeof run.selectedText === 'string' ? run.selectedText : null
    };
    if (run.lastError === NO_INSTRUCTION) {
      fields.status = 'no_text';
    } else {
      fields.status = 'error';
      fields.errorMessage = run.lastError;
      fields.diagnostics = { rawError: run.rawError };
    }
    return entry(fields);
  }

  function commandResultEntry(run, result, now) {
    var payload = result || {};
    return entry({
      type: 'command',
      text: run.instruction,
      duration: run.startedAt ? Math.floor((now - run.startedAt) / 1000) : 0,
      timestamp: now,
      status: 'success',
      before: typeof payload.before === 'string' ? payload.before : '',
      after: typeof payload.after === 'string' ? payload.after : '',
      sessionId: present(payload.session_id) ? payload.session_id : null
    });
  }

  // ---- history merge ---------------------------------------------------------------------------

  var HISTORY_LIMIT = 50;

  function twinKey(item) {
    if (!item || typeof item.timestamp !== 'number') return null;
    return item.timestamp + '\u0000' + item.type + '\u0000' + Array.from(String(item.text || '')).slice(0, 20).join('');
  }

  // The saved list takes over the local one; a local "reported" flag the saved twin lacks is
  // carried over (a report accepted in a run whose file save did not finish).
  function mergeLoadedHistory(local, loaded) {
    var reported = {};
    local.forEach(function (item) {
      var key = twinKey(item);
      if (key !== null && item.reported === true) reported[key] = true;
    });
    var tookOver = 0;
    var list = loaded.map(function (item) {
      var key = twinKey(item);
      if (key !== null && reported[key] && !(item && item.reported === true)) {
        tookOver++;
        var copy = {};
        Object.keys(item).forEach(function (name) { copy[name] = item[name]; });
        copy.reported = true;
        return copy;
      }
      return item;
    });
    return { list: list, tookOver: tookOver };
  }

  // ---- problem report --------------------------------------------------------------------------

  function orNull(value) {
    return present(value) ? value : null;
  }

  // The report object for an entry; `ctx` holds {now, platform, appVersion, currentView,
  // recentLog, note, issueTarget}.
  function buildReport(item, ctx) {
    var isCommand = item.type === 'command';
    var mic = item.micInfo || null;
    var raw = item.diagnostics && present(item.diagnostics.rawError) ? String(item.diagnostics.rawError) : null;
    var note = typeof ctx.note === 'string' ? ctx.note.trim() : '';
    var diagnostics = {
      source: isCommand ? 'desktop_magic_edit' : 'desktop_dictation',
      snapshotAt: new Date(item.timestamp || ctx.now).toISOString(),
      platform: ctx.platform || 'unknown',
      appVersion: orNull(ctx.appVersion),
      currentView: ctx.currentView,
      sessionId: orNull(item.sessionId),
      status: item.status || 'success',
      instruction: isCommand ? orNull(item.text) : null,
      userFacingError: orNull(item.errorMessage),
      rawError: raw,
      selectedChars: isCommand && isPresentText(item.before) ? item.before.length : null,
      resultChars: isCommand && isPresentText(item.after) ? item.after.length : null,
      recentLog: orNull(ctx.recentLog)
    };
    return {
      reportType: isCommand ? 'command' : 'dictation',
      transcriptText: isCommand ? (item.text || item.before || 'Vaver Avor issue') : item.text,
      userNote: note === '' ? null : note,
      issueTarget: isCommand ? ctx.issueTarget : null,
      commandBeforeText: isCommand ? orNull(item.before) : null,
      commandAfterText: isCommand ? orNull(item.after) : null,
      sessionId: orNull(item.sessionId),
      wordCount: item.wordCount ? item.wordCount : null,
      duration: item.duration ? item.duration : null,
      platform: ctx.platform || null,
      appVersion: orNull(ctx.appVersion),
      diagnostics: diagnostics,
      timeline: orNull(item.timeline),
      micName: mic ? orNull(mic.name) : null,
      micType: mic ? orNull(mic.type) : null,
      sampleRate: mic ? orNull(mic.sampleRate) : null,
      vocabCorrections: orNull(item.vocabCorrections)
    };
  }

  // The recent Vaver Avor log lines as the report carries them.
  function reportLog(answer) {
    if (typeof answer !== 'string' || !/\S/.test(answer)) return null;
    return answer.trim().slice(0, 10000);
  }

  // What a failed report shows, and whether the entry counts as reported.
  function reportFailure(error) {
    var text = typeof error === 'string' ? error : (error && error.message) || String(error);
    if (text.indexOf('429') >= 0) return { toast: 'Too many reports, try again later', reported: false };
    if (text.indexOf('409') >= 0) return { toast: 'Already reported', reported: true };
    var stripped = text.replace(/^\d+:/, '').trim();
    return { toast: stripped === '' ? 'Failed to report' : stripped, reported: false };
  }

  // ---- review prompt ---------------------------------------------------------------------------

  var REVIEW_PAUSE_MS = 2592000000;
  var REVIEW_ACCOUNT_AGE_MS = 604800000;
  var REVIEW_SUCCESSES = 10;

  // `facts` holds {createdAt, completed, dismissedAt (text or null), entries, now}.
  function reviewPromptDue(facts) {
    if (!facts.createdAt || facts.completed) return false;
    if (facts.dismissedAt !== null && facts.dismissedAt !== undefined) {
      var dismissed = Number(facts.dismissedAt);
      if (!(facts.now - dismissed >= REVIEW_PAUSE_MS)) return false;
    }
    var created = new Date(facts.createdAt).getTime();
    if (!(facts.now - created >= REVIEW_ACCOUNT_AGE_MS)) return false;
    var successes = facts.entries.filter(function (e) { return e && e.status === 'success'; }).length;
    return successes >= REVIEW_SUCCESSES;
  }

  return {
    TABLE_LIMIT: TABLE_LIMIT,
    HISTORY_LIMIT: HISTORY_LIMIT,
    NO_INSTRUCTION: NO_INSTRUCTION,
    tokenize: tokenize,
    countWords: countWords,
    splitParagraphs: splitParagraphs,
    normalizeLineBreaks: normalizeLineBreaks,
    sequenceDiff: sequenceDiff,
    wordDiff: wordDiff,
    buildDiffRows: buildDiffRows,
    analyzeCommand: analyzeCommand,
    summaryChips: summaryChips,
    visibleWhitespace: visibleWhitespace,
    cellPieces: cellPieces,
    railTrack: railTrack,
    railMarkers: railMarkers,
    railThumb: railThumb,
    railScrollFor: railScrollFor,
    isChange: isChange,
    previewText: previewText,
    cutText: cutText,
    formatDuration: formatDuration,
    formatHistoryTime: formatHistoryTime,
    formatInfoOf: formatInfoOf,
    hasDetail: hasDetail,
    canReport: canReport,
    pastedWith: pastedWith,
    metaLine: metaLine,
    completionTelemetry: completionTelemetry,
    dictationEntry: dictationEntry,
    commandEndEntry: commandEndEntry,
    commandResultEntry: commandResultEntry,
    mergeLoadedHistory: mergeLoadedHistory,
    buildReport: buildReport,
    reportLog: reportLog,
    reportFailure: reportFailure,
    reviewPromptDue: reviewPromptDue
  };
});
