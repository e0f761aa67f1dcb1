import { describe, expect, it } from 'vitest';
import { enterAcceptsCompletion, typedWord } from './completion-rule';

describe('Enter and the completion list', () => {
	it.each([
		// typed, offered, moved into the list, Enter accepts
		['plain', 'plain', false, false],
		['pla', 'plain', false, true],
		['plain', 'plain', true, true],
		['sel', 'SELECT', false, true],
		['', 'users', false, true]
	])('typed %j, offered %j, moved %s: accepts %s', (typed, label, moved, accepts) => {
		expect(enterAcceptsCompletion({ typed, label, moved })).toBe(accepts);
	});

	it('the typed word is the identifier before the cursor, after a dot', () => {
		expect(typedWord('select * from plain')).toBe('plain');
		expect(typedWord('select u.na')).toBe('na');
		expect(typedWord('select ')).toBe('');
	});
});
