import assert from 'node:assert/strict';
import { test } from 'node:test';
import './browser-globals';
import { changedKeys, fieldValue, fromLocalInput, isCalendarDate, moveItem, refusalHint, setField, toLocalInput, widgetRefusal } from '../../../ui/src/docform';

test('form fields map to document members and back', () => {
  const doc = { title: 'T', tags: ['a', 'b'], other: { keep: 1 } };
  assert.equal(fieldValue('string-list', doc.tags), 'a, b');
  assert.deepEqual(setField(doc, 'string-list', 'tags', ' x, ,y ,, z'), { ...doc, tags: ['x', 'y', 'z'] });
  assert.deepEqual(setField(doc, 'string-list', 'tags', ''), { ...doc, tags: [] });
  assert.equal(fieldValue('string', undefined), '');
  assert.equal(fieldValue('string', 2026), '2026');
  assert.equal(fieldValue('string-list', 'not a list'), '');
  // Members the form does not show are carried over unchanged.
  assert.deepEqual(setField(doc, 'string', 'title', 'New').other, { keep: 1 });
});

test('date-time inputs show instants in local time and store them in UTC', () => {
  // Whatever the zone the tests run in, an instant goes through the input unchanged.
  for (const t of ['2026-09-07T09:00:00Z', '2026-01-31T23:59:00Z', '2026-03-29T01:30:15Z']) {
    assert.equal(fromLocalInput(toLocalInput(t)), t, t);
  }
  // An offset is the same instant as its UTC form.
  assert.equal(toLocalInput('2026-09-07T09:00:00+02:00'), toLocalInput('2026-09-07T07:00:00Z'));
  for (const bad of ['', 'tomorrow', '2026-09-07', '2026-09-07T09:00', 42, null]) assert.equal(toLocalInput(bad), '', String(bad));
  for (const partial of ['', '2026-09-07', '2026-09-07T', 'x']) assert.equal(fromLocalInput(partial), '', partial);
});

test('a refusal is explained at the field by the rule the value breaks', () => {
  const iv = (start: string, end: string) => [{ start, end }];
  const cases: [string, boolean, unknown, RegExp | ''][] = [
    ['intervals', true, iv('2026-09-07T09:00:00Z', '2026-09-07T10:00:00Z'), ''],
    ['intervals', true, iv('2026-09-07T09:00:00Z', '2026-09-07T09:00:00Z'), ''],
    ['intervals', true, iv('2026-09-07T09:00:00+02:00', '2026-09-07T07:30:00Z'), ''],
    ['intervals', true, iv('2026-09-07T09:00:00Z', '2026-09-07T08:59:59Z'), /end is before the start/],
    ['intervals', true, iv('2026-09-07T09:00:00Z', ''), /needs a start and an end/],
    ['intervals', true, [], /At least one time/],
    ['intervals', false, [], ''],
    ['geometry', true, { type: 'Point', coordinates: [23.6461, 37.9422] }, ''],
    ['geometry', true, { type: 'Point', coordinates: [10, 20, 30] }, ''],
    ['geometry', true, { type: 'Point', coordinates: [181, 0] }, /-180 to 180/],
    ['geometry', true, { type: 'Point', coordinates: [0, -91] }, /-90 to 90/],
    ['geometry', true, { coordinates: [0, 0] }, /GeoJSON type/],
    ['file-list', false, [{ file: 'a.png', caption: 'A' }], ''],
    ['file-list', false, [{ file: ' ', caption: 'A' }], /needs a file/],
    ['file-ref', false, 'harbour.location', ''],
    ['file-ref', false, 5, /must be a path/],
    ['blocks', false, [{ type: 'text', text: '' }, { type: 'file', file: 'a.png' }, { type: 'image' }], ''],
    ['blocks', false, [], ''],
    ['blocks', false, null, /list of blocks/],
    ['blocks', false, [{ type: 'file', file: '  ' }], /file block needs a file/],
    ['blocks', false, [{ text: 'no type' }], /needs a type/],
    ['blocks', false, [{ id: 'a', type: 'text', text: '' }, { id: 'a', type: 'text', text: '' }], /Two blocks have the id “a”/],
    ['blocks', false, [{ id: '', type: 'text', text: '' }, { id: '', type: 'text', text: '' }], ''],
  ];
  for (const [widget, required, value, want] of cases) {
    const got = refusalHint(widget, required, value);
    if (want === '') assert.equal(got, '', `${widget} ${JSON.stringify(value)}`);
    else assert.match(got, want, `${widget} ${JSON.stringify(value)}`);
  }
});

test("a plugin widget's value is taken only when it fits its field", () => {
  const cases: [string, boolean, string[], unknown, RegExp | ''][] = [
    ['enum', false, ['calm', 'busy'], 'busy', ''],
    ['enum', false, ['calm', 'busy'], 'wild', /“wild” is not one of calm, busy/],
    ['enum', false, ['calm'], 3, /takes a text/],
    ['string', true, [], '  ', /required/],
    ['string', false, [], 'two\nlines', /single line/],
    ['text', false, [], 'two\nlines', ''],
    ['string', false, [], { value: 'x' }, /takes a text/],
    ['string-list', false, [], ['a', 'b'], ''],
    ['string-list', false, [], ['a', 2], /list of texts/],
    ['string-list', false, [], 'a, b', /list of texts/],
    ['string-list', true, [], [], /at least one/],
  ];
  for (const [kind, required, choices, value, want] of cases) {
    const got = widgetRefusal(kind, required, choices, value);
    if (want === '') assert.equal(got, '', `${kind} ${JSON.stringify(value)}`);
    else assert.match(got, want, `${kind} ${JSON.stringify(value)}`);
  }
});

test('only the members that differ count as changed', () => {
  const a = { title: 'T', when: [{ start: 's', end: 'e' }], keep: { x: 1 } };
  assert.deepEqual(changedKeys(a, { ...a, when: [{ start: 's', end: 'f' }] }), ['when']);
  assert.deepEqual(changedKeys(a, { ...a, added: 1 }), ['added']);
  assert.deepEqual(changedKeys(a, structuredClone(a)), []);
});

test('blocks move within the list and stay put at its ends', () => {
  const list = ['a', 'b', 'c'];
  assert.deepEqual(moveItem(list, 2, -1), ['a', 'c', 'b']);
  assert.deepEqual(moveItem(list, 0, 1), ['b', 'a', 'c']);
  assert.equal(moveItem(list, 0, -1), list);
  assert.equal(moveItem(list, 2, 1), list);
  assert.deepEqual(list, ['a', 'b', 'c']);
});

test('only a plain calendar date goes into a date input', () => {
  for (const ok of ['2024-05-01', '2000-02-29']) assert.ok(isCalendarDate(ok), ok);
  for (const no of ['', 'Spring 1999', '2024-05-01T10:00:00Z', '2024-5-1', '2024-13-01', 20240501, null]) assert.ok(!isCalendarDate(no), String(no));
});
