import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fieldValue, setField } from '../../../ui/src/docform';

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
