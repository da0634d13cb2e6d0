// The developer panel of a developer build: a wrench button that opens a panel of developer tools,
// and the live transcript overlay of the activity view. The main page loads this script only when
// `is_dev_build` answers true; it builds all its elements itself and reaches the page through the
// functions the page hands it (window.__quilloDevPanel). User and event texts are set as text.
(function () {
  'use strict';

  var page = window.__quilloDevPanel;
  if (!page || !page.bridge) return;

  var LIVE_STATE_MS = 1000;
  var EVENT_LOG_SIZE = 50;
  var EVENT_PAYLOAD_CHARS = 80;
  var DEFAULT_MODEL = 'u3-rt-pro';
  var OTHER_MODEL = 'universal-streaming-english';

  // Events written into the event log, and those heard for the overlay only: the pages' table.
  var LOGGED_EVENTS = window.QuilloEventNames.developerLogged;
  var UNLOGGED_EVENTS = window.QuilloEventNames.developerUnlogged;

  // The overlay's status text for each dictation state.
  var STATUS_TEXTS = {
    idle: 'Ready', starting: 'Starting...', recording: 'Recording', requesting_token: 'Connecting...',
    connecting: 'Connecting...', styling: 'Styling...', reconnecting: 'Reconnecting...'
  };
  // The states in which the overlay takes the activity list's place.
  var OVERLAY_STATES = ['starting', 'recording', 'requesting_token', 'connecting', 'styling', 'reconnecting'];

  var LATENCY_FIGURES = [['totalMs', 'total'], ['stopToFeMs', 'stop→FE'], ['feToFinalMs', 'FE→final'],
    ['pipelineMs', 'pipeline'], ['injectDurationMs', 'paste']];

  var el = page.el;

  function button(label, onClick) {
    var b = el('button', 'dev-btn', label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function errorText(err) {
    if (err && typeof err === 'object' && 'message' in err) return String(err.message);
    return String(err);
  }

  function copyToClipboard(text) {
    if (!navigator.clipboard) return Promise.reject(new Error('no clipboard'));
    return navigator.clipboard.writeText(text);
  }

  // A button whose label reads `done` for `ms` after its copy succeeded.
  function flashLabel(b, done, ms) {
    var label = b.textContent;
    b.textContent = done;
    setTimeout(function () { b.textContent = label; }, ms);
  }

  // ---- the panel -----------------------------------------------------------------------------------

  // The wrench is drawn, not a glyph: the system may have no font with one.
  function wrenchIcon() {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', '18');
    svg.setAttribute('height', '18');
    svg.setAttribute('aria-hidden', 'true');
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', 'M14.7 6.3a4 4 0 0 0-5.4 5.4L3.6 17.4a1.4 1.4 0 0 0 2 2l5.7-5.7a4 4 0 0 0 ' +
      '5.4-5.4l-2.5 2.5-2-2 2.5-2.5z');
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', '1.8');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
    return svg;
  }

  var wrench = el('button', 'dev-wrench');
  wrench.appendChild(wrenchIcon());
  wrench.type = 'button';
  wrench.title = 'Dev Tools';
  wrench.setAttribute('aria-label', 'Dev Tools');
  var panel = el('aside', 'dev-panel hidden');
  panel.setAttribute('aria-label', 'Dev Tools');
  var header = el('header', 'dev-header');
  header.appendChild(el('span', 'dev-title', 'Dev Tools'));
  header.appendChild(el('span', 'dev-badge', 'debug build'));
  panel.appendChild(header);

  function section(title, open) {
    var box = el('section', 'dev-section' + (open ? ' open' : ''));
    var head = el('button', 'dev-section-title', title);
    head.type = 'button';
    head.setAttribute('aria-expanded', open ? 'true' : 'false');
    head.addEventListener('click', function () {
      var nowOpen = box.classList.toggle('open');
      head.setAttribute('aria-expanded', nowOpen ? 'true' : 'false');
    });
    var body = el('div', 'dev-section-body');
    box.appendChild(head);
    box.appendChild(body);
    panel.appendChild(box);
    return body;
  }

  function buttonRow(parent, buttons) {
    var row = el('div', 'dev-buttons');
    buttons.forEach(function (b) { row.appendChild(b); });
    parent.appendChild(row);
    return row;
  }

  // ---- Event Triggers: changes of the page alone, no native call ----------------------------------

  var triggers = section('Event Triggers', true);
  buttonRow(triggers, [
    button('Update Available', function () { page.hooks.offerUpdate('99.0.0'); }),
    button('Dict: Recording', function () { onDictationState('recording'); }),
    button('Dict: Starting', function () { onDictationState('starting'); }),
    button('Dict: Idle', function () { onDictationState('idle'); }),
    button('Dictation Error', function () { page.showToast('STT connection failed', 'error'); }),
    button('Cmd: Copying', function () { page.hooks.showCommandCard('copying'); }),
    button('Cmd: Recording', function () { page.hooks.showCommandCard('recording'); }),
    button('Cmd: Processing', function () { page.hooks.showCommandCard('processing'); }),
    button('Cmd: Done', function () { page.hooks.showCommandCard('done'); }),
    button('Command Error', function () { page.showToast('No instruction heard', 'error'); }),
    button('Hotkey Failed', function () {
      page.showToast('Global hotkeys failed to register. Restart the app.', 'error');
    }),
    button('JWT Expired', function () { page.showToast('Session expired. Please sign in again.', 'error'); }),
    button('Style Active', function () { onStyleActive({ appName: 'VS Code' }); }),
    button('Review Prompt', function () { page.hooks.openReviewPrompt(); })
  ]);

  // ---- STT Engine ------------------------------------------------------------------------------------

  var engine = section('STT Engine', false);
  var engineLabel = el('label', 'dev-field');
  engineLabel.appendChild(el('span', null, 'Engine'));
  var engineSelect = el('select', 'dev-select');
  [['', 'Default (' + DEFAULT_MODEL + ')'], [OTHER_MODEL, OTHER_MODEL]].forEach(function (pair) {
    var option = el('option', null, pair[1]);
    option.value = pair[0];
    engineSelect.appendChild(option);
  });
  engineLabel.appendChild(engineSelect);
  engine.appendChild(engineLabel);
  page.invoke('get_speech_model').then(function (model) {
    engineSelect.value = model === OTHER_MODEL ? OTHER_MODEL : '';
  }, function (err) {
    console.warn('get_speech_model failed:', errorText(err));
  });
  engineSelect.addEventListener('change', function () {
    var model = engineSelect.value === '' ? null : engineSelect.value;
    page.invoke('set_speech_model', { model: model }).then(function () {
      page.showToast('STT engine: ' + (model === null ? DEFAULT_MODEL : model), 'success');
    }, function (err) {
      page.showToast('Failed: ' + errorText(err), 'error');
    });
  });

  // ---- UI Debug --------------------------------------------------------------------------------------

  var uiDebug = section('UI Debug', false);
  var overlayLabel = el('label', 'dev-check');
  var overlayCheck = el('input');
  overlayCheck.type = 'checkbox';
  overlayLabel.appendChild(overlayCheck);
  overlayLabel.appendChild(el('span', null, 'Overlay'));
  uiDebug.appendChild(overlayLabel);
  overlayCheck.addEventListener('change', function () { setOverlayEnabled(overlayCheck.checked); });

  // ---- Live State --------------------------------------------------------------------------------------

  var live = section('Live State', false);
  var grid = el('dl', 'dev-grid');
  live.appendChild(grid);
  var liveCells = {};
  ['version', 'dictation', 'command', 'speech model', 'connected', 'hotkeys', 'jwt', 'jwt expiry']
    .forEach(function (name) {
      grid.appendChild(el('dt', null, name));
      liveCells[name] = grid.appendChild(el('dd', null, '-'));
      liveCells[name].setAttribute('data-row', name);
    });
  var latencyLine = el('p', 'dev-latency');
  latencyLine.appendChild(el('span', 'dev-latency-label', 'Last Latency:'));
  var latencyText = latencyLine.appendChild(el('span', 'dev-latency-text', '-'));
  live.appendChild(latencyLine);

  function expiryText(token, now) {
    if (!token) return '-';
    var exp = page.tokenExpiry(token);
    if (exp === null) return '-';
    var left = Math.floor((exp * 1000 - now) / 1000);
    if (left <= 0) return 'EXPIRED';
    return Math.floor(left / 60) + 'm ' + (left % 60) + 's';
  }

  function shown(value) {
    if (value === null || value === undefined) return 'null';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  var refreshing = false;
  var liveTimer = null;

  // One refresh of the grid; skipped while the previous one still waits for its answers.
  function refreshLiveState() {
    if (refreshing) return;
    refreshing = true;
    var ask = function (command, cell, format) {
      return page.invoke(command).then(function (value) {
        liveCells[cell].textContent = format ? format(value) : shown(value);
      }, function () {
        liveCells[cell].textContent = '?';
      });
    };
    liveCells.jwt.textContent = page.profile() ? 'present' : 'none';
    liveCells['jwt expiry'].textContent = expiryText(page.accessToken(), Date.now());
    Promise.all([
      ask('get_version', 'version'),
      ask('get_dictation_state', 'dictation'),
      ask('get_command_state', 'command'),
      ask('get_speech_model', 'speech model', function (model) {
        return model === null || model === undefined ? 'default (' + DEFAULT_MODEL + ')' : shown(model);
      }),
      ask('get_connection_status', 'connected'),
      ask('get_hotkey_status', 'hotkeys')
    ]).then(function () { refreshing = false; });
  }

  function startLiveState() {
    if (liveTimer !== null) return;
    refreshLiveState();
    liveTimer = setInterval(refreshLiveState, LIVE_STATE_MS);
  }

  function stopLiveState() {
    clearInterval(liveTimer);
    liveTimer = null;
  }

  function onSessionLatency(figures) {
    if (!figures || typeof figures !== 'object') return;
    var parts = LATENCY_FIGURES.filter(function (pair) {
      return typeof figures[pair[0]] === 'number';
    }).map(function (pair) {
      return pair[1] + '=' + figures[pair[0]] + 'ms';
    });
    latencyText.textContent = parts.length ? parts.join(' | ') : '-';
  }

  // ---- Context Inspector -------------------------------------------------------------------------------

  var contextBox = section('Context Inspector', false);
  var contextLines = contextBox.appendChild(el('div', 'dev-context', 'Waiting for dictation…'));
  var lastContext = null;
  var copyContext = button('Copy Context JSON', function () {
    if (lastContext === null) return;
    copyToClipboard(JSON.stringify(lastContext, null, 2)).then(function () {
      flashLabel(copyContext, '✓ Copied', 1500);
    }, function (err) {
      console.warn('Copying the context failed:', errorText(err));
    });
  });
  buttonRow(contextBox, [copyContext]);

  function onContextDebug(payload) {
    lastContext = payload === undefined ? null : payload;
    contextLines.textContent = '';
    if (payload && typeof payload === 'object') {
      Object.keys(payload).forEach(function (key) {
        contextLines.appendChild(el('div', 'dev-context-line', key + ': ' + shown(payload[key])));
      });
    } else {
      contextLines.appendChild(el('div', 'dev-context-line', shown(payload)));
    }
  }

  // ---- Event Log -----------------------------------------------------------------------------------------

  var logBox = section('Event Log', false);
  var logList = logBox.appendChild(el('div', 'dev-log'));
  var logLines = [];

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function timeText(date) {
    var ms = date.getMilliseconds();
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds()) + '.' +
      (ms < 100 ? (ms < 10 ? '00' : '0') : '') + ms;
  }

  // Tokens and one-time codes in a payload (a sign-in's auth-complete) never reach the log's text,
  // which the panel shows and copies.
  var SECRET_KEYS = /^(accessToken|refreshToken|access_token|refresh_token|idToken|id_token|jwt|token|code)$/i;

  function withoutSecrets(key, value) {
    return SECRET_KEYS.test(key) && typeof value === 'string' ? '[hidden]' : value;
  }

  function logEvent(name, payload) {
    var line = '[' + timeText(new Date()) + '] ' + name;
    if (payload !== undefined && payload !== null) {
      line += ': ' + String(JSON.stringify(payload, withoutSecrets)).slice(0, EVENT_PAYLOAD_CHARS);
    }
    logLines.push(line);
    if (logLines.length > EVENT_LOG_SIZE) logLines.shift();
    logList.appendChild(el('div', 'dev-log-line', line));
    while (logList.childElementCount > EVENT_LOG_SIZE) logList.removeChild(logList.firstChild);
    logList.scrollTop = logList.scrollHeight;
  }

  var copyLog = button('Copy', function () {
    copyToClipboard(logLines.join('\n')).then(function () {
      flashLabel(copyLog, 'Copied!', 1000);
    }, function (err) {
      console.warn('Copying the event log failed:', errorText(err));
    });
  });
  buttonRow(logBox, [copyLog, button('Clear', function () {
    logLines = [];
    logList.textContent = '';
  })]);

  // ---- Quick Actions -----------------------------------------------------------------------------------

  var actions = section('Quick Actions', false);
  buttonRow(actions, [
    button('Force Token Refresh', function () {
      page.showToast('Refreshing token...', 'info');
      Promise.resolve().then(function () { return page.refreshAccessToken(); }).then(function (ok) {
        if (ok) page.showToast('Token refreshed', 'success');
        else page.showToast('Refresh returned false', 'error');
      }, function (err) {
        page.showToast('Refresh failed: ' + errorText(err), 'error');
      });
    }),
    button('Copy Debug Snapshot', function () {
      var answer = function (command) {
        return page.invoke(command).catch(function (err) { return 'error: ' + errorText(err); });
      };
      Promise.all(['get_dictation_state', 'get_command_state', 'get_connection_status', 'get_hotkey_status',
        'get_version'].map(answer)).then(function (values) {
        var snapshot = {
          profile: page.profile(),
          dictation: values[0],
          command: values[1],
          connection: values[2],
          hotkeys: values[3],
          version: values[4],
          timestamp: new Date().toISOString()
        };
        return copyToClipboard(JSON.stringify(snapshot, null, 2));
      }).then(function () {
        page.showToast('Debug snapshot copied', 'success');
      }, function () {
        page.showToast('Copy failed', 'error');
      });
    }),
    button('Open DevTools', function () {
      page.invoke('open_devtools').catch(function (err) {
        page.showToast('DevTools: ' + errorText(err), 'error');
      });
    }),
    button('Toggle Live Overlay', function () { setOverlayEnabled(!overlayEnabled); }),
    button('Fix Accessibility (macOS)', function () {
      page.invoke('fix_accessibility').then(function (answerText) {
        page.showToast(String(answerText), 'success');
      }, function (err) {
        page.showToast(errorText(err), 'error');
      });
    }),
    button('Fake Update Available', function () {
      page.invoke('emit_fake_update', { version: '9.9.9' }).catch(function () {
        page.showToast('emit_fake_update not available', 'error');
      });
    })
  ]);

  wrench.addEventListener('click', function () {
    var open = panel.classList.toggle('hidden') === false;
    wrench.classList.toggle('active', open);
    if (open) startLiveState();
    else stopLiveState();
  });

  // ---- the live transcript overlay ---------------------------------------------------------------------

  var overlayEnabled = false;  // off at every start
  var overlay = el('section', 'dev-overlay hidden');
  overlay.setAttribute('aria-label', 'Live transcript');
  var statusRow = overlay.appendChild(el('div', 'dev-overlay-status'));
  var statusDot = statusRow.appendChild(el('span', 'dev-overlay-dot'));
  var statusText = statusRow.appendChild(el('span', 'dev-overlay-status-text', STATUS_TEXTS.idle));
  var micLine = overlay.appendChild(el('div', 'dev-overlay-mic hidden'));
  var levelTrack = overlay.appendChild(el('div', 'dev-overlay-level'));
  var levelBar = levelTrack.appendChild(el('div', 'dev-overlay-level-bar'));
  var transcriptBox = overlay.appendChild(el('div', 'dev-overlay-transcript'));
  var finalText = transcriptBox.appendChild(el('span', 'dev-overlay-final'));
  var partialText = transcriptBox.appendChild(el('span', 'dev-overlay-partial'));
  var figures = overlay.appendChild(el('div', 'dev-overlay-figures'));
  figures.appendChild(el('span', null, 'Words:'));
  var wordsText = figures.appendChild(el('span', 'dev-overlay-words', '0'));
  figures.appendChild(el('span', null, 'Session:'));
  var sessionText = figures.appendChild(el('span', 'dev-overlay-session', '0:00'));

  var dictationState = 'idle';
  var session = { text: '', words: 0, startedAt: 0, timer: null };

  function elapsedText(ms) {
    var seconds = Math.max(0, Math.floor(ms / 1000));
    return Math.floor(seconds / 60) + ':' + two(seconds % 60);
  }

  function tickSession() {
    sessionText.textContent = elapsedText(Date.now() - session.startedAt);
  }

  function beginSession() {
    session.text = '';
    session.words = 0;
    session.startedAt = Date.now();
    finalText.textContent = '';
    partialText.textContent = '';
    wordsText.textContent = '0';
    levelBar.style.width = '0%';
    levelBar.classList.remove('loud');
    tickSession();
    clearInterval(session.timer);
    session.timer = setInterval(tickSession, 1000);
  }

  function endSession() {
    clearInterval(session.timer);
    session.timer = null;
  }

  function renderOverlay() {
    var wanted = overlayEnabled && OVERLAY_STATES.indexOf(dictationState) >= 0;
    overlay.classList.toggle('hidden', !wanted);
    var list = document.getElementById('activity-list');
    if (list) list.classList.toggle('dev-replaced', wanted);
  }

  function setStatus(text, recording) {
    statusText.textContent = text;
    statusDot.classList.toggle('recording', Boolean(recording));
  }

  function onDictationState(value) {
    var next = typeof value === 'string' ? value : (value && typeof value.state === 'string' ? value.state : '');
    if (next === '') return;
    var wasIdle = OVERLAY_STATES.indexOf(dictationState) < 0;
    if (next === 'reconnecting') {
      // Only the label changes; the session goes on.
      setStatus(STATUS_TEXTS.reconnecting, false);
      dictationState = next;
      renderOverlay();
      return;
    }
    if (OVERLAY_STATES.indexOf(next) >= 0 && wasIdle) beginSession();
    if (OVERLAY_STATES.indexOf(next) < 0) endSession();
    dictationState = next;
    // "processing" keeps the last status: the overlay gives the list its place back meanwhile.
    if (Object.prototype.hasOwnProperty.call(STATUS_TEXTS, next)) setStatus(STATUS_TEXTS[next], next === 'recording');
    renderOverlay();
  }

  function onStyleActive(payload) {
    var name = payload && typeof payload.appName === 'string' ? payload.appName : '';
    setStatus('Recording (' + name + ' style)', true);
  }

  function onEffectiveMic(payload) {
    var overridden = payload && payload.overridden === true && typeof payload.name === 'string';
    micLine.classList.toggle('hidden', !overridden);
    micLine.textContent = overridden ? 'Using ' + payload.name + ' for best accuracy' : '';
  }

  function onAudioLevel(level) {
    var value = typeof level === 'number' && isFinite(level) ? Math.max(0, level) : 0;
    var percent = Math.min(value * 500, 100);
    levelBar.style.width = percent + '%';
    levelBar.classList.toggle('loud', percent > 80);
  }

  function countWords(text) {
    var trimmed = String(text).trim();
    return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
  }

  function onTranscriptFinal(payload) {
    var text = typeof payload === 'string' ? payload : (payload && typeof payload.text === 'string' ? payload.text : '');
    var type = payload && typeof payload === 'object' ? payload.type : undefined;
    if (type === 'newline') {
      var breaks = (text.match(/\n/g) || []).length >= 2 ? '\n\n' : '\n';
      session.text = session.text.replace(/ $/, '') + breaks;
    } else if (type === 'punctuation') {
      session.text = session.text.replace(/ $/, '') + text + ' ';
    } else {
      session.text += text + ' ';
      session.words += countWords(text);
    }
    finalText.textContent = session.text;
    partialText.textContent = '';
    wordsText.textContent = String(session.words);
  }

  function onTranscriptPartial(payload) {
    partialText.textContent = typeof payload === 'string' ? payload : '';
  }

  function setOverlayEnabled(on) {
    overlayEnabled = Boolean(on);
    overlayCheck.checked = overlayEnabled;
    page.showToast(overlayEnabled ? 'Live transcript overlay enabled' : 'Live transcript overlay disabled');
    renderOverlay();
  }

  // ---- wiring ------------------------------------------------------------------------------------------

  var handlers = {
    'dictation-state': onDictationState,
    'style-active': onStyleActive,
    'effective-mic': onEffectiveMic,
    'audio-level': onAudioLevel,
    'transcript-final': onTranscriptFinal,
    'transcript-partial': onTranscriptPartial,
    'session-latency': onSessionLatency,
    'context-debug': onContextDebug
  };
  LOGGED_EVENTS.concat(UNLOGGED_EVENTS).forEach(function (name) {
    var logged = LOGGED_EVENTS.indexOf(name) >= 0;
    page.bridge.listen(name, function (event) {
      var payload = event ? event.payload : undefined;
      if (logged) logEvent(name, payload);
      if (handlers[name]) handlers[name](payload);
    });
  });

  var activity = document.getElementById('view-activity');
  var list = document.getElementById('activity-list');
  if (activity && list) list.parentNode.insertBefore(overlay, list);
  document.body.appendChild(wrench);
  document.body.appendChild(panel);
})();
