// The activity view's history: the list built from the end-of-session events, its copy in local
// storage and in the native file, the session telemetry, the Vaver Avor card and the review prompt.
// The permission banner, the problem reports and the result details have files of their own; the
// rules live in activity-model.js.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var model = window.QuilloActivityModel;
  var bridge = app.bridge;
  var state = app.state;

  var TELEMETRY_LIMIT = 200;
  var CARD_DONE_MS = 2000;

  var history = [];
  var telemetry = { events: [], startedAt: 0, mic: null };
  var command = freshCommandRun();

  var byId = app.byId;
  var el = app.el;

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
    var meta = el('div', 'activity-meta', model.metaLine(item, Date.now()));
    // The keys that pasted the dictation, for every entry (the detail view shows them too).
    var pasted = model.pastedWith(item);
    if (pasted) meta.title = pasted;
    body.appendChild(meta);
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
    var list = byId('activity-list');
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
    var list = byId('activity-list');
    if (history.length === 0 && list && list.querySelector('.activity-empty')) renderHistory();
  }

  function openDetail(item) {
    if (!item) return;
    if (model.isChange(item)) app.hooks.openCommandDetail(item);
    else if (model.hasDetail(item)) app.hooks.openDictationDetail(item);
  }

  function onEntryAction(event) {
    var button = event.currentTarget;
    var index = Number(button.getAttribute('data-index'));
    var item = history[index];
    if (!item) return;
    switch (button.getAttribute('data-action')) {
      case 'diff': app.hooks.openCommandDetail(item); break;
      case 'formatted': app.hooks.openDictationDetail(item); break;
      case 'copy':
        app.copyText(item.type === 'command' && typeof item.before === 'string' ? item.before : item.text,
          'Copied to clipboard');
        break;
      case 'report': app.hooks.openReport(item); break;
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
    byId('command-card').classList.remove('hidden');
    byId('command-label').textContent = label;
    byId('command-dot').classList.toggle('recording', Boolean(recording));
  }

  function hideCard() {
    clearTimeout(cardTimer);
    byId('command-card').classList.add('hidden');
    byId('command-instruction').textContent = '';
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
      byId('command-instruction').textContent = '';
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
    byId('command-instruction').textContent = piece;
  }

  // A report accepted (or already known to the service) marks the entry and its twins.
  function markReported(item) {
    item.reported = true;
    history.forEach(function (other) {
      if (other !== item && other.timestamp === item.timestamp && other.type === item.type) other.reported = true;
    });
    saveHistory();
    renderHistory();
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
    byId('review-words').textContent = total > 0 ? total.toLocaleString() + ' words' : 'thousands of words';
    app.openModal(byId('review-prompt'));
  }

  function dismissReview() {
    storageSet(reviewKey('dismissed'), String(Date.now()));
    app.closeModal(byId('review-prompt'));
  }

  // ---- wiring ----------------------------------------------------------------------------------

  function onBackdrop(id, close) {
    byId(id).addEventListener('pointerup', function (event) {
      if (event.target === event.currentTarget) close();
    });
  }

  function bindControls() {
    app.bind('#review-close', dismissReview);
    app.bind('#review-later', dismissReview);
    byId('review-link').href = app.siteOrigin + '/review';
    byId('review-link').addEventListener('click', function () {
      storageSet(reviewKey('completed'), '1');
      app.closeModal(byId('review-prompt'));
    });
    onBackdrop('review-prompt', dismissReview);
  }

  // At sign-out: the history as above, and a Vaver Avor card still showing goes with its run.
  function signOut(leaving) {
    clearHistory(leaving);
    hideCard();
    command = freshCommandRun();
    closing = null;
  }

  // The Vaver Avor card alone ("copying", "recording", "processing" or "done"), without a run.
  function showCommandCard(step) {
    if (step === 'copying') showCard('Copying selection...');
    if (step === 'recording') showCard('Speak your instruction...', true);
    if (step === 'processing') showCard('Processing...');
    if (step === 'done') {
      showCard('Done!');
      cardTimer = setTimeout(hideCard, CARD_DONE_MS);
    }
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
    'command-partial': function (p) { byId('command-instruction').textContent = typeof p === 'string' ? p : ''; },
    'command-instruction': onCommandInstruction,
    'command-selection': function (p) {
      command.selectedText = p && typeof p.selectedText === 'string' ? p.selectedText : '';
    },
    'command-result': onCommandResult,
    'command-error': onCommandError
  };
  var events = {};
  Object.keys(handlers).forEach(function (name) {
    events[name] = function (event) { handlers[name](event ? event.payload : undefined); };
  });

  bindControls();
  app.register('activity', {
    hooks: {
      loadActivityHistory: loadHistory,
      markEntryReported: markReported,
      redrawActivityHint: redrawActivityHint,
      openReviewPrompt: openReviewPrompt,
      showCommandCard: showCommandCard
    },
    events: events,
    // The history needs the account's address: it loads once the profile load has settled.
    signIn: function (profileSettled) { return profileSettled.then(loadHistory); },
    signOut: signOut
  });

  // The page tests read the list; they fill it through the program's events only.
  app.testHelpers.activityHistory = function () { return history; };
});
