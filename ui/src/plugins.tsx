// The Plugins screen: the installed plugins with their states, installing a package
// after its inspect report was read, the trust store's keys, and one plugin's page with
// its lifecycle, grants and history. The list follows the registry by its tag, so a
// change made by a command or another tab shows without a reload. Users who may not
// manage plugins see everything and change nothing; the server decides, the page only
// leaves out the buttons it would refuse.
import type { ComponentChildren } from 'preact';
import { menusChanged } from './bookmarks';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Reply } from './api';
import * as pl from './pluginapi';
import { ProblemBox } from './problembox';
import { formatTime } from './paths';
import { askConfirm, askText, notify, useDialog } from './widgets';

// How often the registry is read again while a plugin screen is open.
const followEvery = 2000;

export function stateLabel(p: { durable_state: string; enabled: boolean; approved?: boolean; quarantined?: boolean }): string {
  if (p.quarantined || p.durable_state === 'quarantined') return 'quarantined';
  if (p.durable_state === 'development') return 'development';
  if (p.enabled) return 'enabled';
  if (p.durable_state === 'approved') return 'approved';
  return p.approved ? 'disabled' : 'installed';
}

function scopeText(scope?: Record<string, unknown>): string {
  if (!scope || !Object.keys(scope).length) return 'no scope';
  return Object.entries(scope)
    .map(([k, v]) => `${k}: ${Array.isArray(v) ? v.join(', ') : String(v)}`)
    .join('; ');
}

function signatureText(r: pl.InspectReport): string {
  const sigs = r.signatures ?? [];
  if (!sigs.length) return r.release_trust === 'unsigned' ? 'unsigned: no signature vouches for this package' : r.release_trust;
  return `${r.release_trust} (${sigs.map((s) => `${s.key_id}: ${s.outcome}`).join(', ')})`;
}

// The inspect report as a person reads it before trusting a package.
export function Report({ report, icon, grants }: { report: pl.InspectReport; icon?: string; grants?: pl.Grant[] }) {
  const scopeOf = (c: pl.CapabilityRequest) => c.scope ?? grants?.find((g) => g.capability === c.capability)?.scope;
  return (
    <div class="plugin-report">
      <div class="plugin-head">
        {icon && <img class="plugin-icon" src={icon} alt="" />}
        <div>
          <strong>{report.name || report.id}</strong>
          {report.tagline && <div class="meta">{report.tagline}</div>}
        </div>
      </div>
      <dl class="facts" aria-label="Package facts">
        <dt>Id</dt>
        <dd>{report.id}</dd>
        <dt>Version</dt>
        <dd>{report.version}</dd>
        <dt>Publisher</dt>
        <dd>{report.publisher_name || 'not named'}</dd>
        <dt>Signature</dt>
        <dd>{signatureText(report)}</dd>
        <dt>Licence</dt>
        <dd>{report.license_expression}</dd>
      </dl>
      <h3>Requested grants</h3>
      {report.requested_capabilities.length === 0 ? (
        <p class="meta">This package asks for no capability.</p>
      ) : (
        <ul class="grants" aria-label="Requested grants">
          {report.requested_capabilities.map((c) => (
            <li key={c.capability}>
              <code>{c.capability}</code> <span class="meta">({scopeText(scopeOf(c))})</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// The review of a staged package: nothing is installed until the user says so.
function Review({ stage, title, confirm, children, done }: { stage: pl.Stage; title: string; confirm: string; children?: ComponentChildren; done: (ok: boolean) => void }) {
  const first = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useDialog(() => done(false), box);
  useEffect(() => first.current?.focus(), []);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && done(false)}>
      <div ref={box} class="dialog wide" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <Report report={stage.report} icon={stage.report.icon_path} />
        {children}
        <div class="actions">
          <button type="button" ref={first} onClick={() => done(false)}>
            Cancel
          </button>
          <button type="button" class="primary" onClick={() => done(true)}>
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}

// Reads the registry list now and whenever its tag moves.
function usePluginList() {
  const [list, setList] = useState<{ etag: string; plugins: pl.PluginSummary[] } | null>(null);
  const [error, setError] = useState<pl.Problem | null>(null);
  const tag = useRef('');
  const load = async () => {
    const r = await pl.list();
    if (!r.ok) return setError(pl.problemOf(r));
    setError(null);
    if (r.value.etag === tag.current && list) return;
    tag.current = r.value.etag;
    setList({ etag: r.value.etag, plugins: r.value.plugins ?? [] });
  };
  useEffect(() => {
    load();
    const t = setInterval(load, followEvery);
    return () => clearInterval(t);
  }, []);
  return { list, error, reload: load };
}

function PackagePicker({ label, pick }: { label: string; pick: (f: File) => void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button type="button" onClick={() => input.current?.click()}>
        {label}
      </button>
      <input
        ref={input}
        type="file"
        class="hidden-file"
        aria-label={label}
        accept=".vizediraz,.zip,application/vnd.zar.plugin+zip"
        onChange={(e) => {
          const f = e.currentTarget.files?.[0];
          e.currentTarget.value = '';
          if (f) pick(f);
        }}
      />
    </>
  );
}

export function PluginsScreen({ id, canManage }: { id: string; canManage: boolean }) {
  if (id) return <PluginPage key={id} id={id} canManage={canManage} />;
  return <PluginList canManage={canManage} />;
}

function PluginList({ canManage }: { canManage: boolean }) {
  const { list, error, reload } = usePluginList();
  const [staged, setStaged] = useState<pl.Stage | null>(null);
  const [problem, setProblem] = useState<pl.Problem | null>(null);
  const [busy, setBusy] = useState(false);
  const [shop, setShop] = useState<pl.CatalogEntry[] | null>(null);

  const browse = async () => {
    if (shop) return setShop(null);
    setProblem(null);
    const r = await pl.catalog();
    if (!r.ok) return setProblem(pl.problemOf(r));
    setShop(r.value.catalog.plugins ?? []);
  };
  const staging = async (run: () => Promise<Reply<pl.Stage>>) => {
    setProblem(null);
    setBusy(true);
    const r = await run();
    setBusy(false);
    if (!r.ok) return setProblem(pl.problemOf(r));
    setStaged(r.value);
  };
  const fromFile = (f: File) => staging(() => pl.stage(f));
  const fromURL = async () => {
    const url = await askText('Install from a URL', 'Release URL', 'https://', 'Inspect', true);
    if (url?.trim()) staging(() => pl.stageRemote(url.trim()));
  };
  const decide = async (ok: boolean) => {
    const s = staged!;
    setStaged(null);
    if (!ok) return notify('Nothing was installed.');
    const r = await pl.install(s);
    if (!r.ok) return setProblem(pl.problemOf(r));
    notify(`Installed ${s.report.name || s.report.id}. Approve it on its page to enable it.`);
    reload();
  };

  return (
    <section
      class="plugins"
      onDragOver={(e) => canManage && e.preventDefault()}
      onDrop={(e) => {
        if (!canManage) return;
        e.preventDefault();
        const f = e.dataTransfer?.files?.[0];
        if (f) fromFile(f);
      }}
    >
      <h1 class="title">Plugins</h1>
      {canManage ? (
        <div class="toolbar">
          <PackagePicker label="Install from file" pick={fromFile} />
          <button type="button" onClick={fromURL}>
            Install from URL
          </button>
          <button type="button" aria-expanded={shop !== null} onClick={browse}>
            Catalogue
          </button>
          {busy && <span class="meta">Inspecting the package…</span>}
        </div>
      ) : (
        <p class="meta">You can look at plugins here; installing or changing them needs the plugins.manage permission.</p>
      )}
      <ProblemBox problem={problem ?? error} />
      {shop && (
        <section class="catalogue" aria-label="Catalogue">
          <h2>Catalogue</h2>
          {shop.length === 0 && <p class="empty">The catalogue lists no plugins.</p>}
          <ul class="jobs">
            {shop.map((c) => {
              const have = list?.plugins.find((p) => p.id === c.id);
              return (
                <li key={c.id} class="job" aria-label={c.name}>
                  <div class="job-head">
                    <strong>{c.name}</strong>
                    <span class="meta">
                      {c.id} · {c.version}
                      {c.publisher_name ? ` · ${c.publisher_name}` : ''}
                    </span>
                  </div>
                  <p class="meta">{c.tagline || c.description}</p>
                  {have ? (
                    <span class="meta">Installed ({have.version})</span>
                  ) : (
                    <button type="button" onClick={() => staging(() => pl.stageRemote(c.release_url))}>
                      Install {c.name}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {list && list.plugins.length === 0 && <p class="empty">No plugins yet. Install one from a file or the catalogue.</p>}
      {list && list.plugins.length > 0 && (
        <table class="listing" aria-label="Plugins">
          <thead>
            <tr>
              <th>Name</th>
              <th>Version</th>
              <th>State</th>
              <th>Runtime</th>
            </tr>
          </thead>
          <tbody>
            {list.plugins.map((p) => (
              <tr key={p.id}>
                <td>
                  <span class="plugin-name">
                    <img class="plugin-icon small" src={p.icon_path || pl.iconURL(p.id)} alt="" />
                    <a href={'#/plugins/' + encodeURIComponent(p.id)}>{p.name || p.id}</a>
                  </span>
                  <div class="meta">{p.id}</div>
                </td>
                <td>{p.version}</td>
                <td>{stateLabel(p)}</td>
                <td>{p.runtime_state || '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {staged && <Review stage={staged} title="Review package" confirm="Install" done={decide} />}
      <TrustStore canManage={canManage} />
    </section>
  );
}

function PluginPage({ id, canManage }: { id: string; canManage: boolean }) {
  const [view, setView] = useState<{ etag: string; plugin: pl.PluginDetail } | null>(null);
  const [problem, setProblem] = useState<pl.Problem | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [update, setUpdate] = useState<pl.Stage | null>(null);
  const [repackOK, setRepackOK] = useState(false);
  const tag = useRef('');
  // Set while the plugin is being removed: reading it again would only find it gone.
  const leaving = useRef(false);

  const load = async () => {
    if (leaving.current) return;
    const r = await pl.get(id);
    if (!r.ok) return setProblem(pl.problemOf(r));
    if (r.value.etag === tag.current) return;
    tag.current = r.value.etag;
    setView(r.value);
    setChosen(new Set(r.value.plugin.report.requested_capabilities.filter((c) => c.granted).map((c) => c.capability)));
  };
  useEffect(() => {
    load();
    const t = setInterval(load, followEvery);
    return () => clearInterval(t);
  }, []);
  if (!view) return <ProblemBox problem={problem} />;
  const p = view.plugin;
  const name = p.report.name || p.id;
  const approved = !!p.approval && p.approval.content_digest === p.content_digest;
  const quarantined = p.durable_state === 'quarantined' || !!p.quarantine;

  // Every change answers with the registry's new tag or a problem; either way the page
  // reads the plugin again, so what it shows is what the registry holds.
  const act = async (run: () => Promise<Reply<unknown>>, done: string) => {
    setProblem(null);
    const r = await run();
    if (!r.ok) setProblem(pl.problemOf(r));
    else {
      notify(done);
      menusChanged();
    }
    tag.current = '';
    await load();
    return r.ok;
  };
  const grant = (caps: Set<string>) =>
    act(
      () =>
        pl.setGrants(
          p.id,
          p.content_digest,
          p.report.requested_capabilities.filter((c) => caps.has(c.capability)).map((c) => ({ capability: c.capability, scope: c.scope ?? p.grants?.find((g) => g.capability === c.capability)?.scope })),
          view.etag,
        ),
      'Grants saved.',
    );
  const quarantine = async () => {
    const reason = await askText(`Quarantine ${name}`, 'Reason (a word such as suspicious-network)', '', 'Quarantine', true);
    if (reason?.trim()) act(() => pl.quarantine(p.id, p.content_digest, reason.trim(), view.etag), `${name} is quarantined.`);
  };
  const remove = async () => {
    if (!(await askConfirm(`Remove ${name} with every release and its stored state? This cannot be undone.`, 'Remove', true))) return;
    setProblem(null);
    leaving.current = true;
    const fail = (r: { status: number; message: string }) => {
      leaving.current = false;
      setProblem(pl.problemOf(r));
    };
    if (p.enabled) {
      const r = await pl.disable(p.id, p.content_digest);
      if (!r.ok) return fail(r);
    }
    const purged = await pl.purgeState(p.id);
    if (!purged.ok) return fail(purged);
    // Each removal moves the registry's tag, so the next one is sent with the new tag.
    for (const rel of p.releases) {
      const now = await pl.list();
      const r = await pl.removeRelease(p.id, rel.content_digest, now.ok ? now.value.etag : view.etag);
      if (!r.ok) return fail(r);
    }
    notify(`Removed ${name}.`);
    location.hash = '#/plugins';
  };
  const stageUpdate = async (f: File) => {
    setProblem(null);
    const r = await pl.stage(f);
    if (!r.ok) return setProblem(pl.problemOf(r));
    setRepackOK(false);
    setUpdate(r.value);
  };
  const repacks = update && update.report.version === p.version && update.content_digest !== p.content_digest;

  return (
    <section class="plugin-page">
      <p class="crumbs">
        <a href="#/plugins">Plugins</a> / {name}
      </p>
      <div class="plugin-head">
        <img class="plugin-icon" src={pl.iconURL(p.id)} alt="" />
        <h1 class="title">{name}</h1>
      </div>
      {quarantined && (
        <div class="banner" role="status">
          <span>
            Quarantined{p.quarantine ? `: ${p.quarantine.reason}` : ''}
            {p.quarantine && <span class="meta"> ({p.quarantine.quarantined_by}, {formatTime(p.quarantine.quarantined_at)})</span>}
          </span>
        </div>
      )}
      <dl class="facts" aria-label="Plugin state">
        <dt>State</dt>
        <dd>{stateLabel({ ...p, approved })}</dd>
        <dt>Runtime</dt>
        <dd>{p.runtime_state || '—'}</dd>
        <dt>Version</dt>
        <dd>{p.version}</dd>
        <dt>Approved</dt>
        <dd>{approved ? `by ${p.approval!.approved_by}, ${formatTime(p.approval!.approved_at)}` : 'not yet'}</dd>
        {p.dev_profile && (
          <>
            <dt>Development build</dt>
            <dd>
              installed from this computer{p.dev_profile.installed_at ? ` ${formatTime(p.dev_profile.installed_at)}` : ''}
              {p.dev_profile.updated_at && p.dev_profile.updated_at !== p.dev_profile.installed_at ? `, last updated ${formatTime(p.dev_profile.updated_at)}` : ''}; it was approved and granted what it asks for without review
            </dd>
          </>
        )}
      </dl>
      <ProblemBox problem={problem} />
      {canManage && (
        <div class="toolbar" role="toolbar" aria-label="Plugin actions">
          {!approved && !quarantined && (
            <button type="button" onClick={() => act(() => pl.approve(p.id, p.content_digest, view.etag), `${name} is approved.`)}>
              Approve
            </button>
          )}
          {!p.enabled && (
            <button type="button" class="primary" onClick={() => act(() => pl.enable(p.id, p.content_digest, view.etag), `${name} is enabled.`)}>
              Enable
            </button>
          )}
          {p.enabled && (
            <button type="button" onClick={() => act(() => pl.disable(p.id, p.content_digest), `${name} is disabled.`)}>
              Disable
            </button>
          )}
          <PackagePicker label="Update from file" pick={stageUpdate} />
          {!quarantined && (
            <button type="button" onClick={quarantine}>
              Quarantine
            </button>
          )}
          <span class="grow" />
          <button type="button" class="danger" onClick={remove}>
            Remove
          </button>
        </div>
      )}
      <h2>Grants</h2>
      {p.report.requested_capabilities.length === 0 ? (
        <p class="meta">This plugin asks for no capability.</p>
      ) : (
        <div class="grant-list" role="group" aria-label="Grants">
          {p.report.requested_capabilities.map((c) => (
            <label key={c.capability} class="grant">
              <input
                type="checkbox"
                disabled={!canManage}
                checked={chosen.has(c.capability)}
                onChange={() => {
                  const next = new Set(chosen);
                  if (!next.delete(c.capability)) next.add(c.capability);
                  setChosen(next);
                }}
              />
              <code>{c.capability}</code>
              <span class="meta">{scopeText(c.scope ?? p.grants?.find((g) => g.capability === c.capability)?.scope)}</span>
              <span class="meta">{c.granted ? 'granted' : 'not granted'}</span>
            </label>
          ))}
          {canManage && (
            <div class="toolbar">
              <button type="button" onClick={() => grant(chosen)}>
                Save grants
              </button>
              <button type="button" onClick={() => grant(new Set(p.report.requested_capabilities.map((c) => c.capability)))}>
                Grant all
              </button>
            </div>
          )}
        </div>
      )}
      {canManage && p.enabled && p.report.contributions.some((c) => c.kind === 'settings') && (
        <>
          <h2>Settings</h2>
          <SettingsForm plugin={p} canManage={canManage} />
        </>
      )}
      <h2>Package</h2>
      <Report report={p.report} grants={p.grants} />
      <h2>Releases</h2>
      <table class="listing" aria-label="Releases">
        <thead>
          <tr>
            <th>Version</th>
            <th>Trust</th>
            <th>Digest</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {p.releases.map((r) => (
            <tr key={r.content_digest}>
              <td>
                {r.version}
                {r.version_repacked && <span class="meta"> (repacked)</span>}
              </td>
              <td>{r.release_trust}</td>
              <td>
                <code class="digest">{r.content_digest.slice(0, 19)}…</code>
              </td>
              <td>
                {r.content_digest === p.content_digest ? (
                  <span class="meta">active</span>
                ) : (
                  canManage && (
                    <button type="button" class="link" onClick={() => act(() => pl.rollback(p.id, r.content_digest, view.etag), `Rolled back to ${r.version}.`)}>
                      Roll back to {r.version}
                    </button>
                  )
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <h2>Update history</h2>
      {(p.update_history ?? []).length === 0 ? (
        <p class="meta">No changes recorded yet.</p>
      ) : (
        <ol class="history" aria-label="Update history">
          {(p.update_history ?? []).map((h, i) => (
            <li key={i}>
              <strong>{h.event}</strong> <span class="meta">{formatTime(h.at)}</span>
              {h.actor && <span class="meta"> by {h.actor}</span>}
              {h.outcome && <span> · {h.outcome}</span>}
              {h.note && <span> · {h.note}</span>}
            </li>
          ))}
        </ol>
      )}
      {update && (
        <Review
          stage={update}
          title="Review update"
          confirm="Update"
          done={async (ok) => {
            const s = update;
            setUpdate(null);
            if (ok) await act(() => pl.update(p.id, s, view.etag, !!repacks && repackOK), `Updated ${name} to ${s.report.version}.`);
          }}
        >
          {repacks && (
            <label class="grant">
              <input type="checkbox" checked={repackOK} onChange={(e) => setRepackOK(e.currentTarget.checked)} />
              This package has the same version ({p.version}) as the installed one with different content; accept the repacked version.
            </label>
          )}
        </Review>
      )}
    </section>
  );
}

// The field a settings refusal names ("settings field \"count\": expected integer",
// "missing settings field \"note\""), when it is one of the form's.
export function refusedField(detail: string, fields: pl.SettingsField[]): string {
  const m = /settings field "([^"]+)"/.exec(detail);
  return m && fields.some((f) => f.key === m[1]) ? m[1] : '';
}

// The form the plugin's settings schema declares, saved over the version read; the
// schema's refusal shows at its field, a change made elsewhere is offered as a reload.
function SettingsForm({ plugin, canManage }: { plugin: pl.PluginDetail; canManage: boolean }) {
  const [form, setForm] = useState<pl.Settings | null>(null);
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [problem, setProblem] = useState<pl.Problem | null>(null);
  const [fieldError, setFieldError] = useState<{ key: string; text: string } | null>(null);
  const [stale, setStale] = useState(false);
  const load = async () => {
    setStale(false);
    setFieldError(null);
    const r = await pl.settings(plugin.id, plugin.content_digest);
    if (!r.ok) return setProblem(pl.problemOf(r));
    setProblem(null);
    setForm(r.value);
    setValues(r.value.values ?? {});
  };
  useEffect(() => {
    load();
  }, [plugin.content_digest]);
  if (!form) return <ProblemBox problem={problem} />;
  const save = async (e: Event) => {
    e.preventDefault();
    setProblem(null);
    setFieldError(null);
    const r = await pl.saveSettings(plugin.id, plugin.content_digest, values, form.etag);
    if (r.ok) {
      setForm(r.value);
      setValues(r.value.values ?? {});
      return notify('Settings saved.');
    }
    const p = pl.problemOf(r);
    if (r.status === 409 && p.code === 'plugin.conflict') return setStale(true);
    const key = refusedField(p.detail, form.fields);
    if (key) setFieldError({ key, text: p.detail });
    else setProblem(p);
  };
  const input = (f: pl.SettingsField) => {
    const v = values[f.key];
    const set = (x: unknown) => setValues({ ...values, [f.key]: x });
    const invalid = fieldError?.key === f.key;
    const common = { disabled: !canManage, 'aria-invalid': invalid, 'aria-describedby': invalid ? `setting-${f.key}-error` : undefined };
    if (f.type === 'boolean') return <input type="checkbox" checked={v === true} onChange={(e) => set(e.currentTarget.checked)} {...common} />;
    if (f.enum?.length)
      return (
        <select value={String(v ?? '')} onChange={(e) => set(f.enum!.find((c) => String(c) === e.currentTarget.value))} {...common}>
          {f.enum.map((c) => (
            <option key={String(c)} value={String(c)}>
              {String(c)}
            </option>
          ))}
        </select>
      );
    if (f.type === 'integer')
      return (
        <input
          inputMode="numeric"
          value={v === undefined || v === null ? '' : String(v)}
          onInput={(e) => {
            const t = e.currentTarget.value.trim();
            // What does not read as a number is sent as typed, for the schema to refuse.
            set(t !== '' && Number.isFinite(Number(t)) ? Number(t) : t);
          }}
          {...common}
        />
      );
    return <input value={String(v ?? '')} onInput={(e) => set(e.currentTarget.value)} {...common} />;
  };
  return (
    <form class="docform" aria-label={form.title || 'Settings'} onSubmit={save}>
      {form.hint && <p class="meta">{form.hint}</p>}
      {stale && (
        <div class="banner" role="alert">
          <span>Not saved: the settings were changed elsewhere since you opened them. Reload to see them, then make your change again.</span>
          <button type="button" class="primary" onClick={load}>
            Reload
          </button>
        </div>
      )}
      <ProblemBox problem={problem} />
      {form.fields.map((f) => (
        <label key={f.key}>
          {f.title || f.key}
          {input(f)}
          {f.description && <span class="meta">{f.description}</span>}
          {fieldError?.key === f.key && (
            <p class="field-error" id={`setting-${f.key}-error`}>
              {fieldError.text}
            </p>
          )}
        </label>
      ))}
      {canManage && (
        <div class="toolbar">
          <button type="submit" class="primary">
            Save settings
          </button>
        </div>
      )}
    </form>
  );
}

// The trust store: the publishers' keys that vouch for signed packages. Only managers
// may read it; every change is confirmed and sent with the store's version.
function TrustStore({ canManage }: { canManage: boolean }) {
  const [store, setStore] = useState<pl.TrustStore | null>(null);
  const [problem, setProblem] = useState<pl.Problem | null>(null);
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState({ key_id: '', public_key: '', display_name: '', allowed: '' });
  const load = async () => {
    const r = await pl.trustStore();
    if (r.ok) setStore(r.value);
    else setProblem(pl.problemOf(r));
  };
  useEffect(() => {
    if (canManage) load();
  }, [canManage]);
  if (!canManage) return null;
  const take = (r: Reply<pl.TrustStore>, done: string) => {
    if (!r.ok) return setProblem(pl.problemOf(r));
    setProblem(null);
    setStore(r.value);
    notify(done);
  };
  const add = async (e: Event) => {
    e.preventDefault();
    if (!(await askConfirm(`Trust packages signed by the key ${form.key_id.trim()}?`, 'Add key'))) return;
    const allowed = form.allowed
      .split(/[\s,]+/)
      .map((s) => s.trim())
      .filter(Boolean);
    const r = await pl.addKey({ key_id: form.key_id.trim(), public_key: form.public_key.trim(), display_name: form.display_name.trim(), allowed_plugin_ids: allowed }, store?.updated_at ?? '');
    take(r, `Added the key ${form.key_id.trim()}.`);
    if (r.ok) {
      setAdding(false);
      setForm({ key_id: '', public_key: '', display_name: '', allowed: '' });
    }
  };
  const revoke = async (k: pl.TrustKey) => {
    if (!(await askConfirm(`Revoke the key ${k.key_id}? Packages it signed are no longer trusted; this cannot be undone.`, 'Revoke', true))) return;
    take(await pl.revokeKey(k.key_id, store?.updated_at ?? ''), `Revoked the key ${k.key_id}.`);
  };
  const field = (key: keyof typeof form, label: string) => (
    <label>
      {label}
      <input value={form[key]} onInput={(e) => setForm({ ...form, [key]: e.currentTarget.value })} />
    </label>
  );
  const keys = store?.keys ?? [];
  return (
    <section class="trust" aria-label="Trust store">
      <h2>Trust store</h2>
      <ProblemBox problem={problem} />
      {store && keys.length === 0 && <p class="empty">No keys yet. Add a publisher's key to trust the packages it signs.</p>}
      {keys.length > 0 && (
        <table class="listing" aria-label="Keys">
          <thead>
            <tr>
              <th>Key</th>
              <th>Name</th>
              <th>Plugins</th>
              <th>State</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {keys.map((k) => (
              <tr key={k.key_id}>
                <td>
                  <code>{k.key_id}</code>
                </td>
                <td>{k.display_name}</td>
                <td>{(k.allowed_plugin_ids ?? []).join(', ') || 'any'}</td>
                <td>{k.revoked_at ? `revoked ${formatTime(k.revoked_at)}` : 'trusted'}</td>
                <td>
                  {!k.revoked_at && (
                    <button type="button" class="link" aria-label={`Revoke ${k.key_id}`} onClick={() => revoke(k)}>
                      Revoke
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {!adding ? (
        <button type="button" onClick={() => setAdding(true)}>
          Add key
        </button>
      ) : (
        <form class="keyform" aria-label="Add key" onSubmit={add}>
          {field('key_id', 'Key id')}
          {field('public_key', 'Public key (base64)')}
          {field('display_name', 'Display name')}
          {field('allowed', 'Plugin ids it may sign (comma separated)')}
          <div class="actions">
            <button type="button" onClick={() => setAdding(false)}>
              Cancel
            </button>
            <button type="submit" class="primary" disabled={!form.key_id.trim() || !form.public_key.trim()}>
              Add
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
