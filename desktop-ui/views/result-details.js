// The two result detail views of the activity view: the dictation detail and the Vaver Avor
// detail with its side-by-side diff and overview rail. The diff's rules live in activity-model.js.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var model = window.QuilloActivityModel;

  var byId = app.byId;
  var el = app.el;

  // ---- dictation detail ------------------------------------------------------------------------

  var dictationShown = null;

  function chip(text, style) {
    return el('span', 'chip chip-' + style, text);
  }

  function openDictationDetail(item) {
    dictationShown = item;
    var chips = byId('dictation-detail-chips');
    chips.textContent = '';
    if (item.wordCount > 0) chips.appendChild(chip(item.wordCount + ' words', 'neutral'));
    if (item.duration > 0) chips.appendChild(chip(model.formatDuration(item.duration), 'neutral'));
    if (model.formatInfoOf(item).route === 'llm') chips.appendChild(chip('AI formatted', 'accent'));
    var pasted = model.pastedWith(item);
    if (pasted) chips.appendChild(chip(pasted, 'neutral'));
    byId('dictation-detail-report').classList.toggle('hidden', item.reported === true || !item.text);
    byId('dictation-detail-text').textContent = item.text || '';
    app.openModal(byId('dictation-detail'));
  }

  function closeDictationDetail() {
    var overlay = byId('dictation-detail');
    if (!overlay || overlay.classList.contains('hidden')) return false;
    app.closeModal(overlay);
    dictationShown = null;
    return true;
  }

  // ---- Vaver Avor detail -----------------------------------------------------------------------

  var commandShown = null;

  function drawCell(row, side) {
    var cell = el('div', 'diff-cell diff-' + side);
    var pieces = model.cellPieces(row, side);
    if (pieces.length === 0) cell.classList.add('empty');
    pieces.forEach(function (piece) {
      if (!piece.mark) {
        cell.appendChild(document.createTextNode(piece.text));
        return;
      }
      cell.appendChild(el('span', 'diff-mark diff-' + piece.mark + (piece.whitespace ? ' diff-space' : ''), piece.text));
    });
    return cell;
  }

  function drawReportSlot(item) {
    var slot = byId('command-detail-report-slot');
    slot.textContent = '';
    if (item.reported === true) {
      var flag = el('span', 'detail-flag', '⚑');
      flag.title = 'Reported';
      slot.appendChild(flag);
      return;
    }
    var button = el('button', 'icon-button detail-report', '⚑');
    button.type = 'button';
    button.title = 'Report issue';
    button.id = 'command-detail-report';
    slot.appendChild(button);
    app.bind('#command-detail-report', function () {
      closeCommandDetail();
      app.hooks.openReport(item);
    });
  }

  function openCommandDetail(item) {
    var analysis = model.analyzeCommand(item.before, item.after);
    commandShown = { item: item, analysis: analysis };
    var chips = byId('command-detail-chips');
    chips.textContent = '';
    model.summaryChips(analysis).forEach(function (c) { chips.appendChild(chip(c.text, c.style)); });
    drawReportSlot(item);
    byId('command-detail-instruction').textContent = '“' + (item.text || '') + '”';
    var rows = byId('diff-rows');
    rows.textContent = '';
    analysis.rows.forEach(function (row) {
      var line = el('div', 'diff-row diff-row-' + row.type);
      line.appendChild(drawCell(row, 'before'));
      line.appendChild(drawCell(row, 'after'));
      rows.appendChild(line);
    });
    var empty = analysis.rows.length === 0;
    byId('diff-body').classList.toggle('hidden', empty);
    byId('diff-empty').classList.toggle('hidden', !empty);
    app.openModal(byId('command-detail'));
    if (!empty) startRail(analysis.rows);
  }

  function closeCommandDetail() {
    var overlay = byId('command-detail');
    if (!overlay || overlay.classList.contains('hidden')) return false;
    stopRail();
    app.closeModal(overlay);
    commandShown = null;
    return true;
  }

  // The overview rail beside the diff: one marker per changed row and a thumb for the visible part.
  var rail = null;

  function railView() {
    var scroll = byId('diff-scroll');
    return {
      visibleHeight: scroll.clientHeight,
      contentHeight: scroll.scrollHeight,
      headHeight: byId('diff-head').offsetHeight,
      railHeight: byId('diff-rail').clientHeight
    };
  }

  function markedRows() {
    var scroll = byId('diff-scroll');
    var origin = scroll.getBoundingClientRect().top - scroll.scrollTop;
    return [].map.call(byId('diff-rows').children, function (line, i) {
      var anchor = line.querySelector('.diff-mark') || line;
      return { type: rail.rows[i].type, top: anchor.getBoundingClientRect().top - origin, height: line.offsetHeight };
    });
  }

  function drawThumb() {
    if (!rail) return;
    var view = railView();
    var thumb = model.railThumb(view, byId('diff-scroll').scrollTop);
    rail.thumbHeight = thumb.height;
    byId('diff-rail').classList.toggle('hidden', thumb.hidden);
    var node = byId('diff-thumb');
    node.style.height = thumb.height + 'px';
    node.style.top = thumb.top + 'px';
  }

  function drawMarkers() {
    if (!rail) return;
    var track = byId('diff-markers');
    track.textContent = '';
    rail.markers = model.railMarkers(markedRows(), railView());
    rail.markers.forEach(function (marker) {
      var node = el('div', 'rail-marker rail-' + marker.type);
      node.style.top = marker.top + 'px';
      node.style.height = marker.height + 'px';
      track.appendChild(node);
    });
    drawThumb();
  }

  function dragTo(clientY) {
    var railNode = byId('diff-rail');
    var top = clientY - railNode.getBoundingClientRect().top - rail.grab;
    var moved = model.railScrollFor(railView(), top, rail.thumbHeight);
    byId('diff-scroll').scrollTop = moved.scrollTop;
    drawThumb();
  }

  function startRail(rows) {
    stopRail();
    var scroll = byId('diff-scroll');
    var railNode = byId('diff-rail');
    rail = { rows: rows, markers: [], thumbHeight: 0, grab: 0, dragging: false, listeners: [] };
    function on(target, name, handler) {
      target.addEventListener(name, handler);
      rail.listeners.push([target, name, handler]);
    }
    on(scroll, 'scroll', drawThumb);
    on(window, 'resize', drawMarkers);
    on(railNode, 'pointerdown', function (event) {
      if (model.railThumb(railView(), scroll.scrollTop).hidden) return;
      var thumb = byId('diff-thumb');
      var thumbTop = thumb.getBoundingClientRect().top;
      rail.grab = event.target === thumb ? event.clientY - thumbTop : rail.thumbHeight / 2;
      rail.dragging = true;
      if (railNode.setPointerCapture) railNode.setPointerCapture(event.pointerId);
      dragTo(event.clientY);
    });
    on(railNode, 'pointermove', function (event) { if (rail.dragging) dragTo(event.clientY); });
    on(railNode, 'pointerup', function () { rail.dragging = false; });
    on(railNode, 'pointercancel', function () { rail.dragging = false; });
    if (typeof ResizeObserver === 'function') {
      rail.observer = new ResizeObserver(function () { drawMarkers(); });
      rail.observer.observe(scroll);
      rail.observer.observe(railNode);
    }
    drawMarkers();
    scroll.scrollTop = rail.markers.length > 0 ? rail.markers[0].target : 0;
    drawThumb();
    rail.frame = requestAnimationFrame(drawMarkers);
  }

  function stopRail() {
    if (!rail) return;
    rail.listeners.forEach(function (l) { l[0].removeEventListener(l[1], l[2]); });
    if (rail.observer) rail.observer.disconnect();
    cancelAnimationFrame(rail.frame);
    rail = null;
  }

  // ---- wiring ----------------------------------------------------------------------------------

  function onBackdrop(id, close) {
    byId(id).addEventListener('pointerup', function (event) {
      if (event.target === event.currentTarget) close();
    });
  }

  app.bind('#dictation-detail-close', closeDictationDetail);
  app.bind('#dictation-detail-copy', function () {
    if (dictationShown) app.copyText(dictationShown.text || '', 'Copied to clipboard');
  });
  app.bind('#dictation-detail-report', function () {
    var shown = dictationShown;
    closeDictationDetail();
    if (shown) app.hooks.openReport(shown);
  });
  onBackdrop('dictation-detail', closeDictationDetail);
  app.bind('#command-detail-close', closeCommandDetail);
  app.bind('#diff-copy-before', function () {
    if (commandShown) app.copyText(commandShown.item.before, 'Before text copied');
  });
  app.bind('#diff-copy-after', function () {
    if (commandShown) app.copyText(commandShown.item.after, 'After text copied');
  });
  onBackdrop('command-detail', closeCommandDetail);

  app.register('details', {
    hooks: {
      openDictationDetail: openDictationDetail,
      openCommandDetail: openCommandDetail,
      closeDictationDetail: closeDictationDetail,
      closeCommandDetail: closeCommandDetail
    },
    events: {},
    // The views are modal over the activity view and closed by the time anyone signs out.
    signIn: null,
    signOut: null
  });

  var helpers = app.testHelpers;
  ['tokenize', 'countWords', 'splitParagraphs', 'sequenceDiff', 'wordDiff', 'buildDiffRows', 'analyzeCommand',
    'summaryChips', 'railMarkers', 'railThumb'].forEach(function (name) {
    helpers[name] = model[name];
  });
  helpers.openDictationDetail = openDictationDetail;
  helpers.openCommandDetail = openCommandDetail;
});
