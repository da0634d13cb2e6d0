// Sign-in and the account session: the login view (e-mail, registration, browser sign-in), the
// access token in page memory and its renewal, the profile refresh and polling, sign-out and the
// two links that need the session (password reset, support). The refresh token stays native; the
// page only passes it on and never logs or shows either token.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  // The web site and the built-in API base URL: the native defaults.
  var SITE_ORIGIN = app.siteOrigin;
  var DEFAULT_API_URL = SITE_ORIGIN + '/api';

  var GOOGLE_GUARD_MS = 120000;
  var POLL_MS = 60000;
  var POLL_MAX_MS = 300000;
  var POLL_JITTER_MS = 5000;
  var REFRESH_LEAD_MS = 60000;
  var REFRESH_SOON_MS = 1000;
  var REFRESH_UNKNOWN_MS = 600000;
  // The longest wait a browser timer holds; a longer one would fire at once.
  var TIMER_MAX_MS = 2147483647;
  var SESSION_EXPIRED_TEXT = 'Session expired. Please sign in again.';

  var state = app.state;
  var hooks = app.hooks;

  var session = {
    lastRefreshToken: null,
    refreshInFlight: null,
    refreshTimer: null,
    pollRun: 0,
    pollTimer: null,
    pollDelay: POLL_MS,
    pollsDone: 0,
    apiUrl: null,
    registerMode: false,
    googleGuard: null
  };

  var byId = app.byId;
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  function warn(what) { return function (err) { console.warn(what, app.errorMessage(err)); }; }

  // ---- links -----------------------------------------------------------------------------------

  // Only web addresses leave the page; anything else (javascript:, data:) is refused.
  function isWebAddress(url) {
    try {
      var protocol = new URL(url).protocol;
      return protocol === 'https:' || protocol === 'http:';
    } catch (e) {
      return false;
    }
  }

  function openExternal(url) {
    return app.invoke('open_url', { url: url }).catch(function () {
      if (isWebAddress(url)) window.open(url, '_blank', 'noopener');
    });
  }

  // ---- the web service ---------------------------------------------------------------------------

  function getApiUrl() {
    if (!session.apiUrl) {
      session.apiUrl = app.invoke('get_api_url').then(function (url) {
        return typeof url === 'string' && url ? url : DEFAULT_API_URL;
      }, function () { return DEFAULT_API_URL; });
    }
    return session.apiUrl;
  }

  // GET /me with the page's own token; nothing without one, a failure for any status but 2xx.
  async function fetchMe(token) {
    var bearer = token || state.accessToken;
    if (!bearer) return null;
    var base = await getApiUrl();
    var response = await fetch(base + '/me', { headers: { Authorization: 'Bearer ' + bearer } });
    if (!response.ok) {
      var failure = new Error('Profile fetch failed: ' + response.status);
      failure.status = response.status;
      throw failure;
    }
    return response.json();
  }

  function postJson(path, body) {
    return getApiUrl().then(function (base) {
      return fetch(base + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body)
      });
    });
  }

  function currentRefreshToken() {
    if (session.lastRefreshToken) return Promise.resolve(session.lastRefreshToken);
    return app.invoke('load_refresh_token').then(function (token) {
      return typeof token === 'string' && token ? token : null;
    }, function () { return null; });
  }

  // ---- the access token --------------------------------------------------------------------------

  // The `exp` of a JSON Web Token (seconds since 1970), or null when it cannot be read.
  function tokenExpiry(token) {
    try {
      var part = String(token).split('.')[1];
      if (!part) return null;
      var base64 = part.replace(/-/g, '+').replace(/_/g, '/');
      while (base64.length % 4 !== 0) base64 += '=';
      var payload = JSON.parse(atob(base64));
      var exp = payload && payload.exp;
      return typeof exp === 'number' && isFinite(exp) ? exp : null;
    } catch (e) {
      return null;
    }
  }

  // The wait before renewing `token`: a minute before it expires, soon when that has passed, ten
  // minutes when its expiry cannot be read.
  function tokenRefreshDelay(token, now) {
    var exp = tokenExpiry(token);
    if (exp === null) return REFRESH_UNKNOWN_MS;
    var delay = exp * 1000 - now - REFRESH_LEAD_MS;
    if (delay <= 0) return REFRESH_SOON_MS;
    return Math.min(delay, TIMER_MAX_MS);
  }

  function cancelTokenRefresh() {
    clearTimeout(session.refreshTimer);
    session.refreshTimer = null;
  }

  function scheduleTokenRefresh(token) {
    cancelTokenRefresh();
    var delay = tokenRefreshDelay(token, Date.now());
    session.refreshTimer = setTimeout(function () {
      session.refreshTimer = null;
      currentRefreshToken().then(function (refreshToken) {
        if (refreshToken) refreshAccessToken(refreshToken);
      });
    }, delay);
    return delay;
  }

  // Renews the access token; every caller while one renewal runs shares it. Resolves true when a
  // new token is in place. Without a refresh token given, the last or the stored one is used.
  function refreshAccessToken(refreshToken) {
    if (session.refreshInFlight) return session.refreshInFlight;
    var flight = (async function () {
      try {
        var token = refreshToken || await currentRefreshToken();
        if (!token) return false;
        var answer;
        try {
          answer = await app.invoke('refresh_access_token', { refreshToken: token });
        } catch (err) {
          console.warn('Token refresh failed:', app.errorMessage(err));
          return false;
        }
        if (state.signedOut) return false;
        if (typeof answer !== 'string' || !answer) {
          await clearAuth();
          app.showView('login');
          app.showToast(SESSION_EXPIRED_TEXT, 'error', 8000);
          return false;
        }
        state.accessToken = answer;
        scheduleTokenRefresh(answer);
        refreshFullProfile(4, 300);
        return true;
      } catch (err) {
        console.warn('Token refresh failed:', app.errorMessage(err));
        return false;
      }
    })();
    session.refreshInFlight = flight;
    flight.then(function () {
      if (session.refreshInFlight === flight) session.refreshInFlight = null;
    });
    return flight;
  }

  // ---- the profile -------------------------------------------------------------------------------

  function hasCreatedAt(profile) {
    return Boolean(profile && typeof profile === 'object' && (profile.createdAt || profile.created_at));
  }

  // Loads the profile with its creation date; tries GET /me itself when the command gives none.
  async function refreshFullProfile(attempts, delayMs) {
    var tries = attempts > 0 ? attempts : 3;
    var wait = typeof delayMs === 'number' ? delayMs : 250;
    if (state.signedOut) return;
    var generation = state.authGeneration;
    var current = function () { return !state.signedOut && generation === state.authGeneration; };
    var lastError = null;
    for (var attempt = 1; attempt <= tries; attempt++) {
      try {
        var profile = await app.invoke('fetch_user_profile');
        if (!current() || !profile) return;
        if (!hasCreatedAt(profile)) {
          var own = await fetchMe().catch(function () { return null; });
          if (own && typeof own === 'object') profile = own;
        }
        if (current()) hooks.applyFetchedProfile(profile);
        return;
      } catch (err) {
        lastError = err;
        try {
          var fallback = await fetchMe();
          if (fallback) {
            if (current()) hooks.applyFetchedProfile(fallback);
            return;
          }
        } catch (fallbackError) {
          lastError = fallbackError;
        }
      }
      if (!current()) return;
      if (attempt < tries) await sleep(wait);
    }
    console.warn('Full profile refresh failed:', app.errorMessage(lastError));
  }

  // The settings view's profile load: GET /me, renewing the token once on 401.
  async function loadSettingsProfile() {
    var apply = function (answer) {
      if (state.signedOut || !answer || typeof answer !== 'object') return;
      hooks.applyFetchedProfile(answer.user && typeof answer.user === 'object' ? answer.user : answer);
    };
    try {
      apply(await fetchMe());
    } catch (err) {
      if (state.signedOut) return;
      if (err && err.status === 401) {
        var refreshToken = await currentRefreshToken();
        if (state.signedOut) return;
        if (refreshToken && await refreshAccessToken(refreshToken)) {
          if (state.signedOut) return;
          try {
            apply(await fetchMe());
          } catch (again) {
            console.warn('Failed to load profile:', app.errorMessage(again));
          }
          return;
        }
        if (state.signedOut) return;
        await clearAuth();
        app.showView('login');
        return;
      }
      console.warn('Failed to load profile:', app.errorMessage(err));
    }
  }

  // ---- profile polling ---------------------------------------------------------------------------

  function armPoll(run) {
    clearTimeout(session.pollTimer);
    session.pollTimer = setTimeout(async function () {
      if (run !== session.pollRun || state.signedOut) return;
      await pollProfile();
      if (run !== session.pollRun || state.signedOut) return;
      armPoll(run);
    }, session.pollDelay);
  }

  function startProfilePolling() {
    session.pollRun += 1;
    session.pollDelay = POLL_MS;
    armPoll(session.pollRun);
  }

  function stopProfilePolling() {
    session.pollRun += 1;
    clearTimeout(session.pollTimer);
    session.pollTimer = null;
  }

  async function pollProfile() {
    if (state.signedOut || state.recording || document.visibilityState === 'hidden') return;
    var generation = state.authGeneration;
    try {
      var profile = await app.invoke('fetch_user_profile');
      if (generation === state.authGeneration && !state.signedOut && profile) {
        hooks.applyFetchedProfile(profile);
      }
      session.pollDelay = POLL_MS;
    } catch (err) {
      if (String(err).indexOf('401') >= 0) {
        await refreshAccessToken();
      } else {
        session.pollDelay = Math.min(session.pollDelay * 2, POLL_MAX_MS) + Math.round(Math.random() * POLL_JITTER_MS);
      }
    }
    session.pollsDone += 1;
  }

  // ---- signing in --------------------------------------------------------------------------------

  function showError(text) {
    var line = byId('auth-error');
    line.textContent = text;
    line.classList.remove('hidden');
  }

  function hideError() {
    var line = byId('auth-error');
    line.textContent = '';
    line.classList.add('hidden');
  }

  function setBusy(button, text) {
    button.disabled = true;
    button.classList.add('busy');
    var label = button.querySelector('.button-text');
    if (!button.hasAttribute('data-idle-text')) button.setAttribute('data-idle-text', label.textContent);
    if (typeof text === 'string') label.textContent = text;
  }

  function restore(button) {
    button.disabled = false;
    button.classList.remove('busy');
    if (button.hasAttribute('data-idle-text')) {
      button.querySelector('.button-text').textContent = button.getAttribute('data-idle-text');
      button.removeAttribute('data-idle-text');
    }
  }

  // Applies a sign-in answer ({accessToken, refreshToken, user}) of the e-mail or browser sign-in.
  async function handleAuthSuccess(answer) {
    if (state.signedOut || !answer || typeof answer !== 'object') return;
    if (typeof answer.refreshToken === 'string' && answer.refreshToken) {
      session.lastRefreshToken = answer.refreshToken;
      await app.invoke('store_refresh_token', { token: answer.refreshToken }).catch(warn('Storing the session failed:'));
    }
    if (typeof answer.accessToken === 'string' && answer.accessToken) {
      state.accessToken = answer.accessToken;
      await app.invoke('set_jwt', { token: answer.accessToken }).catch(warn('set_jwt failed:'));
      scheduleTokenRefresh(answer.accessToken);
    }
    var user = answer.user;
    if (user && typeof user === 'object') {
      if (hasCreatedAt(user)) {
        hooks.applyFetchedProfile(user);
      } else {
        hooks.setPartialProfile(user);
        hooks.fetchStats();
      }
    }
  }

  // Every view's own step after a sign-in, then the profile polling.
  function afterSignIn(profileSettled) {
    app.runSignInSteps(profileSettled);
    startProfilePolling();
  }

  function readForm() {
    return {
      name: byId('auth-name').value.trim(),
      email: byId('auth-email').value.trim(),
      password: byId('auth-password').value,
      confirm: byId('auth-confirm').value
    };
  }

  // The first problem of the form, or null.
  function validateAuthForm(form, registering) {
    if (!form.email || !form.password) return 'Email and password are required.';
    if (registering && !form.name) return 'Name is required.';
    if (registering && form.password.length < 8) return 'Password must be at least 8 characters.';
    if (registering && form.confirm !== form.password) return 'Passwords do not match.';
    return null;
  }

  async function handleEmailAuth() {
    if (!app.bridge) return;
    var button = byId('auth-submit');
    if (button.disabled) return;
    var registering = session.registerMode;
    var form = readForm();
    var problem = validateAuthForm(form, registering);
    if (problem) {
      showError(problem);
      return;
    }
    hideError();
    setBusy(button);
    hooks.forgetProfileAndStats();
    try {
      var answer = await app.invoke('auth_request', registering
        ? { endpoint: '/auth/register', body: { email: form.email, password: form.password, name: form.name } }
        : { endpoint: '/auth/login', body: { email: form.email, password: form.password } });
      state.signedOut = false;
      state.authGeneration += 1;
      await handleAuthSuccess(answer);
      await refreshFullProfile(4, 300);
      byId('auth-password').value = '';
      byId('auth-confirm').value = '';
      app.showView('activity');
      afterSignIn();
    } catch (err) {
      showError(typeof err === 'string' ? err : (err && err.message) || 'Authentication failed');
    } finally {
      restore(button);
    }
  }

  function restoreGoogleButton() {
    clearTimeout(session.googleGuard);
    session.googleGuard = null;
    restore(byId('google-button'));
  }

  async function handleGoogleLogin() {
    if (!app.bridge) return;
    var button = byId('google-button');
    if (button.disabled) return;
    hideError();
    setBusy(button, 'Waiting for browser...');
    hooks.forgetProfileAndStats();
    // The browser may stop at an error page and never come back.
    clearTimeout(session.googleGuard);
    session.googleGuard = setTimeout(function () {
      session.googleGuard = null;
      if (button.disabled) restore(button);
    }, GOOGLE_GUARD_MS);
    try {
      await app.invoke('start_google_oauth', { referralCode: null });
    } catch (err) {
      showError(typeof err === 'string' ? err : app.errorMessage(err));
      restoreGoogleButton();
    }
  }

  async function onAuthComplete(event) {
    try {
      state.signedOut = false;
      state.authGeneration += 1;
      hooks.forgetProfileAndStats();
      await handleAuthSuccess(event && event.payload);
      await refreshFullProfile(4, 300);
      hideError();
      app.showView('activity');
      afterSignIn();
    } catch (err) {
      var text = app.friendlyError(app.errorMessage(err)) || 'Google sign-in failed';
      showError(text);
      app.showToast(text, 'error');
      app.showView('login');
    } finally {
      restoreGoogleButton();
    }
  }

  function onAuthError(event) {
    restoreGoogleButton();
    var payload = event ? event.payload : '';
    var text = typeof payload === 'string' ? app.friendlyError(payload) : '';
    if (!text) text = 'Google sign-in failed';
    showError(text);
    app.showToast(text, 'error');
  }

  function setRegisterMode(registering) {
    session.registerMode = registering;
    var card = byId('login-card');
    card.setAttribute('data-mode', registering ? 'register' : 'signin');
    byId('auth-password').setAttribute('autocomplete', registering ? 'new-password' : 'current-password');
    byId('auth-submit').querySelector('.button-text').textContent = registering ? 'Create account' : 'Sign In';
    byId('auth-switch-text').textContent = registering ? 'Already have an account?' : "Don't have an account?";
    byId('auth-switch').textContent = registering ? 'Sign in' : 'Create one';
    hideError();
  }

  // ---- the start-up check ------------------------------------------------------------------------

  async function initAuth() {
    try {
      var refreshToken = await app.invoke('load_refresh_token');
      if (typeof refreshToken !== 'string' || !refreshToken) {
        app.showView('login');
        return;
      }
      state.signedOut = false;
      if (!await refreshAccessToken(refreshToken)) {
        app.showView('login');
        return;
      }
      app.showView('activity');
      afterSignIn(refreshFullProfile(4, 300));
    } catch (err) {
      console.warn('[initAuth] Auth init failed:', app.errorMessage(err));
      app.showView('login');
    }
  }

  // ---- signing out -------------------------------------------------------------------------------

  // Ends the session here and natively. The flag goes first, so that answers still on their way
  // are dropped; the logout request is sent and not waited for.
  async function clearAuth() {
    state.signedOut = true;
    state.authGeneration += 1;
    session.refreshInFlight = null;
    stopProfilePolling();
    try {
      var refreshToken = await currentRefreshToken();
      if (refreshToken) {
        postJson('/auth/logout', { refreshToken: refreshToken }).catch(function () {});
      }
      await app.invoke('clear_refresh_token').catch(function () {});
      await app.invoke('clear_auth_state').catch(function () {});
    } finally {
      state.accessToken = null;
      session.lastRefreshToken = null;
      cancelTokenRefresh();
      app.runSignOutSteps();
      app.syncPulseVisibility();
    }
  }

  async function handleSignOut() {
    try {
      await clearAuth();
    } catch (err) {
      console.warn('Sign out failed during cleanup:', app.errorMessage(err));
    }
    app.showView('login');
    app.showToast("You've been signed out successfully", 'success');
  }

  async function openSupport() {
    var address = SITE_ORIGIN + '/account/support/new';
    try {
      var refreshToken = await currentRefreshToken();
      if (refreshToken) {
        var response = await postJson('/tickets/device-link', { refreshToken: refreshToken });
        if (!response.ok) throw new Error('HTTP ' + response.status);
        var answer = await response.json();
        var supportUrl = answer && answer.supportUrl;
        if (typeof supportUrl === 'string' && supportUrl && isWebAddress(supportUrl)) address = supportUrl;
      }
    } catch (err) {
      console.warn('Unable to create support device link:', app.errorMessage(err));
    }
    await openExternal(address);
  }

  // ---- events and wiring -------------------------------------------------------------------------

  async function onVisible() {
    if (!app.bridge || state.currentView === 'login') return;
    var refreshToken = await app.invoke('load_refresh_token').catch(function () { return null; });
    if (typeof refreshToken === 'string' && refreshToken) await refreshAccessToken(refreshToken);
    if (state.signedOut) return;
    pollProfile();
    startProfilePolling();
  }

  // The login view's waveform rests while the window is not in use: the page loses the focus when
  // another window takes it and is hidden when the window is closed to the tray or minimised.
  function restLoginWave(focused) {
    var resting = !focused || document.visibilityState !== 'visible';
    document.querySelector('.login-wave').classList.toggle('resting', resting);
  }

  function submitOnEnter(event) {
    if (event.key === 'Enter') {
      event.preventDefault();
      handleEmailAuth();
    }
  }

  app.bind('#auth-submit', handleEmailAuth);
  app.bind('#google-button', handleGoogleLogin);
  app.bind('#auth-switch', function () { setRegisterMode(!session.registerMode); });
  app.bind('#forgot-password', function () { openExternal(SITE_ORIGIN + '/auth/reset-password'); });
  app.bind('#sign-out', handleSignOut);
  app.bind('#contact-support', openSupport);
  byId('auth-password').addEventListener('keydown', submitOnEnter);
  byId('auth-confirm').addEventListener('keydown', submitOnEnter);
  window.addEventListener('focus', function () { restLoginWave(true); });
  window.addEventListener('blur', function () { restLoginWave(false); });
  document.addEventListener('visibilitychange', function () { restLoginWave(document.hasFocus()); });
  restLoginWave(document.hasFocus());

  app.register('auth', {
    hooks: {
      initAuth: initAuth,
      refreshProfile: refreshFullProfile,
      stopProfilePolling: stopProfilePolling,
      loadSettingsProfile: loadSettingsProfile,
      openExternal: openExternal,
      onVisible: onVisible,
      refreshAccessToken: function () { return refreshAccessToken(); },
      tokenExpiry: tokenExpiry
    },
    events: {
      'auth-complete': onAuthComplete,
      'auth-error': onAuthError,
      'jwt-expired': function () { refreshAccessToken(); },
      'jwt-refreshed': function (event) {
        var token = event ? event.payload : null;
        if (state.signedOut || typeof token !== 'string' || !token) return;
        state.accessToken = token;
        scheduleTokenRefresh(token);
      }
    },
    // The session itself starts and ends in this view (sign-in success, clearAuth).
    signIn: null,
    signOut: null
  });

  Object.assign(app.testHelpers, {
    tokenRefreshDelay: tokenRefreshDelay,
    scheduleTokenRefresh: scheduleTokenRefresh,
    refreshAccessToken: refreshAccessToken,
    validateAuthForm: validateAuthForm,
    handleSignOut: handleSignOut,
    startProfilePolling: startProfilePolling,
    pollProfile: pollProfile
  });
  app.testHelpers.profilePolling = function () {
    return { run: session.pollRun, delay: session.pollDelay, done: session.pollsDone };
  };
});
