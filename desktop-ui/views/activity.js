// The activity view: the history list built from the end-of-session events, its copy in local
// storage and in the native file, the permission banner, the Vaver Avor card, problem reports, the
// review prompt and the two result detail views. The rules live in activity-model.js.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var model = window.QuilloActivityModel;
  var bridge = app.bridge;
  var state = app.state;

  var TELEMETRY_LIMIT = 200;
  var BANNER_DONE_MS = 2000;
  var CARD_DONE_MS = 2000;
  var PERMISSION_RECHECK_MS = 500;
  var PERMISSION_RECHECKS = 40;

  var history = [];
  var telemetry = { events: [], startedAt: 0, mic: null };
  var command = freshCommandRun();

  function $(id) { return document.getElementById(id); }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function email() {
    return state.profile && typeof state.profile.email === 'string' && state.profile.email !== ''
      ? state.profile.email : null;
  }

  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { console.warn('Local storage write failed:', e); }
  }

  function storageRemove(key) {
    try { window.localStorage.removeItem(key); } catch (e) { /* nothing kept to remove */ }
  }

  // ---- history ---------------------------------------------------------------------------------

  var LEGACY_KEY = 'quillo_history';

  function historyKey(address) {
    if (address === undefined) address = email();
    return address ? LEGACY_KEY + '_' + address : LEGACY_KEY;
  }

  function readLocalList(key) {
    try {
      var list = JSON.parse(app.storageGet(key));
      return Array.isArray(list) ? list : [];
    } catch (e) {
      return [];
    }
  }

  function saveHistory() {
    history = history.slice(0, model.HISTORY_LIMIT);
    storageSet(historyKey(), JSON.stringify(history));
    if (!bridge) return Promise.resolve();
    return app.invoke('save_activity_history', { email: email(), entries: history }).catch(function (err) {
      console.warn('History save failed:', err);
    });
  }

  function addHistoryEntry(item) {
    history.unshift(item);
    var saved = saveHistory();
    renderHistory();
    return saved;
  }

  async function loadHistory() {
    var key = historyKey();
    var local = readLocalList(key);
    if (local.length === 0 && email()) {
      var legacy = readLocalList(LEGACY_KEY);
      if (legacy.length > 0) {
        local = legacy;
        storageSet(key, JSON.stringify(local));
        storageRemove(LEGACY_KEY);
      }
    }
    history = local;
    renderHistory();
    if (!bridge) return;
    try {
      var loaded = await app.invoke('load_activity_history', { email: email() });
      if (!Array.isArray(loaded)) return;
      if (loaded.length > 0) {
        var merged = model.mergeLoadedHistory(local, loaded);
        history = merged.list;
        storageSet(key, JSON.stringify(history));
        if (merged.tookOver > 0) {
          await app.invoke('save_activity_history', { email: email(), entries: history }).catch(function (err) {
            console.warn('History save failed:', err);
          });
        }
        renderHistory();
      } else if (local.length > 0) {
        await app.invoke('save_activity_history', { email: email(), entries: local }).catch(function (err) {
          console.warn('History migration failed:', err);
        });
      }
    } catch (err) {
      console.warn('History load failed:', err);
    }
  }

  // At sign-out the list empties and the local keys of the account that left go (its address comes
  // from before the profile was reset); the native file stays for the next sign-in.
  function clearHistory(leaving) {
    storageRemove(historyKey(leaving.email));
    storageRemove(LEGACY_KEY);
    history = [];
    renderHistory();
  }

  // ---- the list --------------------------------------------------------------------------------

  var ICONS = {
    mic: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z"/>' +
      '<path d="M5 11a7 7 0 0 0 14 0M12 18v3"/></svg>',
    bolt: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M13 2 4 14h7l-1 8 9-12h-7z"/></svg>',
    bigMic: '<svg viewBox="0 0 48 48" aria-hidden="true"><rect x="17" y="6" width="14" height="24" rx="7"/>' +
      '<path d="M10 22a14 14 0 0 0 28 0M24 36v6M17 42h14"/></svg>'
  };

  function renderEmpty(list) {
    var empty = el('div', 'activity-empty');
    var art = el('div', 'activity-empty-art');
    art.innerHTML = ICONS.bigMic;
    empty.appendChild(art);
    empty.appendChild(el('p', 'activity-empty-title', 'Your activity will appear here'));
    // The dictation shortcut drawn as the hotkey settings draw it.
    var hint = el('p', 'activity-empty-hint', 'Press ');
    hint.appendChild(app.hooks.formatHotkeyDisplay(app.hooks.dictationShortcut()));
    hint.appendChild(document.createTextNode(' to begin'));
    empty.appendChild(hint);
    list.appendChild(empty);
  }

  function entryBody(item) {
    var body = el('div', 'activity-main');
    if (model.isChange(item)) {
      body.appendChild(el('div', 'activity-text', '“' + model.cutText(item.text || '', 80) + '”'));
      var change = el('div', 'activity-change');
      var beforePreview = model.previewText(item.before);
      var afterPreview = model.previewText(item.after);
      change.appendChild(el('span', 'change-before', model.cutText(beforePreview, 60)));
      change.appendChild(document.createTextNode(' → '));
      change.appendChild(el('span', 'change-after', model.cutText(afterPreview, 60)));
      if (item.before !== item.after && beforePreview === afterPreview) {
        change.appendChild(el('span', 'change-note', ' formatting'));
      }
      body.appendChild(change);
    } else if (item.status === 'no_text') {
      body.appendChild(el('div', 'activity-text activity-none',
        item.type === 'command' ? 'No instruction heard' : 'No text detected'));
    } else if (item.status === 'error') {
      body.appendChild(el('div', 'activity-text activity-error', item.errorMessage || 'Error'));
    } else {
      body.appendChild(el('div', 'activity-text', item.text || ''));
    }
    body.appendChild(el('div', 'activity-meta', model.metaLine(item, Date.now())));
    return body;
  }

  function actionButton(action, label, index) {
    var button = el('button', 'activity-action', label);
    button.type = 'button';
    button.setAttribute('data-action', action);
    button.setAttribute('data-index', String(index));
    return button;
  }

  function entryActions(item, index) {
    var actions = el('div', 'activity-actions');
    var change = model.isChange(item);
    if (change) actions.appendChild(actionButton('diff', 'View diff', index));
    if (model.hasDetail(item)) actions.appendChild(actionButton('formatted', 'View formatted', index));
    var reportable = model.canReport(item);
    if (reportable || (item.status === 'success' && item.text)) {
      actions.appendChild(actionButton('copy', 'Copy', index));
      if (item.reported === true) {
        actions.appendChild(el('span', 'activity-reported', 'Reported'));
      } else if (reportable) {
        actions.appendChild(actionButton('report',
          item.type === 'command' ? 'Report Vaver Avor issue' : 'Report transcript', index));
      }
    }
    actions.appendChild(actionButton('delete', 'Delete', index));
    return actions;
  }

  function renderHistory() {
    var list = $('activity-list');
    if (!list) return;
    list.textContent = '';
    if (history.length === 0) {
      renderEmpty(list);
      return;
    }
    history.forEach(function (item, index) {
      var opens = model.isChange(item) || model.hasDetail(item);
      var muted = item.status === 'no_text' || item.status === 'error';
      var row = el('div', 'activity-row' + (muted ? ' muted' : '') + (opens ? ' opens-detail' : ''));
      row.setAttribute('data-index', String(index));
      var icon = el('div', 'activity-icon' + (item.type === 'command' ? ' command' : ''));
      icon.innerHTML = item.type === 'command' ? ICONS.bolt : ICONS.mic;
      row.appendChild(icon);
      row.appendChild(entryBody(item));
      row.appendChild(entryActions(item, index));
      list.appendChild(row);
    });
    app.bind('#activity-list .activity-action', onEntryAction);
    app.bind('#activity-list .activity-row.opens-detail', function (event) {
      if (event.target.closest && event.target.closest('.activity-actions')) return;
      openDetail(history[Number(event.currentTarget.getAttribute('data-index'))]);
    });
  }

  // The shortcut changed: an empty list already drawn shows the new one.
  function redrawActivityHint() {
    var list = $('activity-list');
    if (history.length === 0 && list && list.querySelector('.activity-empty')) renderHistory();
  }

  function openDetail(item) {
    if (!item) return;
    if (model.isChange(item)) openCommandDetail(item);
    else if (model.hasDetail(item)) openDictationDetail(item);
  }

  function copyText(text, message) {
    if (!navigator.clipboard) return Promise.resolve();
    return navigator.clipboard.writeText(String(text)).then(function () {
      app.showToast(message, 'success');
    }, function (err) {
      console.warn('Copy failed:', err);
    });
  }

  function onEntryAction(event) {
    var button = event.currentTarget;
    var index = Number(button.getAttribute('data-index'));
    var item = history[index];
    if (!item) return;
    switch (button.getAttribute('data-action')) {
      case 'diff': openCommandDetail(item); break;
      case 'formatted': openDictationDetail(item); break;
      case 'copy':
        copyText(item.type === 'command' && typeof item.before === 'string' ? item.before : item.text,
          'Copied to clipboard');
        break;
      case 'report': openReport(item); break;
      case 'delete':
        history.splice(index, 1);
        saveHistory();
        renderHistory();
        break;
    }
  }

  // ---- session telemetry and dictation events --------------------------------------------------

  function record(type, data) {
    if (!telemetry.startedAt) return;
    telemetry.events.push({ t: Date.now() - telemetry.startedAt, type: type, data: data });
    if (telemetry.events.length > TELEMETRY_LIMIT) telemetry.events.splice(0, telemetry.events.length - TELEMETRY_LIMIT);
  }

  function onDictationState(payload) {
    var value = typeof payload === 'string' ? payload : (payload && payload.state);
    if (value === 'recording') {
      telemetry.events = [];
      telemetry.startedAt = Date.now();
    }
    record('dictation-state', { state: value });
  }

  function onDictationComplete(payload) {
    var metrics = payload && typeof payload === 'object' ? payload : {};
    if (metrics.aborted === true) return;
    try {
      model.completionTelemetry(metrics).forEach(function (event) { record(event[0], event[1]); });
    } catch (err) {
      console.warn('Session telemetry failed:', err);
    }
    var item = model.dictationEntry(metrics, telemetry.events.slice(), telemetry.mic, Date.now());
    addHistoryEntry(item);
    checkReviewPrompt();
  }

  function words(text) {
    var trimmed = String(text).trim();
    return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
  }

  function onTranscriptFinal(payload) {
    var text = typeof payload === 'string' ? payload : (payload && typeof payload.text === 'string' ? payload.text : '');
    record('transcript-final', { wordCount: words(text) });
  }

  function showErrorToast(raw) {
    var text = app.friendlyError(raw);
    if (app.isConnectionServiceError(text)) {
      app.invoke('play_error_cue_cmd').catch(function (err) { console.warn('Error cue failed:', err); });
    }
    app.showToast(text, 'error');
    return text;
  }

  // ---- Vaver Avor ------------------------------------------------------------------------------

  function freshCommandRun() {
    return { startedAt: 0, instruction: '', selectedText: undefined, lastError: null, rawError: null, logged: false };
  }

  var cardTimer = null;

  function showCard(label, recording) {
    clearTimeout(cardTimer);
    $('command-card').classList.remove('hidden');
    $('command-label').textContent = label;
    $('command-dot').classList.toggle('recording', Boolean(recording));
  }

  function hideCard() {
    clearTimeout(cardTimer);
    $('command-card').classList.add('hidden');
    $('command-instruction').textContent = '';
  }

  // One Vaver Avor at a time, in the program's order: "copying" starts it, its selection comes
  // before "recording", and a result or an error closes it at "idle". A run that reaches "idle"
  // without either may still get its error: "No instruction heard" is sent right after "idle".
  var closing = null;

  function onCommandState(payload) {
    if (payload === 'copying' || payload === 'recording') closing = null;
    if (payload === 'copying') {
      showCard('Copying selection...');
      command = freshCommandRun();
    }
    if (payload === 'recording') {
      showCard('Speak your instruction...', true);
      $('command-instruction').textContent = '';
      command.startedAt = Date.now();
      command.logged = false;
      command.lastError = null;
      command.rawError = null;
    }
    if (payload === 'processing') showCard('Processing...');
    if (payload === 'idle') {
      hideCard();
      if (command.startedAt && !command.logged) {
        if (command.lastError) addHistoryEntry(model.commandEndEntry(command, Date.now()));
        else closing = command;
      }
      command = freshCommandRun();
    }
  }

  function onCommandResult(payload) {
    showCard('Done!');
    cardTimer = setTimeout(hideCard, CARD_DONE_MS);
    addHistoryEntry(model.commandResultEntry(command, payload, Date.now()));
    command.logged = true;
  }

  function onCommandError(payload) {
    var text = showErrorToast(payload);
    var raw = typeof payload === 'string' ? payload : null;
    var run = closing;
    closing = null;
    if (run && text === model.NO_INSTRUCTION) {
      run.lastError = text;
      run.rawError = raw;
      addHistoryEntry(model.commandEndEntry(run, Date.now()));
      return;
    }
    command.lastError = text;
    command.rawError = raw;
  }

  function onCommandInstruction(payload) {
    var piece = typeof payload === 'string' ? payload : '';
    command.instruction = command.instruction ? command.instruction + ' ' + piece : piece;
    $('command-instruction').textContent = piece;
  }

  // ---- permission banner -----------------------------------------------------------------------

  var bannerTimer = null;

  function permissionControl(done, label) {
    if (done) return el('span', 'permission-done', '✓');
    var button = el('button', 'permission-button', label);
    button.type = 'button';
    return button;
  }

  function applyPermissions(status) {
    var record = status && typeof status === 'object' ? status : { mic: 'unknown', accessibility: 'unknown' };
    var banner = $('permission-banner');
    var micDone = record.mic === 'granted';
    var accessibilityShown = record.platform === 'macos';
    var accessibilityDone = record.accessibility === 'granted' || record.accessibility === 'not_needed';
    clearTimeout(bannerTimer);
    if (micDone && accessibilityDone) {
      if (!banner.classList.contains('hidden')) {
        $('permission-title').textContent = 'All set!';
        $('permission-subtitle').textContent = 'Hold your hotkey to start dictating.';
        bannerTimer = setTimeout(function () { banner.classList.add('hidden'); }, BANNER_DONE_MS);
      }
      return;
    }
    banner.classList.remove('hidden');
    $('permission-title').textContent = 'Two quick permissions';
    var mic = $('permission-mic-action');
    mic.textContent = '';
    var micControl = permissionControl(micDone, record.mic === 'denied' ? 'Open Settings' : 'Allow');
    micControl.setAttribute('data-permission-action', record.mic === 'denied' ? 'mic-settings' : 'mic-allow');
    mic.appendChild(micControl);
    $('permission-accessibility-row').classList.toggle('hidden', !accessibilityShown);
    var access = $('permission-accessibility-action');
    access.textContent = '';
    var accessControl = permissionControl(accessibilityDone, 'Open Settings');
    accessControl.setAttribute('data-permission-action', 'accessibility-settings');
    access.appendChild(accessControl);
    var pending = (micDone ? 0 : 1) + (accessibilityShown && !accessibilityDone ? 1 : 0);
    $('permission-subtitle').textContent = pending === 1 ? 'Just one more permission needed.'
      : 'So Quillo can listen and type for you';
  }

  function refreshPermissionBanner() {
    if (!bridge) return Promise.resolve();
    return app.invoke('check_permissions_cmd').then(applyPermissions, function () { applyPermissions(null); });
  }

  function onPermissionAction(event) {
    var target = event.target.closest && event.target.closest('[data-permission-action]');
    if (!target || !bridge) return;
    var action = target.getAttribute('data-permission-action');
    var failed = function (err) { console.warn('Permission action failed:', err); };
    if (action === 'mic-allow') app.invoke('request_mic_permission').catch(failed);
    if (action === 'accessibility-settings') app.invoke('fix_accessibility').catch(failed);
    if (action === 'mic-settings') {
      app.invoke('open_system_settings', { pane: 'Privacy_Microphone' }).catch(failed);
      var left = PERMISSION_RECHECKS;
      var timer = setInterval(function () {
        refreshPermissionBanner();
        if (--left <= 0) clearInterval(timer);
      }, PERMISSION_RECHECK_MS);
    }
  }

  // ---- problem reports -------------------------------------------------------------------------

  var reportEntry = null;

  function openReport(item) {
    reportEntry = item;
    var isCommand = item.type === 'command';
    $('report-title').textContent = isCommand
      ? (item.status === 'error' ? 'Report Vaver Avor issue' : 'Report Vaver Avor') : 'Report transcript';
    $('report-preview-label').textContent = isCommand ? 'Instruction' : 'Transcript';
    $('report-preview').textContent = isCommand ? (item.text || item.errorMessage || 'Vaver Avor issue') : item.text;
    $('report-issue').classList.toggle('hidden', !isCommand);
    document.querySelector('#report-issue input[value="edit_output"]').checked = true;
    $('report-note').value = '';
    $('report-note').placeholder = isCommand
      ? 'e.g., removed the wrong sentence, formatting broke, added the wrong thing'
      : 'e.g., incorrect words, missed speech, garbled output';
    $('report-notice').textContent = isCommand
      ? 'This report includes your selected text, Vaver Avor result, session diagnostics, and audio recording for debugging purposes.'
      : 'This report includes your transcript text, session diagnostics, and audio recording for debugging purposes.';
    app.openModal($('report-modal'));
  }

  function markReported(item) {
    item.reported = true;
    history.forEach(function (other) {
      if (other !== item && other.timestamp === item.timestamp && other.type === item.type) other.reported = true;
    });
    saveHistory();
    renderHistory();
  }

  async function submitReport() {
    var item = reportEntry;
    var button = $('report-submit');
    if (!item) return;
    button.disabled = true;
    button.textContent = 'Reporting...';
    try {
      var report;
      try {
        var version = bridge ? await bridge.app.getVersion().catch(function () { return null; }) : null;
        var recentLog = null;
        if (item.type === 'command') {
          recentLog = model.reportLog(await app.invoke('get_recent_magic_edit_diagnostics').catch(function () {
            return null;
          }));
        }
        var issue = document.querySelector('#report-issue input:checked');
        report = model.buildReport(item, {
          now: Date.now(), platform: navigator.platform || null, appVersion: version,
          currentView: state.currentView, recentLog: recentLog, note: $('report-note').value,
          issueTarget: issue ? issue.value : 'edit_output'
        });
      } catch (err) {
        console.warn('Building the report failed:', err);
        app.showToast('Failed to report', 'error');
        return;
      }
      var audioPath = null;
      if (item.sessionId) {
        audioPath = await app.invoke('get_session_audio', { sessionId: item.sessionId }).catch(function () {
          return null;
        });
      }
      try {
        await app.invoke('api_post_report_multipart', { reportJson: report, audioPath: audioPath || null });
        app.showToast('Report submitted', 'success');
        markReported(item);
      } catch (err) {
        var failure = model.reportFailure(err);
        app.showToast(failure.toast, 'error');
        if (failure.reported) markReported(item);
      }
    } finally {
      app.closeModal($('report-modal'));
      button.disabled = false;
      button.textContent = 'Report';
    }
  }

  // ---- review prompt ---------------------------------------------------------------------------

  function reviewKey(kind) {
    var address = email();
    return 'quillo_review_' + kind + (address ? '_' + address : '');
  }

  function checkReviewPrompt() {
    var due = model.reviewPromptDue({
      createdAt: state.profile && state.profile.createdAt,
      completed: app.storageGet(reviewKey('completed')) !== null,
      dismissedAt: app.storageGet(reviewKey('dismissed')),
      entries: history,
      now: Date.now()
    });
    if (due) openReviewPrompt();
    return due;
  }

  function openReviewPrompt() {
    var total = history.reduce(function (sum, item) {
      return sum + (typeof item.wordCount === 'number' ? item.wordCount : 0);
    }, 0);
    $('review-words').textContent = total > 0 ? total.toLocaleString() + ' words' : 'thousands of words';
    app.openModal($('review-prompt'));
  }

  function dismissReview() {
    storageSet(reviewKey('dismissed'), String(Date.now()));
    app.closeModal($('review-prompt'));
  }

  // ---- dictation detail ------------------------------------------------------------------------

  var dictationShown = null;

  function chip(text, style) {
    return el('span', 'chip chip-' + style, text);
  }

  function openDictationDetail(item) {
    dictationShown = item;
    var chips = $('dictation-detail-chips');
    chips.textContent = '';
    if (item.wordCount > 0) chips.appendChild(chip(item.wordCount + ' words', 'neutral'));
    if (item.duration > 0) chips.appendChild(chip(model.formatDuration(item.duration), 'neutral'));
    if (model.formatInfoOf(item).route === 'llm') chips.appendChild(chip('AI formatted', 'accent'));
    $('dictation-detail-report').classList.toggle('hidden', item.reported === true || !item.text);
    $('dictation-detail-text').textContent = item.text || '';
    app.openModal($('dictation-detail'));
  }

  function closeDictationDetail() {
    var overlay = $('dictation-detail');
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
    var slot = $('command-detail-report-slot');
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
      openReport(item);
    });
  }

  function openCommandDetail(item) {
    var analysis = model.analyzeCommand(item.before, item.after);
    commandShown = { item: item, analysis: analysis };
    var chips = $('command-detail-chips');
    chips.textContent = '';
    model.summaryChips(analysis).forEach(function (c) { chips.appendChild(chip(c.text, c.style)); });
    drawReportSlot(item);
    $('command-detail-instruction').textContent = '“' + (item.text || '') + '”';
    var rows = $('diff-rows');
    rows.textContent = '';
    analysis.rows.forEach(function (row) {
      var line = el('div', 'diff-row diff-row-' + row.type);
      line.appendChild(drawCell(row, 'before'));
      line.appendChild(drawCell(row, 'after'));
      rows.appendChild(line);
    });
    var empty = analysis.rows.length === 0;
    $('diff-body').classList.toggle('hidden', empty);
    $('diff-empty').classList.toggle('hidden', !empty);
    app.openModal($('command-detail'));
    if (!empty) startRail(analysis.rows);
  }

  function closeCommandDetail() {
    var overlay = $('command-detail');
    if (!overlay || overlay.classList.contains('hidden')) return false;
    stopRail();
    app.closeModal(overlay);
    commandShown = null;
    return true;
  }

  // The overview rail beside the diff: one marker per changed row and a thumb for the visible part.
  var rail = null;

  function railView() {
    var scroll = $('diff-scroll');
    return {
      visibleHeight: scroll.clientHeight,
      contentHeight: scroll.scrollHeight,
      headHeight: $('diff-head').offsetHeight,
      railHeight: $('diff-rail').clientHeight
    };
  }

  function markedRows() {
    var scroll = $('diff-scroll');
    var origin = scroll.getBoundingClientRect().top - scroll.scrollTop;
    return [].map.call($('diff-rows').children, function (line, i) {
      var anchor = line.querySelector('.diff-mark') || line;
      return { type: rail.rows[i].type, top: anchor.getBoundingClientRect().top - origin, height: line.offsetHeight };
    });
  }

  function drawThumb() {
    if (!rail) return;
    var view = railView();
    var thumb = model.railThumb(view, $('diff-scroll').scrollTop);
    rail.thumbHeight = thumb.height;
    $('diff-rail').classList.toggle('hidden', thumb.hidden);
    var node = $('diff-thumb');
    node.style.height = thumb.height + 'px';
    node.style.top = thumb.top + 'px';
  }

  function drawMarkers() {
    if (!rail) return;
    var track = $('diff-markers');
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
    var railNode = $('diff-rail');
    var top = clientY - railNode.getBoundingClientRect().top - rail.grab;
    var moved = model.railScrollFor(railView(), top, rail.thumbHeight);
    $('diff-scroll').scrollTop = moved.scrollTop;
    drawThumb();
  }

  function startRail(rows) {
    stopRail();
    var scroll = $('diff-scroll');
    var railNode = $('diff-rail');
    rail = { rows: rows, markers: [], thumbHeight: 0, grab: 0, dragging: false, listeners: [] };
    function on(target, name, handler) {
      target.addEventListener(name, handler);
      rail.listeners.push([target, name, handler]);
    }
    on(scroll, 'scroll', drawThumb);
    on(window, 'resize', drawMarkers);
    on(railNode, 'pointerdown', function (event) {
      if (model.railThumb(railView(), scroll.scrollTop).hidden) return;
      var thumb = $('diff-thumb');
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
    $(id).addEventListener('pointerup', function (event) {
      if (event.target === event.currentTarget) close();
    });
  }

  function bindControls() {
    app.bind('#report-close', function () { app.closeModal($('report-modal')); });
    app.bind('#report-submit', function () { submitReport(); });
    app.bind('#review-close', dismissReview);
    app.bind('#review-later', dismissReview);
    $('review-link').addEventListener('click', function () {
      storageSet(reviewKey('completed'), '1');
      app.closeModal($('review-prompt'));
    });
    onBackdrop('review-prompt', dismissReview);
    app.bind('#dictation-detail-close', closeDictationDetail);
    app.bind('#dictation-detail-copy', function () {
      if (dictationShown) copyText(dictationShown.text || '', 'Copied to clipboard');
    });
    app.bind('#dictation-detail-report', function () {
      var shown = dictationShown;
      closeDictationDetail();
      if (shown) openReport(shown);
    });
    onBackdrop('dictation-detail', closeDictationDetail);
    app.bind('#command-detail-close', closeCommandDetail);
    app.bind('#diff-copy-before', function () {
      if (commandShown) copyText(commandShown.item.before, 'Before text copied');
    });
    app.bind('#diff-copy-after', function () {
      if (commandShown) copyText(commandShown.item.after, 'After text copied');
    });
    onBackdrop('command-detail', closeCommandDetail);
    $('permission-banner').addEventListener('click', onPermissionAction);
  }

  // At sign-out: the history as above, and a Vaver Avor card still showing goes with its run.
  function signOut(leaving) {
    clearHistory(leaving);
    hideCard();
    command = freshCommandRun();
    closing = null;
  }

  // The events as the views hear them, with their payloads.
  var handlers = {
    'dictation-state': onDictationState,
    'dictation-complete': onDictationComplete,
    'dictation-error': function (p) {
      record('dictation-error', { message: typeof p === 'string' ? p : '' });
      showErrorToast(p);
    },
    'dictation-notice': function (p) {
      record('dictation-notice', p);
      app.showToast(typeof p === 'string' && p !== '' ? p : 'Dictation stopped.', 'info');
    },
    'complexity-score': function (p) { record('complexity-score', p); },
    'format-result': function (p) { record('format-result', p); },
    'style-active': function (p) { record('style-active', p); },
    'transcript-final': onTranscriptFinal,
    'effective-mic': function (p) {
      var mic = p && typeof p === 'object' ? p : {};
      telemetry.mic = { name: mic.name, type: mic.mic_type, sampleRate: null };
    },
    'command-state': onCommandState,
    'command-partial': function (p) { $('command-instruction').textContent = typeof p === 'string' ? p : ''; },
    'command-instruction': onCommandInstruction,
    'command-selection': function (p) {
      command.selectedText = p && typeof p.selectedText === 'string' ? p.selectedText : '';
    },
    'command-result': onCommandResult,
    'command-error': onCommandError,
    'permission-status': function (p) { applyPermissions(p); },
    'permission-status-mic': function (p) { if (p === 'unknown') refreshPermissionBanner(); },
    'accessibility-granted': function () { refreshPermissionBanner(); }
  };
  var events = {};
  Object.keys(handlers).forEach(function (name) {
    events[name] = function (event) { handlers[name](event ? event.payload : undefined); };
  });

  bindControls();
  app.register('activity', {
    hooks: {
      loadActivityHistory: loadHistory,
      refreshPermissionBanner: refreshPermissionBanner,
      closeDictationDetail: closeDictationDetail,
      closeCommandDetail: closeCommandDetail,
      redrawActivityHint: redrawActivityHint
    },
    events: events,
    // The history needs the account's address: it loads once the profile load has settled.
    signIn: function (profileSettled) { return profileSettled.then(loadHistory); },
    signOut: signOut
  });

  var helpers = app.testHelpers;
  ['tokenize', 'countWords', 'splitParagraphs', 'sequenceDiff', 'wordDiff', 'buildDiffRows', 'analyzeCommand',
    'summaryChips', 'railMarkers', 'railThumb', 'previewText', 'formatHistoryTime'].forEach(function (name) {
    helpers[name] = model[name];
  });
  helpers.activityHistory = function () { return history; };
  helpers.addHistoryEntry = addHistoryEntry;
  helpers.saveHistory = saveHistory;
  helpers.loadHistory = loadHistory;
  helpers.submitReport = submitReport;
  helpers.checkReviewPrompt = checkReviewPrompt;
  helpers.openDictationDetail = openDictationDetail;
  helpers.openCommandDetail = openCommandDetail;
  helpers.renderHistory = renderHistory;
});
