// Shared rooms: this computer's identity (its folder and display name), the rooms the
// project's volumes are bound to on a hub, with their members, invitations, activity and
// state, and the forms that create a room, join one from an invitation link, pause,
// leave or close it. Members are shown by the names the room knows, else by a short key.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { countText, formatSize } from './paths';
import { askConfirm, notify } from './widgets';

const shortKey = (k: string) => (k.length > 12 ? `${k.slice(0, 8)}…${k.slice(-4)}` : k);
const fileLink = (volume: string, path: string) => `#/file/${encodeURIComponent('@' + volume)}/${path.split('/').map(encodeURIComponent).join('/')}`;
// A conflict copy is named after the file it stands beside: "name (conflict who date).ext",
// with "-2" and on after the bracket when that name was taken.
const conflictOriginal = (path: string) => path.replace(/ \(conflict [^)]*\)(-\d+)?(?=(\.[^/]*)?$)/, '');
const when = (unix?: number) => (unix ? new Date(unix * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }) : '');

// What the room's sync is doing now; an upload counts bytes, the other phases count
// changes (or the bytes of the file being fetched, which the record does not tell apart).
const phases: Record<string, string> = {
  inbound: 'receiving changes',
  outbound: 'sending changes',
  upload: 'uploading files',
};

function Syncing({ phase, progress }: { phase?: string; progress?: { completed: number; total: number } }) {
  const what = phase ? phases[phase] : undefined;
  if (!what) return null;
  const total = progress && progress.total > 0 ? progress.total : 0;
  const done = Math.min(progress?.completed ?? 0, total);
  const amount = phase === 'upload' ? `${formatSize(done)} of ${formatSize(total)}` : `${done} of ${total}`;
  return (
    <p class="room-syncing" role="status">
      Syncing: {what}
      {total > 0 && (
        <>
          {' '}
          <progress max={total} value={done} aria-label="Sync progress" /> {amount}
        </>
      )}
    </p>
  );
}

const states: Record<string, string> = {
  connected: 'connected',
  paused: 'paused',
  closed: 'closed by its owner',
  forbidden: 'no longer a member',
  unreachable: 'hub unreachable',
  offline: 'offline',
  unbound: 'not bound',
};

function Room({ b, reload }: { b: api.RoomBinding; reload: () => void }) {
  const [role, setRole] = useState('editor');
  const [hours, setHours] = useState('24');
  const [link, setLink] = useState('');
  const names = new Map((b.participants ?? []).filter((p) => p.displayName).map((p) => [p.personKey, p.displayName!]));
  const online = new Set((b.participants ?? []).filter((p) => p.online).map((p) => p.personKey));
  const done = (r: api.Reply<unknown>, text: string) => {
    if (!r.ok) return notify(r.message, true);
    notify(text);
    reload();
  };
  const invite = async (e: Event) => {
    e.preventDefault();
    const ttl = Math.max(1, Math.round(parseFloat(hours) * 3600) || 0);
    const r = await api.inviteToRoom(b.volumeId, role, ttl);
    if (!r.ok) return notify(r.message, true);
    setLink(r.value.invite);
    reload();
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      notify('Invitation link copied.');
    } catch {
      notify('The browser refused the clipboard; select the link and copy it.', true);
    }
  };
  const state = b.paused ? 'paused' : b.state;
  const label = b.roomName || b.roomId;

  return (
    <div class="room" role="group" aria-label={`Room ${label}`}>
      <h3>
        {label} <span class="meta">· @{b.volumeId} · {b.hub}</span>
      </h3>
      <p>
        State: <strong>{states[state] ?? state}</strong>
        {b.connection && b.connection !== state && ` (${b.connection})`}
        {b.role && ` · your role: ${b.role}`}
        {!!b.outboundPending && ` · ${countText(b.outboundPending, 'change', 'changes')} not yet sent`}
        {!!b.pending && ` · ${countText(b.pending, 'change', 'changes')} not yet applied`}
        {b.lastSyncAt ? ` · last synced ${when(b.lastSyncAt)}` : ''}
      </p>
      <Syncing phase={b.syncPhase} progress={b.syncProgress} />
      {b.lastError && (
        <p class="error" role="alert">
          {b.lastError}
        </p>
      )}
      <h4>Members</h4>
      <ul class="room-members" aria-label="Members">
        {(b.members ?? []).map((m) => (
          <li key={m.personKey + m.deviceKey}>
            {names.get(m.personKey) ?? shortKey(m.personKey)} <span class="meta">· {m.role}{online.has(m.personKey) ? ' · online' : ''}</span>
            {b.canInvite && m.role !== 'owner' && (
              <button
                type="button"
                class="link"
                aria-label={`Remove member ${names.get(m.personKey) ?? shortKey(m.personKey)}`}
                onClick={async () => (await askConfirm(`Remove ${names.get(m.personKey) ?? 'this member'} from ${label}?`, 'Remove', true)) && done(await api.removeMember(b.volumeId, m.personKey), 'Member removed.')}
              >
                Remove
              </button>
            )}
          </li>
        ))}
      </ul>
      {(b.invites ?? []).length > 0 && (
        <>
          <h4>Open invitations</h4>
          <ul aria-label="Invitations">
            {(b.invites ?? []).map((i) => (
              <li key={i.token ?? i.createdAt}>
                {i.role}, until {when(i.expiresAt)}
                {i.token && (
                  <button type="button" class="link" aria-label={`Revoke the ${i.role} invitation`} onClick={async () => done(await api.revokeInvite(b.volumeId, i.token!), 'Invitation revoked.')}>
                    Revoke
                  </button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      {(b.conflictCount ?? 0) > 0 && (
        <>
          <h4>Conflict copies</h4>
          <ul aria-label="Conflict copies">
            {(b.conflicts ?? []).map((c) => {
              const other = conflictOriginal(c);
              return (
                <li key={c}>
                  <a href={fileLink(b.volumeId, c)}>{c}</a>
                  {other !== c && (
                    <>
                      {' · '}
                      <a href={fileLink(b.volumeId, other)} aria-label={`The other version: ${other}`}>
                        the other version
                      </a>
                    </>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      {(b.activity ?? []).length > 0 && (
        <>
          <h4>Activity</h4>
          <ul class="room-activity" aria-label="Activity">
            {(b.activity ?? []).map((a, i) => (
              <li key={i}>
                {a.summary} {a.at ? <span class="meta">· {when(a.at)}</span> : null}
              </li>
            ))}
          </ul>
        </>
      )}
      {b.canInvite && !b.closed && (
        <form class="room-invite" onSubmit={invite} aria-label={`Invite to ${label}`}>
          <label>
            Role
            <select name="role" value={role} onChange={(e) => setRole(e.currentTarget.value)}>
              <option value="editor">editor</option>
              <option value="reader">reader</option>
            </select>
          </label>
          <label>
            Valid for (hours)
            <input name="hours" type="number" min="1" value={hours} onInput={(e) => setHours(e.currentTarget.value)} />
          </label>
          <button type="submit">Invite</button>
        </form>
      )}
      {link && (
        <p class="room-link">
          <input readOnly aria-label="Invitation link" value={link} onFocus={(e) => e.currentTarget.select()} />
          <button type="button" onClick={copy}>
            Copy
          </button>
        </p>
      )}
      <div class="toolbar">
        {!b.closed && (
          <button type="button" onClick={async () => done(await api.pauseRoom(b.volumeId, !b.paused), b.paused ? 'Sharing resumed.' : 'Sharing paused.')}>
            {b.paused ? 'Resume' : 'Pause'}
          </button>
        )}
        <button type="button" onClick={async () => (await askConfirm(`Leave ${label}? The files stay in @${b.volumeId}.`, 'Leave', true)) && done(await api.leaveRoom(b.volumeId), 'You left the room.')}>
          Leave
        </button>
        {b.role === 'owner' && !b.closed && (
          <button type="button" class="danger" onClick={async () => (await askConfirm(`Close ${label} for every member?`, 'Close room', true)) && done(await api.closeRoom(b.volumeId), 'Room closed.')}>
            Close room
          </button>
        )}
      </div>
    </div>
  );
}

export function Rooms({ canWrite }: { canWrite: boolean }) {
  const [s, setS] = useState<api.RoomsStatus | null>(null);
  const [vols, setVols] = useState<api.Volume[]>([]);
  const [error, setError] = useState('');
  const [folder, setFolder] = useState('');
  const [name, setName] = useState('');
  const [hub, setHub] = useState('');
  const [bind, setBind] = useState('');
  const [room, setRoom] = useState('');
  const [invite, setInvite] = useState('');
  const [formError, setFormError] = useState('');
  const load = async () => {
    const r = await api.roomsStatus();
    if (!r.ok) return setError(r.message);
    setError('');
    setS(r.value);
    setFolder((f) => f || r.value.identityFolder || '');
    setName((n) => n || r.value.displayName || '');
    setHub((h) => h || r.value.hub || '');
  };
  useEffect(() => {
    load();
    api.volumes().then((r) => r.ok && setVols(r.value));
  }, []);
  const rooms = s?.bindings ?? [];
  // No event tells of a room's members, activity or state; while a room is shown its
  // report is read again every few seconds.
  useEffect(() => {
    if (!rooms.length) return;
    const t = setInterval(load, 2000);
    return () => clearInterval(t);
  }, [rooms.length > 0]);
  const chosen = bind || '@' + (vols.find((v) => !v.home)?.id ?? 'home');

  const saveIdentity = async (e: Event) => {
    e.preventDefault();
    if (folder.trim() !== (s?.identityFolder ?? '')) {
      const r = await api.setIdentityFolder(folder.trim());
      if (!r.ok) return setFormError(r.message);
    }
    if (name.trim() && name.trim() !== (s?.displayName ?? '')) {
      const r = await api.setDisplayName(name.trim());
      if (!r.ok) return setFormError(r.message);
    }
    setFormError('');
    notify('Identity saved.');
    load();
  };
  const start = async (join: boolean) => {
    const r = join ? await api.joinRoom(hub.trim(), chosen, invite.trim()) : await api.createRoom(hub.trim(), chosen, room.trim());
    if (!r.ok) return setFormError(r.message);
    setFormError('');
    setInvite('');
    notify(join ? `Joined the room with ${chosen}.` : `Room ${room.trim()} created for ${chosen}.`);
    load();
  };

  return (
    <section aria-label="Shared rooms">
      <h2 class="subtitle">Shared rooms</h2>
      <p class="meta">A room shares a volume's folder with other people through a hub; their changes arrive as they make them.</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {s && rooms.length === 0 && (
        <p class="empty">{s.identityFolder ? 'No room yet. Create one for a volume below, or paste an invitation link to join one.' : 'To share a folder, first choose an identity folder (outside any room) and your name below.'}</p>
      )}
      {rooms.map((b) => (
        <Room key={b.volumeId} b={b} reload={load} />
      ))}
      {canWrite && s && (
        <div class="room-forms">
          <form class="settings-form sync-form" onSubmit={saveIdentity} aria-label="Identity">
            <label>
              Identity folder
              <input name="identityFolder" value={folder} placeholder="/home/me/.zar-identity" onInput={(e) => setFolder(e.currentTarget.value)} />
            </label>
            <label>
              Your name
              <input name="displayName" value={name} onInput={(e) => setName(e.currentTarget.value)} />
            </label>
            <div class="toolbar">
              <button type="submit">Save identity</button>
            </div>
          </form>
          {s.identityFolder && (
            <form class="settings-form sync-form" onSubmit={(e) => (e.preventDefault(), start(false))} aria-label="Create or join a room">
              <label>
                Hub
                <input name="hub" value={hub} placeholder="https://hub.example" onInput={(e) => setHub(e.currentTarget.value)} />
              </label>
              <label>
                Volume
                <select name="bind" value={chosen} onChange={(e) => setBind(e.currentTarget.value)}>
                  {vols.map((v) => (
                    <option key={v.id} value={'@' + v.id}>
                      {'@' + v.id}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                Room name
                <input name="room" value={room} onInput={(e) => setRoom(e.currentTarget.value)} />
              </label>
              <div class="toolbar">
                <button type="submit" class="primary" disabled={!room.trim()}>
                  Create room
                </button>
              </div>
              <label>
                Invitation link
                <input name="invite" value={invite} onInput={(e) => setInvite(e.currentTarget.value)} />
              </label>
              <div class="toolbar">
                <button type="button" disabled={!invite.trim()} onClick={() => start(true)}>
                  Join
                </button>
              </div>
            </form>
          )}
          {formError && (
            <p class="error" role="alert">
              {formError}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
