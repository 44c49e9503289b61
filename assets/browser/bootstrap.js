// zar-browser-plugin-bootstrap/v1
// The script of every plugin iframe, inlined into the iframe page and admitted by its
// hash. It speaks the bridge messages with the host page (the parent window), keeps the
// plugin's assets as blob URLs and mounts the plugin's entry module. It is inlined, so it
// must never hold the closing tag of a script element.
(() => {
  'use strict';

  const SCHEMA = 'zar.browser-bridge/v1';
  const STYLESHEET = '/runtime/plugin-bootstrap/v1/plugin-chrome.css';
  const DEFAULT_ENTRY = 'browser/index.js';
  const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  const CALL_ID_LENGTH = 26;
  const SELECTION_CHANGED = 'The selected file changed.';

  // Null until the first hello: nothing but a hello is answered before it.
  let session = null;
  let ready = false;
  let colorScheme = 'light';
  let themeListeners = [];
  // Asset path to blob URL, kept across hellos of the same plugin, release and contribution.
  const assets = new Map();
  // Call id to the settle functions of a pending request.
  const pending = new Map();
  let nextCall = 1n;
  let mounted = null;
  let mountGeneration = 0;

  function linkStylesheet() {
    if (document.querySelector('link[data-zar-plugin-chrome]')) return;
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = STYLESHEET;
    link.setAttribute('data-zar-plugin-chrome', '');
    (document.head || document.documentElement).appendChild(link);
  }

  function callID(n) {
    let text = '';
    for (let v = n; v > 0n; v /= 32n) text = CROCKFORD[Number(v % 32n)] + text;
    return text.padStart(CALL_ID_LENGTH, '0');
  }

  function post(message) {
    window.parent.postMessage(
      {
        ...message,
        schema: SCHEMA,
        nonce: session.nonce,
        session_id: session.session_id,
        plugin_id: session.plugin_id,
        content_digest: session.content_digest,
        contribution_id: session.contribution_id,
        bridge_major: 1,
      },
      '*',
    );
  }

  function dispose() {
    const view = mounted;
    mounted = null;
    themeListeners = [];
    if (view && typeof view.dispose === 'function') {
      try {
        view.dispose();
      } catch {
        // A plugin failing to tidy up must not keep the next view from mounting.
      }
    }
  }

  function rejectPending(text) {
    const calls = [...pending.values()];
    pending.clear();
    for (const call of calls) call.reject(new Error(text));
  }

  function releaseAssets() {
    for (const url of assets.values()) URL.revokeObjectURL(url);
    assets.clear();
  }

  function applyTheme(theme) {
    colorScheme = theme === 'dark' ? 'dark' : 'light';
    document.documentElement.setAttribute('data-zar-color-scheme', colorScheme);
    for (const listener of [...themeListeners]) {
      try {
        listener(colorScheme);
      } catch {
        // One listener's failure is its own.
      }
    }
  }

  function onHello(message) {
    linkStylesheet();
    dispose();
    ready = false;
    rejectPending(SELECTION_CHANGED);
    const same =
      session !== null &&
      session.plugin_id === message.plugin_id &&
      session.content_digest === message.content_digest &&
      session.contribution_id === message.contribution_id;
    if (!same) releaseAssets();
    session = {
      nonce: message.nonce,
      session_id: message.session_id,
      plugin_id: message.plugin_id,
      content_digest: message.content_digest,
      contribution_id: message.contribution_id,
    };
    post({ type: 'hello-ack', cached_entries: [...assets.keys()] });
  }

  function onAsset(message) {
    if (typeof message.bytes_b64 !== 'string' || typeof message.path !== 'string') return;
    const raw = atob(message.bytes_b64);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    const old = assets.get(message.path);
    if (old) URL.revokeObjectURL(old);
    assets.set(message.path, URL.createObjectURL(new Blob([bytes], { type: 'application/javascript' })));
  }

  function settle(message, ok) {
    const call = pending.get(message.call_id);
    if (!call) return;
    pending.delete(message.call_id);
    if (ok) call.resolve(message.output === undefined ? {} : message.output);
    else call.reject(new Error(message.detail || message.code || 'bridge problem'));
  }

  function send(message) {
    if (!ready || session === null) return Promise.reject(new Error('bridge not ready'));
    const call_id = callID(nextCall++);
    return new Promise((resolve, reject) => {
      pending.set(call_id, { resolve, reject });
      post({ ...message, call_id });
    });
  }

  // A widget edits one field of the host's document form. Each value it hands back is a
  // response bound to this session; the host's form checks it against the field and
  // answers the call with the value it took or with why it refused it.
  function fieldOf(field) {
    if (field === null || typeof field !== 'object') return null;
    return Object.freeze({
      key: typeof field.key === 'string' ? field.key : '',
      kind: typeof field.kind === 'string' ? field.kind : '',
      value: field.value === undefined ? null : field.value,
      values: Array.isArray(field.values) ? Object.freeze([...field.values]) : Object.freeze([]),
      readOnly: field.read_only === true,
      set: (value) => send({ type: 'response', payload: { value: value === undefined ? null : value } }),
    });
  }

  async function mount(message) {
    const generation = ++mountGeneration;
    dispose();
    try {
      const entry = typeof message.entry === 'string' && message.entry ? message.entry : DEFAULT_ENTRY;
      const url = assets.get(entry);
      if (!url) throw new Error(`plugin entry not loaded: ${entry}`);
      const module = await import(url);
      if (generation !== mountGeneration) return;
      if (typeof module.mount !== 'function') throw new Error('plugin entry missing mount()');
      const view = await module.mount({
        root: document.body,
        filePath: typeof message.file_path === 'string' ? message.file_path : '',
        field: fieldOf(message.field),
        bridge: window.__zarBridge,
        colorScheme,
        onThemeChange: (listener) => {
          if (typeof listener === 'function') themeListeners.push(listener);
        },
      });
      if (generation !== mountGeneration) {
        // A newer mount started while this one ran: it gives way.
        if (view && typeof view.dispose === 'function') view.dispose();
        return;
      }
      mounted = view || null;
    } catch (err) {
      if (generation !== mountGeneration) return;
      document.body.textContent = (err && err.message) || 'mount failed';
    }
  }

  window.__zarBridge = Object.freeze({
    request(operation, input) {
      return send({ type: 'request', operation, payload: input ?? {} });
    },
  });

  window.addEventListener('message', (event) => {
    if (event.source !== window.parent || event.source === window) return;
    const message = event.data;
    if (message === null || typeof message !== 'object') return;
    if (message.type === 'hello') {
      if (message.schema === SCHEMA) onHello(message);
      return;
    }
    if (session === null) return;
    if (message.nonce !== undefined && message.nonce !== session.nonce) return;
    switch (message.type) {
      case 'host-mount':
        ready = true;
        mount(message);
        break;
      case 'theme':
        applyTheme(message.theme);
        break;
      case 'asset':
        onAsset(message);
        break;
      case 'response':
        settle(message, true);
        break;
      case 'problem':
        settle(message, false);
        break;
      default:
        break;
    }
  });
})();
