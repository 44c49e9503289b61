// A refused request as a person reads it: the problem's title and its detail.
import type { Problem } from './pluginapi';

export function ProblemBox({ problem }: { problem: Problem | null }) {
  if (!problem) return null;
  return (
    <div class="problem" role="alert">
      <strong>{problem.title}</strong>
      {problem.detail && <span> {problem.detail}</span>}
    </div>
  );
}

