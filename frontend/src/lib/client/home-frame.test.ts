import { describe, expect, it } from 'vitest';
import { elementAt, type ElementTree } from './home-frame';

interface Node extends ElementTree {
	name: string;
	children: Node[];
}
const node = (name: string, ...children: Node[]): Node => ({ name, children });

describe('elementAt', () => {
	// The layout's root: a title bar with two buttons, then the main area with one panel.
	const screen = node('screen', node('titlebar', node('settings'), node('theme')), node('main', node('panel')));

	it.each([
		[[], 'screen'],
		[[0, 1], 'theme'],
		[[1, 0], 'panel']
	])('follows the child indices %j', (path, name) => {
		expect(elementAt(screen, path)?.name).toBe(name);
	});

	it('finds nothing where the real screen has no such element', () => {
		expect(elementAt(screen, [1, 3])).toBeNull();
		expect(elementAt(screen, [0, 0, 0])).toBeNull();
	});
});
