import assert from 'node:assert/strict';
import { test } from 'node:test';
import { rebase, spliceOf } from '../../../ui/src/livesplice';

test('one splice turns the old body into the new', () => {
  const cases: [string, string, ReturnType<typeof spliceOf>][] = [
    ['same', 'same', null],
    ['middle', 'Ana middle', { index: 0, del: 0, insert: 'Ana ' }],
    ['middle', 'middle Ben', { index: 6, del: 0, insert: ' Ben' }],
    ['aXb', 'ab', { index: 1, del: 1, insert: '' }],
    // A repeated letter: the common prefix takes what it can, so the insert is the later one.
    ['aa', 'aaa', { index: 2, del: 0, insert: 'a' }],
    ['abc', 'aZZc', { index: 1, del: 1, insert: 'ZZ' }],
  ];
  for (const [a, b, want] of cases) {
    assert.deepEqual(spliceOf(a, b), want, `${a} → ${b}`);
    const d = spliceOf(a, b);
    if (d) assert.equal(a.slice(0, d.index) + d.insert + a.slice(d.index + d.del), b);
  }
});

test('an edit is laid onto a body others changed, at its moved place', () => {
  const cases: [string, string, string, string][] = [
    // from, to (others' change), mine (made to from), want
    ['middle', 'Ana middle', 'middle Ben', 'Ana middle Ben'],
    ['middle', 'middle Ben', 'Ana middle', 'Ana middle Ben'],
    ['middle', 'middle', 'mid-dle', 'mid-dle'],
    // Others deleted the stretch the edit was in: it lands where the stretch was.
    ['abcdef', 'af', 'abXcdef', 'aXf'],
  ];
  for (const [from, to, mine, want] of cases) assert.equal(rebase(from, to, spliceOf(from, mine)), want, `${from} / ${to} / ${mine}`);
});
