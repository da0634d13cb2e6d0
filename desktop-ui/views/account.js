// The signed-in user as the page shows them: the profile (account view and every avatar), the
// greeting and the four usage figures at the top of the activity view, and the referral card.
// Profile texts always go in as text; a picture is only ever a web address.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  var WORDS_PER_TYPED_MINUTE = 40;
  var state = app.state;
  var hooks = app.hooks;

  var figures = {
    stats: null,          // the last usage figures fetched, or null
    statsGeneration: 0,   // only the answer of the newest request is used
    sessionWords: 0,      // words of the running dictation
    referralsLoading: false
  };

  var byId = app.byId;
  function siteOrigin() { return app.siteOrigin; }

  // A missing or unreadable figure counts as 0.
  function num(value) {
    var n = typeof value === 'number' ? value : Number(value);
    return isFinite(n) ? n : 0;
  }

  function text(value) { return typeof value === 'string' ? value : null; }

  function formatNumber(value) { return num(value).toLocaleString(); }

  // ---- the profile -------------------------------------------------------------------------------

  function applyFetchedProfile(raw) {
    if (!raw || typeof raw !== 'object') return;
    var createdAt = raw.createdAt != null ? raw.createdAt : (raw.created_at != null ? raw.created_at : null);
    state.profile = { name: text(raw.name), email: text(raw.email), avatarUrl: text(raw.avatarUrl),
      createdAt: createdAt };
    renderAvatars();
    renderAccountTexts();
    refreshGreeting();
    hooks.renderAppStyleCards();
    fetchStats();
  }

  // A user object without a creation date: kept until the full profile arrives.
  function setPartialProfile(user) {
    state.profile = { name: text(user.name), email: text(user.email), avatarUrl: text(user.avatarUrl),
      createdAt: null };
    renderAvatars();
  }

  // The CSS background for a profile picture, or null: a relative path is on the web site; only an
  // http(s) address is used, and it is escaped for the quoted url().
  function avatarBackground(avatarUrl) {
    if (typeof avatarUrl !== 'string' || !avatarUrl) return null;
    var address = avatarUrl.indexOf('http') === 0 ? avatarUrl : siteOrigin() + avatarUrl;
    var parsed;
    try {
      parsed = new URL(address);
    } catch (e) {
      return null;
    }
    if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') return null;
    var escaped = parsed.href.replace(/["\\\n\r\f]/g, function (c) {
      return '\\' + c.charCodeAt(0).toString(16) + ' ';
    });
    return 'url("' + escaped + '")';
  }

  function avatarInitial(profile) {
    var source = profile && (profile.name || profile.email);
    if (!source) return '?';
    return Array.from(source)[0].toUpperCase();
  }

  function renderAvatars() {
    var profile = state.profile;
    var picture = profile ? avatarBackground(profile.avatarUrl) : null;
    var initial = avatarInitial(profile);
    document.querySelectorAll('.avatar').forEach(function (avatar) {
      var label = avatar.querySelector('.avatar-initial');
      avatar.style.backgroundImage = picture || '';
      avatar.classList.toggle('has-picture', Boolean(picture));
      if (label) label.textContent = picture ? '' : initial;
    });
  }

  // "Jan 2026" in the user's locale, or "--".
  function memberSince(createdAt) {
    if (createdAt == null || createdAt === '') return '--';
    var date = new Date(createdAt);
    if (isNaN(date.getTime())) return '--';
    return date.toLocaleDateString(undefined, { month: 'short', year: 'numeric' });
  }

  function renderAccountTexts() {
    var profile = state.profile;
    byId('account-name').textContent = (profile && profile.name) || '--';
    byId('account-email').textContent = (profile && profile.email) || '--';
    byId('member-since').textContent = memberSince(profile && profile.createdAt);
    renderAvatars();
  }

  // ---- greeting and usage figures ----------------------------------------------------------------

  function greeting(date, name) {
    var hour = date.getHours();
    var words = hour < 12 ? 'Good morning' : hour < 18 ? 'Good afternoon' : 'Good evening';
    var first = typeof name === 'string' ? name.trim().split(/\s+/)[0] : '';
    return first ? words + ', ' + first : words;
  }

  function refreshGreeting() {
    byId('activity-greeting').textContent = greeting(new Date(), state.profile && state.profile.name);
  }

  function weeklyWpm(stats) {
    var minutes = num(stats && stats.audio_minutes_this_week);
    if (minutes > 0) return String(Math.round(num(stats.words_this_week) / minutes));
    return '--';
  }

  function savedThisMonth(stats) {
    var saved = num(stats && stats.words_this_month) / WORDS_PER_TYPED_MINUTE - num(stats && stats.audio_minutes_this_month);
    if (saved > 0 && saved >= 60) return (saved / 60).toFixed(1) + 'h';
    if (saved > 0) return Math.round(saved) + 'm';
    return '0m';
  }

  // The change against last week: {direction, text}, or null for no trend.
  function weeklyTrend(stats) {
    var lastWeek = num(stats && stats.words_last_week);
    if (!(lastWeek > 0)) return null;
    var change = Math.round((num(stats.words_this_week) - lastWeek) / lastWeek * 100);
    if (change > 0) return { direction: 'up', text: '↑' + change + '%' };
    if (change < 0) return { direction: 'down', text: '↓' + Math.abs(change) + '%' };
    return null;
  }

  // The four tiles' texts for a set of figures (null: none yet).
  function statsTiles(stats, sessionWords) {
    if (!stats) return { wpm: '--', total: '0', saved: '0m', weekly: formatNumber(sessionWords || 0), trend: null };
    return {
      wpm: weeklyWpm(stats),
      total: formatNumber(stats.total_words),
      saved: savedThisMonth(stats),
      weekly: formatNumber(num(stats.words_this_week) + num(sessionWords)),
      trend: weeklyTrend(stats)
    };
  }

  function writeWeeklyWords() {
    var base = figures.stats ? num(figures.stats.words_this_week) : 0;
    byId('tile-weekly-words').textContent = formatNumber(base + figures.sessionWords);
  }

  // `all` also rewrites the weekly words tile, which the live count owns while a dictation runs.
  function renderStats(all) {
    var tiles = statsTiles(figures.stats, figures.sessionWords);
    byId('tile-wpm').textContent = tiles.wpm;
    byId('tile-total-words').textContent = tiles.total;
    byId('tile-saved').textContent = tiles.saved;
    if (state.recording && all !== true) return;
    byId('tile-weekly-words').textContent = tiles.weekly;
    var trend = byId('tile-trend');
    trend.textContent = tiles.trend ? tiles.trend.text : '';
    trend.className = 'tile-trend' + (tiles.trend ? ' ' + tiles.trend.direction : '');
  }

  function fetchStats() {
    if (!app.bridge || state.signedOut) return;
    figures.statsGeneration += 1;
    var generation = figures.statsGeneration;
    app.invoke('fetch_user_stats').then(function (stats) {
      if (generation !== figures.statsGeneration || state.signedOut) return;
      figures.stats = stats && typeof stats === 'object' ? stats : null;
      renderStats();
    }, function (err) {
      console.warn('Stats fetch failed:', app.errorMessage(err));
    });
  }

  function forgetProfileAndStats() {
    state.profile = null;
    figures.stats = null;
    figures.statsGeneration += 1;
  }

  function countWords(value) {
    var words = String(value).trim();
    return words ? words.split(/\s+/).length : 0;
  }

  function onTranscriptFinal(event) {
    var payload = event ? event.payload : null;
    var segment = null;
    if (typeof payload === 'string') segment = payload;
    else if (payload && typeof payload === 'object' && payload.type === undefined && typeof payload.text === 'string') {
      segment = payload.text;
    }
    if (segment === null) return;
    figures.sessionWords += countWords(segment);
    writeWeeklyWords();
  }

  function onDictationState(event) {
    var payload = event ? event.payload : null;
    var value = typeof payload === 'string' ? payload : payload && payload.state;
    if (value !== 'idle') return;
    figures.sessionWords = 0;
    renderStats();
  }

  function onUsageUpdated(event) {
    var words = event ? event.payload : null;
    if (typeof words !== 'number' || !isFinite(words)) return;
    if (!figures.stats) figures.stats = {};
    figures.stats.words_this_week = words;
    writeWeeklyWords();
    fetchStats();
  }

  // ---- referrals ---------------------------------------------------------------------------------

  function renderReferrals(data) {
    var field = byId('referral-url');
    field.value = data && typeof data.url === 'string' && data.url ? data.url : siteOrigin() + '/r/you';
    // The figures as the service gives them; only the words tiles take the user's number format.
    byId('referral-count').textContent = String(num(data && data.referredCount));
    byId('referral-months').textContent = String(num(data && data.monthsEarned));
    byId('referral-saved').textContent = '$' + num(data && data.valueSaved);
  }

  function loadReferralData() {
    if (!app.bridge || state.signedOut || figures.referralsLoading) return;
    var generation = state.authGeneration;
    figures.referralsLoading = true;
    app.invoke('fetch_referral_data').then(function (data) {
      if (generation !== state.authGeneration || state.signedOut) return;
      renderReferrals(data && typeof data === 'object' ? data : null);
      state.referralsGeneration = generation;
    }, function (err) {
      console.warn('Referral fetch failed:', app.errorMessage(err));
    }).then(function () {
      figures.referralsLoading = false;
    });
  }

  function handleCopyReferral() {
    var field = byId('referral-url');
    var copied = function () { app.showToast('Referral link copied to clipboard', 'success'); };
    var fallback = function () {
      field.select();
      document.execCommand('copy');
      copied();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(field.value).then(copied, fallback);
    } else {
      fallback();
    }
  }

  // ---- sign-out ----------------------------------------------------------------------------------

  function resetAfterSignOut() {
    state.profile = null;
    figures.stats = null;
    figures.statsGeneration += 1;
    figures.sessionWords = 0;
    figures.referralsLoading = false;
    renderStats(true);
    renderReferrals(null);
    renderAccountTexts();
    refreshGreeting();
  }

  // ---- markup and wiring -------------------------------------------------------------------------

  var TILE_ICONS = {
    wpm: '<path d="M4 14a8 8 0 1 1 16 0"/><path d="M12 14l4-5"/>',
    total: '<path d="M5 6h14M5 12h14M5 18h9"/>',
    saved: '<circle cx="12" cy="12" r="8"/><path d="M12 8v4l3 2"/>',
    weekly: '<path d="M4 18l5-6 4 3 7-9"/>'
  };

  function tile(id, icon, caption, extra) {
    return '<div class="stat-tile"><svg class="tile-icon" viewBox="0 0 24 24" aria-hidden="true">' + TILE_ICONS[icon] +
      '</svg><div class="tile-value"><span id="' + id + '"></span>' + (extra || '') +
      '</div><div class="tile-caption">' + caption + '</div></div>';
  }

  // The greeting and the tiles sit at the top of the activity view.
  function insertActivitySummary() {
    var body = byId('activity-body');
    var summary = document.createElement('div');
    summary.className = 'activity-summary';
    summary.id = 'activity-summary';
    summary.innerHTML = '<h1 class="activity-greeting" id="activity-greeting"></h1><div class="stat-tiles">' +
      tile('tile-wpm', 'wpm', 'weekly wpm') + tile('tile-total-words', 'total', 'total words') +
      tile('tile-saved', 'saved', 'saved this mo') +
      tile('tile-weekly-words', 'weekly', 'weekly words', '<span class="tile-trend" id="tile-trend"></span>') +
      '</div>';
    body.insertBefore(summary, body.firstChild);
  }

  insertActivitySummary();
  renderStats(true);
  renderReferrals(null);
  renderAccountTexts();
  refreshGreeting();

  app.bind('#referral-copy', handleCopyReferral);
  app.bind('#referral-details', function () {
    hooks.openExternal(siteOrigin() + '/account/referrals');
  });

  app.register('account', {
    hooks: {
      renderAccountTexts: renderAccountTexts,
      refreshGreeting: refreshGreeting,
      loadReferrals: loadReferralData,
      applyFetchedProfile: applyFetchedProfile,
      setPartialProfile: setPartialProfile,
      fetchStats: fetchStats,
      forgetProfileAndStats: forgetProfileAndStats
    },
    events: {
      'transcript-final': onTranscriptFinal,
      'dictation-state': onDictationState,
      'dictation-complete': function () { renderStats(); },
      'usage-updated': onUsageUpdated
    },
    signIn: null,
    signOut: resetAfterSignOut
  });

  Object.assign(app.testHelpers, {
    applyFetchedProfile: applyFetchedProfile,
    avatarBackground: avatarBackground,
    greeting: greeting,
    weeklyWpm: weeklyWpm,
    savedThisMonth: savedThisMonth,
    weeklyTrend: weeklyTrend,
    statsTiles: statsTiles,
    fetchStats: fetchStats,
    loadReferralData: loadReferralData
  });
});
