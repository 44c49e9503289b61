// The browser interface: sign-in, the header with the project's brand and the search
// box, the volume list, and the screen the address names.
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { Browser } from './browser';
import { CanvasList, DocList } from './doclist';
import { Config } from './config';
import { connectEvents, type IndexEvent } from './events';
import { FileView } from './fileview';
import { Menus } from './menus';
import { renderMarkdown } from './markdown';
import { Overview } from './overview';
import { ExecutablePreview } from './execpreview';
import { Collections } from './collections';
import { Catalogs } from './catalogs';
import { Maps } from './maps';
import { parseRoute, routeHash, splitPath, type Route } from './paths';
import { Scan } from './scan';
import { SearchHelp, SearchResults } from './search';
import { Sync, SyncSummary } from './sync';
import { TagScreen } from './tagscreen';
import { Trash } from './trash';
import { meaningOffered } from './vectorops';
import { OnDemand } from './ondemand';
import { guardAddress } from './unsaved';
import { notify, Overlays, useDialog } from './widgets';
import { chordMatches } from './shortcuts';
import { saveScreenshot } from './screenshot';

// The project's theme.css goes after the interface's own sheet so its variables win;
// the dark-scheme selector it documents is kept in step with the system setting.
function applyTheme() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/api/v1/theme.css';
  document.head.appendChild(link);
  const dark = matchMedia('(prefers-color-scheme: dark)');
  const set = () => (document.documentElement.dataset.mantineColorScheme = dark.matches ? 'dark' : 'light');
  set();
  dark.addEventListener('change', set);
}

function SignIn({ done }: { done: () => void }) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const r = await api.login(name, password);
    setBusy(false);
    if (r.ok) return done();
    if (r.status === 429) setError('Too many sign-in attempts from this computer: at most 5 a minute are allowed. Wait a minute, then try again.');
    else if (r.status === 401) setError('Wrong name or password.');
    else setError(r.message);
  };
  return (
    <main class="signin">
      <form onSubmit={submit} aria-label="Sign in">
        <img src="/api/v1/icon" alt="" class="brand-icon" />
        <h1>Sign in</h1>
        <label>
          Name
          <input name="name" autoComplete="username" value={name} onInput={(e) => setName(e.currentTarget.value)} autoFocus />
        </label>
        <label>
          Password
          <input name="password" type="password" autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        {error && <p class="error" role="alert">{error}</p>}
        <button type="submit" class="primary" disabled={busy || !name}>
          Sign in
        </button>
      </form>
    </main>
  );
}

function About({ close, project }: { close: () => void; project: api.Project }) {
  const [html, setHtml] = useState('');
  const box = useRef<HTMLDivElement>(null);
  useDialog(close, box);
  useEffect(() => {
    api.about().then((r) => setHtml(r.ok ? renderMarkdown(r.value) : ''));
  }, []);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div ref={box} class="dialog" role="dialog" aria-label="About">
        <div class="zar-about-md" dangerouslySetInnerHTML={{ __html: html }} />
        {project.version && (
          <p class="meta">
            {project.name} · zar {project.version}
          </p>
        )}
        <div class="actions">
          <button type="button" onClick={close} autoFocus>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

// The screen the address names. A change of address away from an editor with unsaved
// changes is asked about first, and undone when the user stays.
function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => guardAddress((hash) => setRoute(parseRoute(hash))), []);
  return route;
}

type SearchMode = 'files' | 'meaning' | 'research';

function Shell({ project, signOut, changed }: { project: api.Project; signOut: () => void; changed: (p: api.Project) => void }) {
  const route = useRoute();
  const [vols, setVols] = useState<api.Volume[]>([]);
  // all: the change is not known path by path (the stream was away or lost events).
  const [live, setLive] = useState({ seq: 0, paths: [] as string[], all: false });
  const [connected, setConnected] = useState(true);
  const [query, setQuery] = useState(route.view === 'search' ? route.q : '');
  // The search box looks in files by their words or their meaning, or in the research catalogues.
  const [searchMode, setSearchMode] = useState<SearchMode>(
    route.view === 'catalogs' && route.q ? 'research' : route.view === 'search' && route.mode === 'meaning' ? 'meaning' : 'files',
  );
  const [meaning, setMeaning] = useState(false);
  const [help, setHelp] = useState(false);
  // The layout shortcut shows every pane, or only the screen itself.
  const [detailOnly, setDetailOnly] = useState(false);
  const keys = useRef(project.keys);
  keys.current = project.keys;
  const [about, setAbout] = useState(false);
  const searchBox = useRef<HTMLInputElement>(null);
  const canWrite = !project.readOnly && project.capabilities.includes('write');

  useEffect(() => {
    api.volumes().then((r) => r.ok && setVols(r.value));
    meaningOffered().then(setMeaning);
    // Events come in bursts during a scan; one reload per short window is enough.
    let pending: string[] = [];
    let timer: ReturnType<typeof setTimeout> | undefined;
    // Changes made while the stream was away, or that it had no room for, were never
    // told: everything shown is loaded again.
    let down = false;
    const reloadAll = () => setLive((l) => ({ seq: l.seq + 1, paths: [], all: true }));
    const stop = connectEvents(
      (name, data) => {
        if (name === 'resync') return reloadAll();
        if (name !== 'index') return;
        pending.push(...((data as IndexEvent).paths ?? []));
        if (timer) return;
        timer = setTimeout(() => {
          timer = undefined;
          const paths = pending;
          pending = [];
          setLive((l) => ({ seq: l.seq + 1, paths, all: false }));
        }, 150);
      },
      (up) => {
        setConnected(up);
        if (up && down) reloadAll();
        down = !up;
      },
    );
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement;
      // A chord of a lone key (or shift and a key) is text while the user types in a field.
      const typing = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || t?.isContentEditable;
      const chord = (id: string) => chordMatches(e, keys.current?.[id] ?? '') && !(typing && !e.ctrlKey && !e.metaKey && !e.altKey);
      if (chord('layoutCycle')) {
        e.preventDefault();
        return setDetailOnly((d) => !d);
      }
      if (chord('screenshot')) {
        e.preventDefault();
        return void saveScreenshot();
      }
      if (e.key === '/' && !(t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement)) {
        e.preventDefault();
        searchBox.current?.focus();
      }
    };
    addEventListener('keydown', onKey);
    return () => {
      stop();
      removeEventListener('keydown', onKey);
    };
  }, []);
  useEffect(() => {
    if (route.view === 'search') setQuery(route.q);
    // On a phone the side bar is a strip that scrolls: the entry of this screen is
    // brought into it.
    document.querySelector('.side [aria-current="page"], .side a.current')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [route]);

  const currentVolume = route.view === 'browse' || route.view === 'file' ? splitPath(route.path).volume : '';
  return (
    <div class={detailOnly ? 'shell detail-only' : 'shell'}>
      <header class="top">
        <a class="brand" href="#/browse/%40home">
          <img src="/api/v1/icon" alt="" class="brand-icon" />
          <span class="brand-name">{project.name || 'zar'}</span>
        </a>
        <form
          class="searchbox"
          role="search"
          onSubmit={(e) => {
            e.preventDefault();
            location.hash =
              searchMode === 'research'
                ? routeHash({ view: 'catalogs', q: query.trim() })
                : routeHash({ view: 'search', q: query.trim(), offset: 0, ...(searchMode === 'meaning' ? { mode: 'meaning' } : {}) });
          }}
        >
          <input ref={searchBox} type="search" placeholder="Search files (press /)" aria-label="Search" value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
          <select class="search-mode" aria-label="Search in" value={searchMode} onChange={(e) => setSearchMode(e.currentTarget.value as SearchMode)}>
            <option value="files">Files</option>
            {(meaning || searchMode === 'meaning') && <option value="meaning">Meaning</option>}
            <option value="research">Research</option>
          </select>
          <button type="button" class="help" aria-label="Search help" aria-expanded={help} onClick={() => setHelp(!help)}>
            ?
          </button>
          {help && <SearchHelp close={() => setHelp(false)} />}
        </form>
        <div class="who">
          <SyncSummary />
          {!connected && <span class="offline" title="Live updates are paused until the server answers again">offline</span>}
          <button type="button" class="link" onClick={() => setAbout(true)}>
            About
          </button>
          {project.auth && (
            <button type="button" class="link" onClick={signOut}>
              Sign out{project.user ? ` ${project.user}` : ''}
            </button>
          )}
        </div>
      </header>
      <nav class="side" aria-label="Volumes and menus">
        {vols.map((v) => (
          <a key={v.id} href={routeHash({ view: 'browse', path: '@' + v.id, offset: 0, sort: '', order: '' })} class={currentVolume === v.id ? 'current' : ''}>
            <span class="icon icon-volume" aria-hidden="true" />
            {v.home ? 'Home' : v.id}
            {v.state && v.state !== 'online' && <span class="meta"> ({v.state})</span>}
          </a>
        ))}
        <Menus canWrite={canWrite} openAbout={() => setAbout(true)} />
      </nav>
      <main class="main">
        {route.view === 'browse' && <Browser route={route} live={live.seq} canWrite={canWrite} />}
        {route.view === 'file' && <FileView key={route.path} path={route.path} live={live.seq} livePaths={live.all ? [route.path] : live.paths} canWrite={canWrite} />}
        {route.view === 'search' && route.mode === 'meaning' && <OnDemand show={(m) => <m.MeaningResults q={route.q} />} />}
        {route.view === 'search' && route.mode !== 'meaning' && <SearchResults q={route.q} offset={route.offset} sort={route.sort ?? ''} order={route.order ?? ''} live={live.seq} />}
        {route.view === 'trash' && <Trash live={live.seq} canWrite={canWrite} />}
        {route.view === 'tags' && <TagScreen id={route.id} live={live.seq} canWrite={canWrite} />}
        {route.view === 'docs' && <DocList key={route.type} route={route} live={live.seq} />}
        {route.view === 'canvases' && <CanvasList route={route} live={live.seq} />}
        {route.view === 'overview' && <Overview live={live.seq} />}
        {route.view === 'scan' && <Scan canScan={project.capabilities.includes('scan')} />}
        {route.view === 'config' && <Config canWrite={canWrite} saved={changed} />}
        {route.view === 'plugins' && <OnDemand show={(m) => <m.PluginsScreen id={route.id} canManage={!project.readOnly && project.capabilities.includes('plugins.manage')} />} />}
        {route.view === 'plugin-jobs' && <OnDemand show={(m) => <m.PluginJobs />} />}
        {route.view === 'extensions' && <OnDemand show={(m) => <m.Extensions canWrite={canWrite} />} />}
        {route.view === 'extension-view' && <OnDemand show={(m) => <m.ExtensionView key={route.id + '/' + route.ext} id={route.id} view={route.ext} />} />}
        {route.view === 'extension-viewer' && (
          <OnDemand show={(m) => <m.ExtensionViewer key={route.id + '/' + route.viewer + route.path} id={route.id} viewer={route.viewer} path={route.path} />} />
        )}
        {route.view === 'plugin-viewer' && (
          <OnDemand show={(m) => <m.PluginViewer key={route.plugin + '/' + route.viewer + route.path} plugin={route.plugin} viewer={route.viewer} path={route.path} />} />
        )}
        {route.view === 'panel' && (
          <OnDemand
            show={(m) => (
              <m.PluginPanel key={route.plugin + '/' + route.panel} plugin={route.plugin} panel={route.panel} canManage={!project.readOnly && project.capabilities.includes('vectors')} canWrite={canWrite} />
            )}
          />
        )}
        {route.view === 'sync' && <Sync canWrite={canWrite} />}
        {route.view === 'preview' && <ExecutablePreview key={route.path} path={route.path} canWrite={canWrite} />}
        {route.view === 'collections' && <Collections id={route.path} canWrite={canWrite} />}
        {route.view === 'maps' && <Maps canWrite={canWrite} />}
        {route.view === 'catalogs' && <Catalogs q={route.q} canWrite={canWrite} canScan={!project.readOnly && project.capabilities.includes('scan')} />}
      </main>
      {about && <About project={project} close={() => setAbout(false)} />}
    </div>
  );
}

function App() {
  const [state, setState] = useState<{ project?: api.Project; signIn?: boolean; error?: string }>({});
  const load = async () => {
    const r = await api.project();
    if (r.ok) {
      document.title = r.value.name || 'zar';
      setState({ project: r.value });
    } else if (r.status === 401) setState({ signIn: true });
    else setState({ error: r.message });
  };
  useEffect(() => {
    api.onUnauthorized(() => setState({ signIn: true }));
    load();
  }, []);
  const signOut = async () => {
    const r = await api.logout();
    if (!r.ok) return notify(r.message, true);
    setState({ signIn: true });
  };
  return (
    <>
      {state.signIn && <SignIn done={load} />}
      {state.project && (
        <Shell
          project={state.project}
          signOut={signOut}
          changed={(p) => {
            document.title = p.name || 'zar';
            setState({ project: p });
          }}
        />
      )}
      {state.error && <p class="error fatal" role="alert">{state.error}</p>}
      <Overlays />
    </>
  );
}

applyTheme();
render(<App />, document.getElementById('root')!);
