// The Plugin jobs screen: every job with its progress and state, read again while one
// is running; a job's log as its events arrive, by the cursor the events route hands
// back; cancel for a job still at work; and the files a job wrote, as links to them.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as pl from './pluginapi';
import { ProblemBox } from './problembox';
import { encodePath, formatTime } from './paths';
import { notify } from './widgets';

const active = (s: string) => s === 'queued' || s === 'created' || s === 'running';

function JobLog({ id }: { id: string }) {
  const [lines, setLines] = useState<pl.JobEvent[]>([]);
  const [problem, setProblem] = useState<pl.Problem | null>(null);
  const [ended, setEnded] = useState(false);
  useEffect(() => {
    let live = true;
    let after = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const next = async () => {
      const r = await pl.jobEvents(id, after);
      if (!live) return;
      if (!r.ok) return setProblem(pl.problemOf(r));
      after = r.value.after;
      const got = r.value.events ?? [];
      if (got.length) setLines((l) => [...l, ...got]);
      if (!r.value.done) timer = setTimeout(next, 500);
      else setEnded(true);
    };
    next();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [id]);
  const shown = lines.filter((e) => e.kind === 'log' || e.kind === 'terminal');
  return (
    <div class="joblog">
      <ProblemBox problem={problem} />
      {ended && shown.length === 0 && <p class="meta">No log lines were kept for this job (a plugin keeps them only with the plugin.log grant, and only in the server that ran it).</p>}
      <ol aria-label="Job log">
        {shown.map((e) => (
            <li key={e.seq} class={e.level === 'warn' || e.level === 'error' ? 'error' : ''}>
              <span class="meta">{formatTime(e.at)}</span> {e.kind === 'terminal' ? `finished: ${e.state}` : e.message}
            </li>
          ))}
      </ol>
    </div>
  );
}

export function PluginJobs() {
  const [jobs, setJobs] = useState<pl.Job[] | null>(null);
  const [problem, setProblem] = useState<pl.Problem | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const running = useRef(false);

  const load = async () => {
    const r = await pl.jobs();
    if (!r.ok) return setProblem(pl.problemOf(r));
    setProblem(null);
    // Newest first: that is the job a person just started.
    const list = [...(r.value.jobs ?? [])].reverse();
    running.current = list.some((j) => active(j.state));
    setJobs(list);
  };
  useEffect(() => {
    load();
    let timer: ReturnType<typeof setTimeout>;
    const again = () => {
      timer = setTimeout(async () => {
        await load();
        again();
      }, running.current ? 700 : 3000);
    };
    again();
    return () => clearTimeout(timer);
  }, []);

  const cancel = async (j: pl.Job) => {
    const r = await pl.cancelJob(j.id);
    if (!r.ok) setProblem(pl.problemOf(r));
    else notify(`Cancelling the ${j.kind} job.`);
    load();
  };
  const toggle = (id: string) => {
    const next = new Set(open);
    if (!next.delete(id)) next.add(id);
    setOpen(next);
  };

  return (
    <section class="plugin-jobs">
      <h1 class="title">Plugin jobs</h1>
      <ProblemBox problem={problem} />
      {jobs && jobs.length === 0 && <p class="empty">No plugin jobs yet. A job appears here when a plugin starts work on your files.</p>}
      {jobs && jobs.length > 0 && (
        <ul class="jobs" aria-label="Plugin jobs">
          {jobs.map((j) => {
            const total = j.progress.total ?? 0;
            const done = j.progress.completed ?? 0;
            const artifacts = (j.units ?? []).flatMap((u) => u.committed_paths ?? []);
            return (
              <li key={j.id} class="job" aria-label={`${j.kind} job of ${j.plugin_id}`}>
                <div class="job-head">
                  <strong>{j.kind}</strong>
                  <span class="meta">
                    {j.plugin_id} · {j.source_path} · {formatTime(j.created_at)}
                  </span>
                </div>
                <div class="job-state">
                  <progress max={Math.max(1, total)} value={done} aria-label="Progress" />
                  <span>
                    {j.state} · {done} of {total}
                  </span>
                  {active(j.state) && (
                    <button type="button" onClick={() => cancel(j)}>
                      Cancel
                    </button>
                  )}
                  <button type="button" class="link" aria-expanded={open.has(j.id)} onClick={() => toggle(j.id)}>
                    {open.has(j.id) ? 'Hide log' : 'Show log'}
                  </button>
                </div>
                {j.error && <p class="error">{j.error}</p>}
                {artifacts.length > 0 && (
                  <ul class="artifacts" aria-label="Files written">
                    {artifacts.map((path) => (
                      <li key={path}>
                        <a href={'#/file/' + encodePath(path)}>{path}</a>
                      </li>
                    ))}
                  </ul>
                )}
                {open.has(j.id) && <JobLog id={j.id} />}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
