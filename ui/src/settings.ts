// The project settings form as the Config screen holds it, and the change it sends.
import type { ProjectInfo, ProjectPatch } from './api';

export interface SettingsForm {
  name: string;
  keys: Record<string, string>;
}

export const formOf = (p: ProjectInfo): SettingsForm => ({ name: p.name, keys: { ...p.keys } });

// The members that differ from what was read; an empty patch changes nothing.
export function changes(read: SettingsForm, now: SettingsForm): ProjectPatch {
  const patch: ProjectPatch = {};
  if (now.name !== read.name) patch.name = now.name;
  const keys = Object.keys(now.keys).filter((k) => now.keys[k] !== read.keys[k]);
  if (keys.length) patch.keys = Object.fromEntries(keys.map((k) => [k, now.keys[k]]));
  return patch;
}
