// Keyboard chords as the configuration writes them ("mod+shift+s", "mod+\"): modifiers
// from alt, ctrl, meta, mod and shift, then one key. "mod" is Command on a Mac and
// Control elsewhere.
const mac = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);
const names: Record<string, string> = { space: ' ', esc: 'escape', del: 'delete' };

// Whether the key event is the chord; an empty chord matches nothing.
export function chordMatches(e: KeyboardEvent, chord: string): boolean {
  const text = chord.trim().toLowerCase();
  if (!text) return false;
  // A chord may end in "+" itself ("mod++"), so the key is what follows the last
  // separator, or "+" when the text ends in two.
  const key = text.endsWith('++') ? '+' : text.slice(text.lastIndexOf('+') + 1);
  const mods = new Set(text.slice(0, text.length - key.length).split('+').filter(Boolean));
  const ctrl = mods.has('ctrl') || (mods.has('mod') && !mac);
  const meta = mods.has('meta') || (mods.has('mod') && mac);
  if (e.ctrlKey !== ctrl || e.metaKey !== meta || e.altKey !== mods.has('alt') || e.shiftKey !== mods.has('shift')) return false;
  return e.key.toLowerCase() === (names[key] ?? key);
}
