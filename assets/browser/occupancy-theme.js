// zar-occupancy-theme/v1
// Included by the pages of package runtimes shown in preview, focus or player iframes:
// gives them the shared stylesheet and follows the host's colour scheme. Theme messages
// are taken from any sender; they only ever change the page's colours.
(() => {
  'use strict';

  const STYLESHEET = '/runtime/plugin-bootstrap/v1/plugin-chrome.css';
  const listeners = [];

  if (!document.querySelector('link[data-zar-plugin-chrome]')) {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = STYLESHEET;
    link.setAttribute('data-zar-plugin-chrome', '');
    (document.head || document.documentElement).appendChild(link);
  }

  const theme = {
    colorScheme: 'light',
    onThemeChange(listener) {
      if (typeof listener === 'function') listeners.push(listener);
    },
  };
  window.__zarOccupancyTheme = theme;

  window.addEventListener('message', (event) => {
    const message = event.data;
    if (message === null || typeof message !== 'object') return;
    if (message.schema !== 'zar.occupancy.theme/v1' || message.type !== 'theme') return;
    theme.colorScheme = message.theme === 'dark' ? 'dark' : 'light';
    document.documentElement.setAttribute('data-zar-color-scheme', theme.colorScheme);
    for (const listener of [...listeners]) {
      try {
        listener(theme.colorScheme);
      } catch {
        // One listener's failure is its own.
      }
    }
  });
})();
