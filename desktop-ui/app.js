// The main window's page script: one strict-mode closure, run once when index.html loads. All state
// lives in its variables and in local storage. User texts are always set as text, never as markup.
(function () {
  'use strict';

  // The shell's script bridge (bridge-client.js), looked up once: without it the page runs in
  // browser mode.
  var shared = window.QuilloBridge;
  var bridge = shared.bridge;
  var invoke = shared.invoke;
  var isConnectionServiceError = shared.isConnectionServiceError;

  var VIEWS = ['login', 'activity', 'account', 'customization', 'settings'];
  var VIEW_ALIASES = { home: 'activity', referrals: 'account' };
  var TOAST_DURATION_MS = 4000;
  var TOAST_FADE_MS = 200;
  var DEBOUNCE_MS = 250;
  var BROWSER_MODE_TEXT = 'Running in browser mode — some features require the desktop app';

  // Page state that the features share; lost when the page reloads.
  var state = {
    currentView: 'login',
    signedOut: false,
    authGeneration: 0,
    profile: null,
    recording: false,
    debugBuild: false,
    hotkeysFailed: false,
    referralsGeneration: -1,
    // The signed-in user's access token (the session view keeps it); null while signed out.
    accessToken: null
  };

  // Places where the views (views/*.js) plug their features in: each view sets the hooks it owns
  // when it registers below. These start empty because several views extend them with chainHook:
  // the main page's event listeners, the page's return to view, and what follows every sign-in
  // and every sign-out.
  var hooks = {
    listenMainEvents: function () { return Promise.resolve(); },
    onVisible: function () {},
    afterSignIn: function () {},
    afterSignOut: function () {}
  };

  // ---- local storage ---------------------------------------------------------------------------

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  // ---- views -----------------------------------------------------------------------------------

  function showView(name) {
    var view = Object.prototype.hasOwnProperty.call(VIEW_ALIASES, name) ? VIEW_ALIASES[name] : name;
    if (VIEWS.indexOf(view) < 0) return;
    VIEWS.forEach(function (v) {
      document.getElementById('view-' + v).classList.remove('active');
    });
    document.getElementById('view-' + view).classList.add('active');
    state.currentView = view;
    document.body.setAttribute('data-view', view);
    document.querySelectorAll('.top-bar .tab').forEach(function (tab) {
      tab.classList.toggle('active', tab.getAttribute('data-view') === view);
    });
    if (view !== 'login') {
      hooks.renderAccountTexts();
      hooks.renderUpdateNotices();
    }
    if (view === 'settings') {
      hooks.loadSettingsData();
      hooks.startMicPolling();
    } else {
      hooks.stopMicPolling();
    }
    if (view === 'activity') {
      hooks.refreshGreeting();
      hooks.refreshPermissionBanner();
    }
    if (view === 'account' && state.referralsGeneration !== state.authGeneration) hooks.loadReferrals();
    if (view !== 'login' && state.accessToken && !(state.profile && state.profile.createdAt)) {
      hooks.refreshProfile(3, 250);
    }
    syncPulseVisibility();
  }

  // The native side asks for a view; only "login" is honoured before a profile is loaded.
  function onNavigate(event) {
    var view = event ? event.payload : undefined;
    if (typeof view !== 'string') return;
    if (view !== 'login' && !state.profile) return;
    showView(view);
  }

  // The Vezov window is wanted while someone is signed in and a view other than login shows.
  function syncPulseVisibility() {
    if (!bridge) return;
    var wanted = Boolean(state.accessToken) && !state.signedOut && state.currentView !== 'login' &&
      storageGet('pulse-visible') !== 'false';
    invoke(wanted ? 'show_quillo_bar' : 'hide_quillo_bar').catch(function (err) {
      console.warn('Vezov visibility failed:', err);
    });
  }

  // ---- toasts ----------------------------------------------------------------------------------

  function showToast(message, type, duration) {
    var container = document.getElementById('toast-container');
    var toast = document.createElement('div');
    toast.className = 'toast' + (type ? ' ' + type : '');
    toast.setAttribute('role', type === 'error' ? 'alert' : 'status');
    toast.textContent = String(message);
    container.appendChild(toast);
    var shownFor = typeof duration === 'number' ? duration : TOAST_DURATION_MS;
    setTimeout(function () {
      toast.classList.add('fading');
      setTimeout(function () { toast.remove(); }, TOAST_FADE_MS);
    }, shownFor);
    return toast;
  }

  // ---- de-bounced buttons ------------------------------------------------------------------------

  // One runner per element for both pointer-up and click, so one tap runs the handler once. The
  // target is a selector, or one element (for controls a view draws after start-up).
  function bind(selector, handler) {
    var elements = typeof selector === 'string' ? document.querySelectorAll(selector) : [selector];
    elements.forEach(function (element) {
      var lastAccepted = -Infinity;
      function runner(event) {
        event.preventDefault();
        var now = Date.now();
        if (now - lastAccepted < DEBOUNCE_MS) return;
        lastAccepted = now;
        handler(event);
      }
      element.addEventListener('pointerup', runner);
      element.addEventListener('click', runner);
    });
  }

  // ---- error texts -----------------------------------------------------------------------------

  var FRIENDLY_ERRORS = [
    [['HTTP 502', 'HTTP 503'], 'Service temporarily unavailable — try again'],
    [['HTTP 5'], 'Server error — try again in a moment'],
    [['WebSocket closed'], 'Connection lost — reconnecting...'],
    [['WebSocket connection failed'], 'Connection failed — check your internet'],
    [['Unknown provider'], 'Connection failed'],
    [['Clipboard error', 'Failed to read clipboard'], "Couldn't access clipboard"],
    [['Copy dispatch failed'], "Couldn't copy selected text"],
    [['init failed', 'Key press failed', 'Key click failed', 'Key release failed'], 'Text input failed — restart app'],
    [['Text injection failed', 'Paste failed', 'Failed to paste result'], "Couldn't paste text — try Ctrl+V manually"],
    [['Not authenticated', 'set JWT first'], 'Session expired — please sign in'],
    [['Token request failed', 'Command request failed'], 'Connection issue — try again'],
    [['Token exchange failed'], 'Sign-in failed — please try again'],
    [['Unknown message format'], 'Unexpected response from speech service'],
    [['No text selected'], 'Vaver Avor works on selected text — highlight text first'],
    [['Vaver Avor was not sure how to make that change'],
      'Vaver Avor was not sure how to make that change — try being a bit more specific'],
    [['Vaver Avor could not make that removal cleanly'],
      'Vaver Avor could not make that removal cleanly — try a smaller selection or say exactly what to remove'],
    [[['too long', '10,000']], 'Selected text is too long — 10,000 character limit'],
    [['1-10000 chars'], 'Selected text is too long — 10,000 character limit'],
    [['too long and got truncated'], 'Result was too long — try selecting less text']
  ];

  // A test is a text that must occur, or a list of texts that must all occur.
  function matches(raw, test) {
    if (Array.isArray(test)) return test.every(function (part) { return raw.indexOf(part) >= 0; });
    return raw.indexOf(test) >= 0;
  }

  function friendlyError(raw) {
    if (typeof raw !== 'string') return raw;
    for (var i = 0; i < FRIENDLY_ERRORS.length; i++) {
      var row = FRIENDLY_ERRORS[i];
      if (row[0].some(function (test) { return matches(raw, test); })) return row[1];
    }
    return raw;
  }

  // ---- hardening -------------------------------------------------------------------------------

  function isTextField(element) {
    if (!element) return false;
    var tag = element.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || element.isContentEditable === true;
  }

  function harden() {
    document.addEventListener('contextmenu', function (event) { event.preventDefault(); }, true);
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape') {
        if (!hooks.closeDictationDetail()) hooks.closeCommandDetail();
        return;
      }
      if (!(event.ctrlKey || event.metaKey) || isTextField(event.target)) return;
      var key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
      if (key.length === 1 && 'jrpfgua'.indexOf(key) >= 0) event.preventDefault();
    }, true);
    document.addEventListener('dragover', function (event) { event.preventDefault(); });
    document.addEventListener('drop', function (event) { event.preventDefault(); });
  }

  // ---- modals ----------------------------------------------------------------------------------

  function openModal(overlay) { overlay.classList.remove('hidden'); }
  function closeModal(overlay) { overlay.classList.add('hidden'); }

  // Overlays marked data-overlay-close close on a pointer-up on the overlay itself, not its card.
  function installModalConventions() {
    document.addEventListener('pointerup', function (event) {
      var target = event.target;
      if (target && target.classList && target.classList.contains('modal-overlay') &&
          target.hasAttribute('data-overlay-close')) {
        closeModal(target);
      }
    });
  }

  // ---- window chrome ---------------------------------------------------------------------------

  function bindChrome() {
    bind('[data-window="close"]', function () {
      if (!bridge) return;
      bridge.currentWindow.hide().catch(function (err) { console.warn('Hiding the window failed:', err); });
    });
    bind('[data-window="minimize"]', function () {
      if (!bridge) return;
      bridge.currentWindow.minimize().catch(function (err) { console.warn('Minimizing the window failed:', err); });
    });
    bind('.top-bar .tab', function (event) {
      showView(event.currentTarget.getAttribute('data-view'));
    });
    bind('.top-bar .avatar', function () {
      if (state.currentView !== 'login') showView('account');
    });
  }

  function loadDevPanel() {
    var sheet = document.createElement('link');
    sheet.rel = 'stylesheet';
    sheet.href = 'dev-panel.css';
    document.head.appendChild(sheet);
    var script = document.createElement('script');
    script.src = 'dev-panel.js';
    document.body.appendChild(script);
  }

  // ---- start-up --------------------------------------------------------------------------------

  function errorMessage(err) {
    if (err && typeof err === 'object' && 'message' in err) return err.message;
    return String(err);
  }

  async function init() {
    bindChrome();
    hooks.installTelemetryListeners();
    hooks.installTokenListeners();
    hooks.drawDefaultHotkeys();
    hooks.requestSavedHotkeys();

    if (!bridge) {
      showView('login');
      showToast(BROWSER_MODE_TEXT, 'error');
      return;
    }
    try {
      try {
        var version = await invoke('get_version');
        document.querySelectorAll('.version-text').forEach(function (element) {
          element.textContent = 'v' + version;
        });
      } catch (err) {
        console.warn('get_version failed:', err);
      }
      await invoke('get_connection_status').catch(function (err) {
        console.warn('get_connection_status failed:', err);
      });
      var hotkeysOk = await invoke('get_hotkey_status').catch(function (err) {
        console.warn('get_hotkey_status failed:', err);
        return true;
      });
      if (hotkeysOk === false) state.hotkeysFailed = true;
      await hooks.listenMainEvents();
      await bridge.listen('navigate', onNavigate);
      await hooks.initAuth();
      var authenticated = Boolean(state.accessToken) && !state.signedOut;
      await invoke('mark_auth_ready', { authenticated: authenticated }).catch(function (err) {
        console.warn('mark_auth_ready failed:', err);
      });
      syncPulseVisibility();
      try {
        state.debugBuild = (await invoke('is_dev_build')) === true;
        if (state.debugBuild) loadDevPanel();
      } catch (err) {
        // Without an answer this is no developer build.
      }
      if (state.currentView === 'activity') {
        hooks.loadUserData();
        hooks.loadActivityHistory();
      }
      hooks.renderAppStyleCards();
    } catch (err) {
      showToast('Init error: ' + errorMessage(err), 'error');
      hooks.stopProfilePolling();
      showView('login');
    }
  }

  // Each view's script (views/*.js, loaded before this one) queues a function on
  // window.__quilloViews; it is called once here, before start-up, with the framework, and fills the
  // hooks of its feature. A hook that several views need is extended with chainHook, which runs the
  // earlier handler first (promises are awaited together; a boolean answer is true if either is).
  function chainHook(name, handler) {
    var earlier = hooks[name];
    hooks[name] = function () {
      var first = earlier.apply(null, arguments);
      var second = handler.apply(null, arguments);
      var pending = [first, second].some(function (r) { return r && typeof r.then === 'function'; });
      if (pending) return Promise.all([first, second]).then(function () { return undefined; });
      return first || second;
    };
  }

  // Helpers a view offers to the page tests, merged into the page-test object below.
  var viewTestHelpers = {};
  var framework = {
    bridge: bridge,
    state: state,
    hooks: hooks,
    chainHook: chainHook,
    invoke: invoke,
    storageGet: storageGet,
    showView: showView,
    onNavigate: onNavigate,
    syncPulseVisibility: syncPulseVisibility,
    showToast: showToast,
    bind: bind,
    friendlyError: friendlyError,
    isConnectionServiceError: isConnectionServiceError,
    isTextField: isTextField,
    openModal: openModal,
    closeModal: closeModal,
    errorMessage: errorMessage,
    testHelpers: viewTestHelpers
  };
  (window.__quilloViews || []).forEach(function (register) { register(framework); });

  harden();
  installModalConventions();
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') hooks.onVisible();
  });

  // Page tests reach the helpers through one object; the shell asks for it only in its test run.
  if (bridge && bridge.pageTest === true) {
    window.__quilloPageTest = {
      state: state,
      hooks: hooks,
      showView: showView,
      onNavigate: onNavigate,
      syncPulseVisibility: syncPulseVisibility,
      showToast: showToast,
      bind: bind,
      friendlyError: friendlyError,
      isConnectionServiceError: isConnectionServiceError,
      openModal: openModal,
      closeModal: closeModal
    };
    Object.keys(viewTestHelpers).forEach(function (name) {
      window.__quilloPageTest[name] = viewTestHelpers[name];
    });
  }

  var ready = init();
  if (window.__quilloPageTest) window.__quilloPageTest.ready = ready;
})();
