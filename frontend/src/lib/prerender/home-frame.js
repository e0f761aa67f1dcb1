// Build-time helpers (plain JavaScript: svelte.config.js loads them in Node).
//
// The home screen rendered at build time becomes a frame inside the packed page:
// a picture of the screen the window draws at once, while the modules load, and
// that the page removes once its own screen is drawn (see app.html).

/** Where the packed page takes the frame (app.html). */
export const HOME_FRAME_PLACEHOLDER = '<!--korvanest:home-frame-->';

const APP_ROOT = '<div style="display: contents">';

/**
 * The markup of the home screen out of its prerendered page: the app element's
 * content before the kit's start-up script, without comments, and without the
 * names that scripts and tests look elements up by (ids become data-frame-id,
 * test ids, accessible names and titles go), so that only the real screen is
 * ever found.
 * @param {string} page
 * @returns {string}
 */
export function homeFrameMarkup(page) {
	const start = page.indexOf(APP_ROOT);
	if (start < 0) throw new Error('home frame: the prerendered page has no app element');
	const from = start + APP_ROOT.length;
	const end = page.indexOf('<script', from);
	if (end < 0) throw new Error('home frame: the prerendered page has no start-up script');
	return page
		.slice(from, end)
		.replace(/<!--[\s\S]*?-->/g, '')
		.replace(/ (?:data-testid|aria-label|aria-labelledby|aria-describedby|aria-controls|title|for)="[^"]*"/g, '')
		.replace(/ id="/g, ' data-frame-id="')
		.trim();
}

/**
 * The packed page with the frame in the place app.html keeps for it. The frame
 * starts hidden: the page's script shows it only on the home screen's path.
 * @param {string} page
 * @param {string} markup
 * @returns {string}
 */
export function withHomeFrame(page, markup) {
	const at = page.indexOf(HOME_FRAME_PLACEHOLDER);
	if (at < 0) throw new Error('home frame: the page has no place for the frame');
	const frame = `<div id="korvanest-home-frame" aria-hidden="true" data-library="pending" hidden>${markup}</div>`;
	return page.slice(0, at) + frame + page.slice(at + HOME_FRAME_PLACEHOLDER.length);
}

const KIT_START = 'Promise.all([';
const KIT_STARTED = ']).then(([kit, app]) => {';

/**
 * The kit's start-up script made to wait for the home frame: on the home path
 * the modules are asked for once the frame shows the library, so that before
 * the first frame the page does nothing but ask for the library
 * (window.__KORVANEST_FRAME_DRAWN__, app.html).
 * @param {string} page
 * @returns {string}
 */
export function startingAfterHomeFrame(page) {
	const at = page.indexOf(KIT_START);
	const then = page.indexOf(KIT_STARTED, at);
	if (at < 0 || then < 0 || page.indexOf(KIT_START, at + 1) >= 0)
		throw new Error("home frame: the kit's start-up script is not the one expected");
	return (
		page.slice(0, at) +
		'(window.__KORVANEST_FRAME_DRAWN__ || Promise.resolve()).then(() => ' +
		KIT_START +
		page.slice(at + KIT_START.length, then) +
		']))' +
		KIT_STARTED.slice(2) +
		page.slice(then + KIT_STARTED.length)
	);
}

/**
 * The page's module preloads held in a template until the modules start
 * (app.html adds them then): fetching and reading them would otherwise take the
 * page's thread before its first frame.
 * @param {string} page
 * @returns {string}
 */
export function preloadsHeldBack(page) {
	/** @type {string[]} */
	const links = [];
	const rest = page.replace(/[ \t]*<link href="[^"]*" rel="modulepreload">\n?/g, (link) => {
		links.push(link.trim());
		return '';
	});
	const end = rest.indexOf('</head>');
	if (end < 0) throw new Error('home frame: the page has no head');
	const template = `<template id="korvanest-module-preloads">${links.join('')}</template>\n`;
	return rest.slice(0, end) + template + rest.slice(end);
}
