import { describe, expect, it } from 'vitest';
import { HOME_FRAME_PLACEHOLDER, homeFrameMarkup, preloadsHeldBack, startingAfterHomeFrame, withHomeFrame } from './home-frame.js';

// A prerendered page as the kit writes it: hydration comments, the app element, its start-up script.
const prerendered = `<!doctype html><html><head><title>x</title></head><body>
<div style="display: contents"><!--[--><div class="flex" data-korvanest-screen><button type="button" id="bits-s1" title="Settings" aria-label="Open settings" data-testid="open-settings">v<span id="app-version">0.0.0</span></button><!--]-->
<aside aria-label="Saved connections"><label for="search">Search</label><input id="search" placeholder="Search connections"></aside></div>
<script>kit.start(app, element, { hydrate: {} });</script></div></body></html>`;

describe('homeFrameMarkup', () => {
	const markup = homeFrameMarkup(prerendered);

	it('keeps the screen before the start-up script, without comments', () => {
		expect(markup.startsWith('<div class="flex" data-korvanest-screen>')).toBe(true);
		expect(markup).not.toContain('<!--');
		expect(markup).not.toContain('<script');
		expect(markup).toContain('placeholder="Search connections"');
	});

	it('drops every name that scripts and tests find elements by', () => {
		for (const attribute of [' id=', 'data-testid=', 'aria-label=', 'title=', ' for=']) expect(markup).not.toContain(attribute);
		expect(markup).toContain('<span data-frame-id="app-version">0.0.0</span>');
	});

	it('refuses a page without its app element or its script', () => {
		expect(() => homeFrameMarkup('<body><div>x</div></body>')).toThrow(/no app element/);
		expect(() => homeFrameMarkup('<div style="display: contents"><p>x</p></div>')).toThrow(/no start-up script/);
	});
});

describe('withHomeFrame', () => {
	it('puts the frame, hidden and pending, where the page keeps its place', () => {
		const page = withHomeFrame(`<body><div></div>${HOME_FRAME_PLACEHOLDER}<script></script></body>`, '<p>home</p>');
		expect(page).toBe(
			'<body><div></div><div id="korvanest-home-frame" aria-hidden="true" data-library="pending" hidden><p>home</p></div><script></script></body>'
		);
	});

	it('refuses a page without the place', () => {
		expect(() => withHomeFrame('<body></body>', '<p>home</p>')).toThrow(/no place/);
	});
});

describe('startingAfterHomeFrame', () => {
	// The kit's start-up script as it writes it into the fallback page.
	const start = `Promise.all([
		import("/_app/immutable/entry/start.js"),
		import("/_app/immutable/entry/app.js")
	]).then(([kit, app]) => {
		kit.start(app, element);
	});`;

	// Runs the rewritten script with stand-ins for the imports and the kit.
	function run(script: string, window: object): string[] {
		const started: string[] = [];
		const load = (path: string) => Promise.resolve({ start: (app: string, element: string) => started.push(path, app, element) });
		const body = script.replace(/import\(/g, 'load(').replace('kit.start(app, element)', 'kit.start(app.path, element)');
		const loadApp = (path: string) => (path.endsWith('app.js') ? Promise.resolve({ path }) : load(path));
		new Function('window', 'load', 'element', body)(window, loadApp, 'app element');
		return started;
	}
	const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

	it('starts the modules once the frame is drawn', async () => {
		let drawn = () => {};
		const started = run(startingAfterHomeFrame(start), { __KORVANEST_FRAME_DRAWN__: new Promise<void>((r) => (drawn = r)) });
		await settle();
		expect(started).toEqual([]);
		drawn();
		await settle();
		expect(started).toEqual(['/_app/immutable/entry/start.js', '/_app/immutable/entry/app.js', 'app element']);
	});

	it('starts them at once in a page without the frame', async () => {
		const started = run(startingAfterHomeFrame(start), {});
		await settle();
		expect(started).toHaveLength(3);
	});

	it('refuses a start-up script it does not know', () => {
		expect(() => startingAfterHomeFrame('<script>kit.start()</script>')).toThrow(/not the one expected/);
	});
});

describe('preloadsHeldBack', () => {
	it('moves the module preloads into a template at the end of the head, leaving the styles', () => {
		const page = `<head>
		<link href="/a.js" rel="modulepreload">
		<link href="/s.css" rel="stylesheet">
		<link href="/b.js" rel="modulepreload">
	</head><body></body>`;
		expect(preloadsHeldBack(page)).toBe(`<head>
		<link href="/s.css" rel="stylesheet">
	<template id="korvanest-module-preloads"><link href="/a.js" rel="modulepreload"><link href="/b.js" rel="modulepreload"></template>
</head><body></body>`);
	});
});
