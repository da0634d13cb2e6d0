// The "Hotkeys" card of the settings view: the four shortcuts, the recorder that builds a new one
// from the keys the user presses, reset, and the warning when the hotkeys failed to register.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var STOP_RECORDING_DELAY_MS = 600;
  var WARNING_MS = 8000;
  var ACTIONS = [
    { which: 'dictation', label: 'Voice dictation', description: 'Hold to dictate, release to stop',
      shortcut: 'Ctrl+Shift' },
    { which: 'handsfree', label: 'Hands-free voice dictation', description: 'Press once to start, press again to stop',
      shortcut: 'Ctrl+Alt+Space' },
    { which: 'command', label: 'Vaver Avor', description: 'Transform or create text with AI',
      shortcut: 'Ctrl+Win+Alt+Enter' },
    { which: 'paste', label: 'Paste last result', description: 'Re-paste the last dictation or Vaver Avor result',
      shortcut: 'Ctrl+Alt+V' }
  ];
  // Actions whose shortcut may be cleared with Backspace.
  var CLEARABLE = { handsfree: true, paste: true };
  var MODIFIER_KEYS = { Shift: true, Control: true, Alt: true, Meta: true, Fn: true, Process: true };
  var RELEASED_MODIFIERS = { Shift: true, Control: true, Alt: true, Meta: true };

  // The physical key codes the shortcut format can name, and the names it writes.
  var KEY_NAMES = {
    ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
    Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
    Quote: "'", Comma: ',', Period: '.', Slash: '/', Backquote: '`',
    NumpadAdd: 'NumAdd', NumpadSubtract: 'NumSubtract', NumpadMultiply: 'NumMultiply',
    NumpadDivide: 'NumDivide', NumpadEnter: 'NumEnter'
  };
  ['Space', 'Enter', 'Tab', 'Backspace', 'Escape', 'Delete', 'Home', 'End', 'PageUp', 'PageDown', 'Insert',
    'PrintScreen', 'ScrollLock'].forEach(function (code) { KEY_NAMES[code] = code; });

  function keyNameForCode(code) {
    if (typeof code !== 'string') return null;
    if (Object.prototype.hasOwnProperty.call(KEY_NAMES, code)) return KEY_NAMES[code];
    var match;
    if ((match = /^Key([A-Z])$/.exec(code))) return match[1];
    if ((match = /^Digit([0-9])$/.exec(code))) return match[1];
    if (/^F[0-9]{1,2}$/.test(code)) return code;
    if ((match = /^Numpad([0-9])$/.exec(code))) return 'Num' + match[1];
    return null;
  }

  // The modifier names drawn as caps of their own; any other part is drawn as the native side gave it.
  var MODIFIER_CAPS = { ctrl: 'Ctrl', control: 'Ctrl', shift: 'Shift', alt: 'Alt', meta: 'Win', super: 'Win' };

  // The key caps of a shortcut text, as drawn on the buttons and in the activity view.
  function formatHotkeyDisplay(text) {
    var wrap = document.createElement('span');
    wrap.className = 'hotkey-display';
    if (typeof text !== 'string' || text === '') {
      wrap.classList.add('not-set');
      wrap.textContent = 'Not set';
      return wrap;
    }
    var caps = text.toLowerCase() === 'fn' ? ['Fn'] : text.split('+').map(function (part) {
      var trimmed = part.trim();
      var lower = trimmed.toLowerCase();
      return Object.prototype.hasOwnProperty.call(MODIFIER_CAPS, lower) ? MODIFIER_CAPS[lower] : trimmed;
    });
    caps.forEach(function (cap, i) {
      if (i > 0) wrap.appendChild(document.createTextNode(' + '));
      var key = document.createElement('kbd');
      key.className = 'key-cap';
      key.textContent = cap;
      wrap.appendChild(key);
    });
    return wrap;
  }

  // ---- comparing shortcuts -------------------------------------------------------------------------

  var MODIFIER_PARTS = { ctrl: 'ctrl', control: 'ctrl', shift: 'shift', alt: 'alt', option: 'alt',
    meta: 'win', super: 'win', win: 'win' };

  // A key named either by the shortcut format or by its key code ("V" and "KeyV") is one key.
  function normalKey(part) {
    var name = keyNameForCode(part) || keyNameForCode(part.charAt(0).toUpperCase() + part.slice(1));
    return (name || part).toLowerCase();
  }

  function parseShortcut(text) {
    var modifiers = {};
    var keys = [];
    String(text).split('+').forEach(function (part) {
      var trimmed = part.trim();
      var lower = trimmed.toLowerCase();
      if (Object.prototype.hasOwnProperty.call(MODIFIER_PARTS, lower)) modifiers[MODIFIER_PARTS[lower]] = true;
      else keys.push(normalKey(trimmed));
    });
    return { modifiers: Object.keys(modifiers).sort().join('+'), keys: keys.sort().join('+') };
  }

  // Two texts are one shortcut when they hold the same key and the same set of modifiers, however
  // each is spelt ("Ctrl+Super+K", "control+win+KeyK").
  function sameShortcut(a, b) {
    var left = parseShortcut(a);
    var right = parseShortcut(b);
    return left.modifiers === right.modifiers && left.keys === right.keys;
  }

  // ---- the card ------------------------------------------------------------------------------------

  var current = {};
  var buttons = {};
  var recording = null;
  var pendingStop = null;
  // The hotkeys failed to register (start-up or `hotkey-error`), with the message when one came.
  var hotkeysFailed = false;

  function resetToDefaults() {
    ACTIONS.forEach(function (action) { current[action.which] = action.shortcut; });
  }

  function drawHotkeys() {
    ACTIONS.forEach(function (action) {
      var button = buttons[action.which];
      if (!button) return;
      var isRecording = recording !== null && recording.which === action.which;
      button.classList.toggle('recording', isRecording);
      if (isRecording) button.textContent = 'Press keys...';
      else button.replaceChildren(formatHotkeyDisplay(current[action.which]));
    });
    app.hooks.redrawActivityHint();
  }

  function buildRows() {
    var rows = document.getElementById('hotkey-rows');
    ACTIONS.forEach(function (action) {
      var row = document.createElement('div');
      row.className = 'settings-row hotkey-row';
      var text = document.createElement('div');
      text.className = 'settings-row-text';
      var label = document.createElement('div');
      label.className = 'settings-label';
      label.textContent = action.label;
      var sub = document.createElement('div');
      sub.className = 'settings-sub';
      sub.textContent = action.description;
      text.append(label, sub);
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'hotkey-button';
      button.setAttribute('data-hotkey', action.which);
      button.setAttribute('aria-label', action.label + ' shortcut');
      row.append(text, button);
      rows.appendChild(row);
      buttons[action.which] = button;
    });
  }

  function drawDefaultHotkeys() {
    resetToDefaults();
    drawHotkeys();
  }

  function requestSavedHotkeys() {
    if (!app.bridge) return;
    app.invoke('get_hotkeys').then(function (saved) {
      if (!Array.isArray(saved)) return;
      var text = function (i) { return typeof saved[i] === 'string' ? saved[i] : ''; };
      if (text(0) !== '') current.dictation = text(0);
      if (text(1) !== '') current.command = text(1);
      current.handsfree = text(2);
      current.paste = text(3);
      drawHotkeys();
    }, function (err) { console.warn('get_hotkeys failed:', err); });
  }

  function applyHotkey(which, text) {
    var taken = ACTIONS.some(function (action) {
      var other = current[action.which];
      return action.which !== which && text !== '' && other !== '' && sameShortcut(other, text);
    });
    if (taken) {
      app.showToast('Already used by another hotkey', 'error');
      drawHotkeys();
      return Promise.resolve(false);
    }
    return app.invoke('change_hotkey', { which: which, shortcutStr: text }).then(function () {
      current[which] = text;
      drawHotkeys();
      return true;
    }, function (err) {
      app.showToast('Failed: ' + app.errorMessage(err), 'error');
      drawHotkeys();
      return false;
    });
  }

  function handleReset() {
    if (!app.bridge) return;
    app.invoke('reset_hotkeys').then(function () {
      drawDefaultHotkeys();
    }, function (err) {
      app.showToast('Failed: ' + app.errorMessage(err), 'error');
    });
  }

  // ---- the recorder --------------------------------------------------------------------------------

  function heldModifiers(event) {
    return { ctrl: event.ctrlKey, shift: event.shiftKey, alt: event.altKey, meta: event.metaKey };
  }

  function modifierNames(held, winName) {
    var names = [];
    if (held.ctrl) names.push('Ctrl');
    if (held.shift) names.push('Shift');
    if (held.alt) names.push('Alt');
    if (held.meta) names.push(winName);
    return names;
  }

  // Keys of a recording reach no other handler and do nothing else.
  function swallow(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  function onRecordKeyDown(event) {
    swallow(event);
    var rec = recording;
    if (!rec) return;
    var anyModifier = event.ctrlKey || event.shiftKey || event.altKey || event.metaKey;
    if (event.code === 'Escape' && !anyModifier) {
      cancelRecording();
      return;
    }
    if (event.code === 'Backspace' && CLEARABLE[rec.which] && current[rec.which] !== '') {
      finishRecording('');
      return;
    }
    if (MODIFIER_KEYS[event.key]) {
      rec.held = heldModifiers(event);
      var names = modifierNames(rec.held, 'Win');
      if (names.length >= 2) buttons[rec.which].textContent = names.join('+') + ' (release to set)';
      else if (names.length === 1) buttons[rec.which].textContent = names[0] + '+...';
      return;
    }
    if (event.code === 'Fn' || event.code === 'Function') return;
    rec.otherKeyPressed = true;
    var key = keyNameForCode(event.code);
    if (key === null) {
      app.showToast('Unsupported key', 'error');
      return;
    }
    if (!anyModifier) {
      app.showToast('Shortcut must include a modifier key (Ctrl, Shift, Alt, or Win)', 'error');
      return;
    }
    finishRecording(modifierNames(heldModifiers(event), 'Super').concat([key]).join('+'));
  }

  function onRecordKeyUp(event) {
    swallow(event);
    var rec = recording;
    if (!rec) return;
    if (!rec.otherKeyPressed && RELEASED_MODIFIERS[event.key]) {
      var names = modifierNames(rec.held, 'Win');
      if (names.length >= 2) {
        finishRecording(names.join('+'));
        return;
      }
    }
    rec.held = heldModifiers(event);
  }

  function onRecordClick(event) {
    var rec = recording;
    if (rec && !buttons[rec.which].contains(event.target)) cancelRecording();
  }

  function onFnKeyRecorded(event) {
    var text = event && typeof event.payload === 'string' && event.payload !== '' ? event.payload : 'Fn';
    finishRecording(text);
  }

  function onFnRecordingError(event) {
    var text = event && typeof event.payload === 'string' && event.payload !== '' ? event.payload
      : 'Fn key unavailable — grant Accessibility permission';
    app.showToast(text, 'error');
  }

  function onAccessibilityGrantedWhileRecording() {
    app.showToast('Accessibility granted — press Fn now to record', 'success');
    app.invoke('start_fn_recording').catch(function (err) { console.warn('start_fn_recording failed:', err); });
  }

  function dropPendingStop() {
    if (pendingStop !== null) clearTimeout(pendingStop);
    pendingStop = null;
  }

  function startRecording(which) {
    if (recording) cancelRecording();
    dropPendingStop();
    var rec = { which: which, held: { ctrl: false, shift: false, alt: false, meta: false },
      otherKeyPressed: false, unlisteners: [], ended: false };
    recording = rec;
    drawHotkeys();
    app.showToast('Recording hotkey — press a key combo (e.g. Ctrl+Shift)', 'info');
    window.addEventListener('keydown', onRecordKeyDown, true);
    window.addEventListener('keyup', onRecordKeyUp, true);
    document.addEventListener('click', onRecordClick);
    [['fn-key-recorded', onFnKeyRecorded], ['fn-recording-error', onFnRecordingError],
      ['accessibility-granted', onAccessibilityGrantedWhileRecording]].forEach(function (pair) {
      app.bridge.listen(pair[0], function (event) { if (recording === rec) pair[1](event); }).then(function (stop) {
        // A registration that completes after the recording ended is undone at once.
        if (rec.ended) stop(); else rec.unlisteners.push(stop);
      }, function (err) { console.warn('listen ' + pair[0] + ' failed:', err); });
    });
    app.invoke('start_fn_recording').catch(function (err) { console.warn('start_fn_recording failed:', err); });
  }

  function endRecording() {
    var rec = recording;
    recording = null;
    if (!rec) return;
    rec.ended = true;
    window.removeEventListener('keydown', onRecordKeyDown, true);
    window.removeEventListener('keyup', onRecordKeyUp, true);
    document.removeEventListener('click', onRecordClick);
    rec.unlisteners.forEach(function (stop) { stop(); });
    rec.unlisteners = [];
    dropPendingStop();
    // The hook resumes a moment later, so the keys released while finishing do not reach it.
    pendingStop = setTimeout(function () {
      pendingStop = null;
      app.invoke('stop_fn_recording').catch(function (err) { console.warn('stop_fn_recording failed:', err); });
    }, STOP_RECORDING_DELAY_MS);
  }

  function finishRecording(text) {
    var rec = recording;
    if (!rec) return;
    endRecording();
    drawHotkeys();
    applyHotkey(rec.which, text);
  }

  function cancelRecording() {
    if (!recording) return;
    endRecording();
    drawHotkeys();
  }

  function onHotkeyButton(event) {
    if (!app.bridge) return;
    var which = event.currentTarget.getAttribute('data-hotkey');
    if (recording && recording.which === which) {
      cancelRecording();
      return;
    }
    startRecording(which);
  }

  // ---- the hotkey warning --------------------------------------------------------------------------

  var hotkeyErrorMessage = null;

  function onHotkeyError(event) {
    hotkeysFailed = true;
    if (event && typeof event.payload === 'string' && event.payload !== '') hotkeyErrorMessage = event.payload;
  }

  function onAccessibilityGranted() {
    if (recording) return;
    hotkeysFailed = false;
    hotkeyErrorMessage = null;
  }

  // Shown after a sign-in, when the hotkeys could not be registered at start-up.
  function showDeferredHotkeyWarning() {
    if (!hotkeysFailed) return;
    app.showToast(hotkeyErrorMessage ||
      'Hotkey registration failed — another app may be using ' + current.dictation, 'error', WARNING_MS);
    hotkeysFailed = false;
    hotkeyErrorMessage = null;
  }

  buildRows();
  app.bind('.hotkey-button', onHotkeyButton);
  app.bind('#hotkeys-reset', handleReset);

  app.register('hotkeys', {
    hooks: {
      drawDefaultHotkeys: drawDefaultHotkeys,
      requestSavedHotkeys: requestSavedHotkeys,
      markHotkeysFailed: function () { hotkeysFailed = true; },
      formatHotkeyDisplay: formatHotkeyDisplay,
      dictationShortcut: function () { return current.dictation; }
    },
    events: { 'hotkey-error': onHotkeyError, 'accessibility-granted': onAccessibilityGranted },
    signIn: showDeferredHotkeyWarning,
    // The shortcuts belong to this computer, not to the account.
    signOut: null
  });

  app.testHelpers.formatHotkeyDisplay = formatHotkeyDisplay;
  app.testHelpers.keyNameForCode = keyNameForCode;
  app.testHelpers.sameShortcut = sameShortcut;
  app.testHelpers.applyHotkey = applyHotkey;
  app.testHelpers.showDeferredHotkeyWarning = showDeferredHotkeyWarning;
});
