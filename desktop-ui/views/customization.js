// The customization view: App Styles, the Dictionary and Quick Phrases. Every change goes through
// a native command that answers with the whole new list, which replaces the page's list; a failed
// command leaves the list as it was.
(window.__quilloViews = window.__quilloViews || []).push(function (app) {
  'use strict';

  // Built-in App Styles: shown before anything is saved; a saved style of the same name takes the
  // preset's place.
  var STYLE_PRESETS = [
    { appName: 'Teams', icon: 'teams', appMatchers: ['teams'], preset: 'casual' },
    { appName: 'Outlook', icon: 'outlook', appMatchers: ['outlook'], preset: 'formal' },
    { appName: 'Word', icon: 'word', appMatchers: ['winword', 'microsoft word'], preset: 'formal' },
    { appName: 'Gmail', icon: 'gmail', appMatchers: ['gmail'], preset: 'formal' },
    { appName: 'Notepad', icon: 'app-generic', appMatchers: ['notepad'], preset: 'casual' },
    { appName: 'Slack', icon: 'slack', appMatchers: ['slack'], preset: 'casual' },
    { appName: 'WhatsApp', icon: 'whatsapp', appMatchers: ['whatsapp'], preset: 'minimal' },
    { appName: 'Discord', icon: 'discord', appMatchers: ['discord'], preset: 'minimal' },
    { appName: 'Google Docs', icon: 'googledocs', appMatchers: ['docs.google.com'], preset: 'formal' },
    { appName: 'Notion', icon: 'notion', appMatchers: ['notion'], preset: 'formal' },
    { appName: 'Telegram', icon: 'telegram', appMatchers: ['telegram'], preset: 'minimal' },
    { appName: 'VS Code', icon: 'vscode', appMatchers: ['visual studio code', 'cursor'], preset: 'formal' },
    { appName: 'OneNote', icon: 'onenote', appMatchers: ['onenote'], preset: 'formal' },
    { appName: 'LinkedIn', icon: 'linkedin', appMatchers: ['linkedin'], preset: 'formal' }
  ];

  var FORMATTING_PRESETS = [
    { preset: 'formal', label: 'Formal', description: 'Caps + punctuation' },
    { preset: 'casual', label: 'Casual', description: 'Caps, no trailing period' },
    { preset: 'minimal', label: 'Minimal', description: 'Lowercase, no period' }
  ];

  // The icon picker's order.
  var APP_ICONS = ['gmail', 'slack', 'discord', 'notion', 'teams', 'outlook', 'word', 'vscode', 'googledocs',
    'whatsapp', 'telegram', 'linkedin', 'imessage', 'onenote', 'chrome', 'github', 'figma', 'cursor', 'x',
    'safari', 'firefox', 'app-generic'];
  var GENERIC_ICON = 'app-generic';

  var IMPORT_BATCH_SIZE = 500;
  var CANCELLED = 'cancelled';

  // The page's lists: the last answers of the service, emptied at sign-out.
  var lists = { styles: [], words: [], snippets: [] };
  var importing = false;
  var editingStyle = null;    // the style (saved or preset) the editor shows; null for "+ Add App"
  var editingSnippet = null;  // the Quick Phrase the editor shows

  var byId = app.byId;

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  // A de-bounced button drawn by the view.
  function button(className, text, title, handler) {
    var node = element('button', className, text);
    node.type = 'button';
    if (title) node.title = title;
    app.bind(node, handler);
    return node;
  }

  function iconSource(icon) {
    // An id the page has no picture for is drawn like a style without an icon.
    var id = APP_ICONS.indexOf(icon) >= 0 ? icon : GENERIC_ICON;
    return 'icons/apps/' + id + '.svg';
  }

  function iconImage(icon, className) {
    var image = element('img', className);
    image.src = iconSource(icon);
    image.alt = '';
    return image;
  }

  function presetOf(style) {
    return typeof style.preset === 'string' ? style.preset : 'formal';
  }

  function presetLabel(preset) {
    var known = FORMATTING_PRESETS.filter(function (p) { return p.preset === preset; })[0];
    return (known || FORMATTING_PRESETS[0]).label;
  }

  function errorToast(text) { app.showToast(text, 'error'); }
  function successToast(text) { app.showToast(text, 'success'); }

  // An answer that arrives after a sign-out belongs to the account that left: it is dropped.
  function stillSignedIn() { return !app.state.signedOut; }

  function plural(count, one, many) { return count === 1 ? one : many; }

  // Runs a command that answers with the whole new list of `kind`, which replaces the page's list
  // and is drawn, then `done` runs; a failure leaves the list as it was and goes to `failed`.
  function listCommand(kind, command, args, failed, done) {
    if (!app.bridge) return Promise.resolve();
    return app.invoke(command, args).then(function (list) {
      if (!stillSignedIn()) return;
      lists[kind] = list;
      renderers[kind]();
      if (done) done();
    }, failed);
  }

  // ---- App Styles --------------------------------------------------------------------------------

  function renderStyles() {
    var grid = byId('style-grid');
    if (!grid) return;
    var saved = Array.isArray(lists.styles) ? lists.styles : [];
    var cards = STYLE_PRESETS.map(function (preset) {
      var own = saved.filter(function (s) { return s.appName === preset.appName; })[0];
      return own ? { style: own, configured: true } : { style: preset, configured: false };
    });
    saved.forEach(function (style) {
      var isPreset = STYLE_PRESETS.some(function (p) { return p.appName === style.appName; });
      if (!isPreset) cards.push({ style: style, configured: true });
    });
    grid.replaceChildren();
    cards.forEach(function (card) {
      var tile = button('style-card' + (card.configured ? ' configured' : ''), undefined, '', function () {
        openStyleEditor(card.style);
      });
      tile.appendChild(iconImage(card.style.icon, 'style-card-icon'));
      tile.appendChild(element('span', 'style-card-name', card.style.appName));
      tile.appendChild(element('span', 'style-card-preset', presetLabel(presetOf(card.style))));
      tile.appendChild(element('span', 'style-card-status', card.configured ? 'Active' : 'Set up'));
      grid.appendChild(tile);
    });
    grid.appendChild(button('style-card style-card-add', '+ Add App', '', function () { openStyleEditor(null); }));
  }

  function loadStyles() {
    return listCommand('styles', 'sync_writing_styles', {}, function (err) {
      console.warn('sync_writing_styles failed:', err);
      errorToast("Couldn't sync App Styles — they'll update on next restart");
      renderStyles();
    });
  }

  function selectPreset(preset) {
    document.querySelectorAll('#style-presets .preset-option').forEach(function (option) {
      option.classList.toggle('selected', option.getAttribute('data-preset') === preset);
    });
  }

  function selectedPreset() {
    var chosen = document.querySelector('#style-presets .preset-option.selected');
    return chosen ? chosen.getAttribute('data-preset') : 'formal';
  }

  function selectIcon(icon) {
    document.querySelectorAll('#style-icons .icon-option').forEach(function (option) {
      option.classList.toggle('selected', option.getAttribute('data-icon') === icon);
    });
  }

  function selectedIcon() {
    var chosen = document.querySelector('#style-icons .icon-option.selected');
    return chosen ? chosen.getAttribute('data-icon') : GENERIC_ICON;
  }

  // The editor for one card, or an empty one for "+ Add App" (style null).
  function openStyleEditor(style) {
    editingStyle = style;
    var name = byId('style-name');
    byId('style-modal-title').textContent = style ? 'Edit ' + style.appName : 'Add App';
    name.value = style ? style.appName : '';
    name.readOnly = Boolean(style);
    var matchers = style && Array.isArray(style.appMatchers) ? style.appMatchers : [];
    byId('style-matchers').value = matchers.join(', ');
    selectPreset(style ? presetOf(style) : 'formal');
    selectIcon(style ? style.icon : GENERIC_ICON);
    byId('style-delete').classList.toggle('hidden', !style);
    app.openModal(byId('style-modal'));
  }

  function closeStyleEditor() {
    editingStyle = null;
    app.closeModal(byId('style-modal'));
  }

  function handleSaveStyle() {
    if (!app.bridge) return Promise.resolve();
    var appName = byId('style-name').value.trim();
    var appMatchers = byId('style-matchers').value.split(',').map(function (m) { return m.trim(); })
      .filter(function (m) { return m !== ''; });
    if (!appName) { errorToast('App name is required.'); return Promise.resolve(); }
    if (appMatchers.length === 0) { errorToast('At least one app matcher is required.'); return Promise.resolve(); }
    var preset = selectedPreset();
    var style = {
      appName: appName,
      stylePrompt: presetLabel(preset),
      appMatchers: appMatchers,
      icon: selectedIcon(),
      enabled: true,
      preset: preset
    };
    return listCommand('styles', 'save_writing_style', style, function (err) {
      errorToast('Failed to save style: ' + app.friendlyError(err));
    }, closeStyleEditor);
  }

  function handleDeleteStyle() {
    if (!editingStyle) return Promise.resolve();
    return listCommand('styles', 'delete_writing_style', { appName: editingStyle.appName }, function (err) {
      errorToast('Failed to delete style: ' + app.friendlyError(err));
    }, closeStyleEditor);
  }

  function buildStyleEditorChoices() {
    var presets = byId('style-presets');
    FORMATTING_PRESETS.forEach(function (p) {
      var option = button('preset-option', undefined, '', function () { selectPreset(p.preset); });
      option.setAttribute('data-preset', p.preset);
      option.appendChild(element('span', 'preset-label', p.label));
      option.appendChild(element('span', 'preset-description', p.description));
      presets.appendChild(option);
    });
    var icons = byId('style-icons');
    APP_ICONS.forEach(function (icon) {
      var option = button('icon-option', undefined, icon, function () { selectIcon(icon); });
      option.setAttribute('data-icon', icon);
      option.appendChild(iconImage(icon));
      icons.appendChild(option);
    });
  }

  // ---- Dictionary --------------------------------------------------------------------------------

  function renderWords() {
    var chips = byId('vocab-list');
    if (!chips) return;
    chips.replaceChildren();
    lists.words.forEach(function (word) {
      var chip = element('span', 'vocab-chip');
      chip.appendChild(element('span', 'vocab-word', word));
      chip.appendChild(button('vocab-remove', '×', 'Remove', function () { handleRemoveWord(word); }));
      chips.appendChild(chip);
    });
  }

  function loadVocab() {
    return listCommand('words', 'sync_vocabulary', {}, function (err) {
      console.warn('sync_vocabulary failed:', err);
      errorToast('Dictionary sync failed — your custom words may not be applied until next restart');
    });
  }

  function handleAddWord() {
    if (!app.bridge) return Promise.resolve();
    var input = byId('vocab-input');
    var word = input.value.trim();
    if (!word) return Promise.resolve();
    return listCommand('words', 'add_vocabulary', { words: [word] }, function (err) {
      console.warn('add_vocabulary failed:', err);
      errorToast("Couldn't add that word — please try again");
    }, function () { input.value = ''; });
  }

  function handleRemoveWord(word) {
    if (importing) return Promise.resolve();
    return listCommand('words', 'remove_vocabulary', { words: [word] }, function (err) {
      console.warn('remove_vocabulary failed:', err);
      errorToast("Couldn't remove that word — please try again");
    });
  }

  var IMPORT_CONTROLS = ['vocab-import', 'vocab-export', 'vocab-open', 'vocab-add', 'vocab-input'];

  function setImportBusy(busy) {
    importing = busy;
    IMPORT_CONTROLS.forEach(function (id) { byId(id).disabled = busy; });
  }

  function distinct(words) {
    var seen = new Set();
    return words.filter(function (word) {
      if (seen.has(word)) return false;
      seen.add(word);
      return true;
    });
  }

  // The success text of an import of `added` new words with `skipped` already known.
  function importSummary(added, skipped) {
    var text = 'Successfully imported ' + added + ' new ' + plural(added, 'word', 'words') + ' to your dictionary';
    if (skipped > 0) text += ' (' + skipped + ' ' + plural(skipped, 'duplicate', 'duplicates') + ' skipped)';
    return text;
  }

  async function handleImport() {
    if (!app.bridge || importing) return;
    setImportBusy(true);
    var sent = 0;
    try {
      var read = distinct(await app.invoke('import_vocab_file'));
      if (read.length === 0) {
        errorToast('The selected file is empty — add one word per line');
        return;
      }
      var known = new Set(lists.words);
      var fresh = read.filter(function (word) { return !known.has(word); });
      if (fresh.length === 0) {
        successToast('All ' + read.length + ' terms from that file are already in your dictionary');
        return;
      }
      for (var start = 0; start < fresh.length; start += IMPORT_BATCH_SIZE) {
        var batch = fresh.slice(start, start + IMPORT_BATCH_SIZE);
        lists.words = await app.invoke('add_vocabulary', { words: batch });
        sent += batch.length;
      }
      renderWords();
      successToast(importSummary(fresh.length, read.length - fresh.length));
    } catch (err) {
      if (err === CANCELLED) return;
      console.warn('Dictionary import failed:', err);
      renderWords();
      if (sent > 0) {
        errorToast('Partial import: ' + sent +
          ' words added before an error occurred. You can retry to import the rest.');
      } else {
        errorToast('Dictionary import failed: ' + app.friendlyError(err));
      }
    } finally {
      setImportBusy(false);
    }
  }

  function handleExport() {
    if (!app.bridge) return Promise.resolve();
    var words = lists.words;
    if (words.length === 0) {
      errorToast('Your dictionary is empty — add some words first');
      return Promise.resolve();
    }
    return app.invoke('export_vocab_dialog', { words: words }).then(function () {
      successToast('Dictionary exported — ' + words.length + ' ' + plural(words.length, 'word', 'words') +
        ' saved to file');
    }, function (err) {
      if (err === CANCELLED) return;
      errorToast('Dictionary export failed: ' + app.friendlyError(err));
    });
  }

  function handleOpenDictionaryFolder() {
    if (!app.bridge) return Promise.resolve();
    return app.invoke('export_vocab_file_if_missing', { words: lists.words }).then(function () {
      return app.invoke('reveal_dictionary_folder');
    }).catch(function (err) {
      errorToast("Couldn't open the dictionary folder: " + app.friendlyError(err));
    });
  }

  // ---- Quick Phrases -----------------------------------------------------------------------------

  function firstGiven(item, names) {
    for (var i = 0; i < names.length; i++) {
      var value = item[names[i]];
      if (value !== undefined && value !== null) return String(value);
    }
    return '';
  }

  function triggerOf(snippet) { return firstGiven(snippet, ['triggerPhrase', 'trigger_phrase', 'trigger']); }
  function replacementOf(snippet) {
    return firstGiven(snippet, ['replacementText', 'replacement_text', 'replacement']);
  }

  function renderSnippets() {
    var rows = byId('snippet-list');
    if (!rows) return;
    rows.replaceChildren();
    lists.snippets.forEach(function (snippet) {
      var row = element('div', 'snippet-row');
      row.appendChild(element('span', 'snippet-trigger', triggerOf(snippet)));
      row.appendChild(element('span', 'snippet-arrow', '→'));
      row.appendChild(element('span', 'snippet-replacement', replacementOf(snippet)));
      row.appendChild(button('snippet-delete', '×', 'Delete', function () { handleDeleteSnippet(snippet.id); }));
      row.addEventListener('click', function (event) {
        if (event.target.closest('.snippet-delete')) return;
        openSnippetEditor(snippet);
      });
      rows.appendChild(row);
    });
  }

  function loadSnippets() {
    return listCommand('snippets', 'sync_snippets', {}, function (err) {
      console.warn('sync_snippets failed:', err);
    });
  }

  // The trigger, trimmed, when it may be sent; null (after the toast where one is due) otherwise.
  function checkedTrigger(rawTrigger, replacement) {
    var trigger = rawTrigger.trim();
    if (!trigger || !replacement) return null;
    if (trigger.split(/\s+/).length < 2) {
      errorToast('Trigger must be at least 2 words.');
      return null;
    }
    return trigger;
  }

  function handleAddSnippet() {
    if (!app.bridge) return Promise.resolve();
    var triggerInput = byId('snippet-trigger');
    var replacementInput = byId('snippet-replacement');
    var replacement = replacementInput.value;
    var trigger = checkedTrigger(triggerInput.value, replacement);
    if (trigger === null) return Promise.resolve();
    var snippet = { triggerPhrase: trigger, replacementText: replacement };
    return listCommand('snippets', 'add_snippet', snippet, function (err) {
      errorToast('Failed to add Quick Phrase: ' + app.friendlyError(err));
    }, function () {
      triggerInput.value = '';
      replacementInput.value = '';
    });
  }

  function openSnippetEditor(snippet) {
    editingSnippet = snippet;
    byId('snippet-edit-trigger').value = triggerOf(snippet);
    byId('snippet-edit-replacement').value = replacementOf(snippet);
    app.openModal(byId('snippet-modal'));
  }

  function closeSnippetEditor() {
    editingSnippet = null;
    app.closeModal(byId('snippet-modal'));
  }

  function handleSaveSnippet() {
    if (!app.bridge || !editingSnippet) return Promise.resolve();
    var replacement = byId('snippet-edit-replacement').value;
    var trigger = checkedTrigger(byId('snippet-edit-trigger').value, replacement);
    if (trigger === null) return Promise.resolve();
    var change = { id: editingSnippet.id, triggerPhrase: trigger, replacementText: replacement };
    return listCommand('snippets', 'update_snippet', change, function (err) {
      errorToast('Failed to save Quick Phrase: ' + app.friendlyError(err));
    }, closeSnippetEditor);
  }

  function handleDeleteSnippet(id) {
    return listCommand('snippets', 'remove_snippet', { id: id }, function (err) {
      console.warn('remove_snippet failed:', err);
      errorToast("Couldn't delete that Quick Phrase — please try again");
    }, closeSnippetEditor);
  }

  // ---- wiring ------------------------------------------------------------------------------------

  var renderers = { styles: renderStyles, words: renderWords, snippets: renderSnippets };

  function loadUserData() {
    return Promise.all([loadVocab(), loadStyles(), loadSnippets()]).then(function () { return undefined; });
  }

  // At sign-out the lists go; the App Styles fall back to the presets.
  function clearUserData() {
    lists = { styles: [], words: [], snippets: [] };
    renderStyles();
    renderWords();
    renderSnippets();
  }

  function bindControls() {
    buildStyleEditorChoices();
    app.bind('#style-save', handleSaveStyle);
    app.bind('#style-delete', handleDeleteStyle);
    app.bind('#style-modal-close', closeStyleEditor);
    app.bind('#vocab-add', handleAddWord);
    byId('vocab-input').addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        event.preventDefault();
        handleAddWord();
      }
    });
    app.bind('#vocab-import', handleImport);
    app.bind('#vocab-export', handleExport);
    app.bind('#vocab-open', handleOpenDictionaryFolder);
    app.bind('#snippet-add', handleAddSnippet);
    app.bind('#snippet-save', handleSaveSnippet);
    app.bind('#snippet-delete', function () {
      if (editingSnippet) handleDeleteSnippet(editingSnippet.id);
    });
    app.bind('#snippet-modal-close', closeSnippetEditor);
  }

  bindControls();
  app.register('customization', {
    hooks: { loadUserData: loadUserData, renderAppStyleCards: renderStyles },
    events: {},
    signIn: loadUserData,
    signOut: clearUserData
  });

  app.testHelpers.loadUserData = loadUserData;
  app.testHelpers.renderStyles = renderStyles;
  app.testHelpers.loadStyles = loadStyles;
  app.testHelpers.loadVocab = loadVocab;
  app.testHelpers.loadSnippets = loadSnippets;
  app.testHelpers.handleSaveStyle = handleSaveStyle;
  app.testHelpers.handleDeleteStyle = handleDeleteStyle;
  app.testHelpers.handleAddWord = handleAddWord;
  app.testHelpers.handleRemoveWord = handleRemoveWord;
  app.testHelpers.handleImport = handleImport;
  app.testHelpers.handleExport = handleExport;
  app.testHelpers.handleAddSnippet = handleAddSnippet;
  app.testHelpers.handleSaveSnippet = handleSaveSnippet;
  app.testHelpers.customizationLists = function () { return lists; };
});
