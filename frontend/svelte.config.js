import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { homeFrameMarkup, preloadsHeldBack, startingAfterHomeFrame, withHomeFrame } from './src/lib/prerender/home-frame.js';

/**
 * The window always opens on the home screen, but the packed page is the
 * fallback of every route and preloads only the root layout's modules: the
 * home route's own modules and styles were asked for only once the router had
 * started and matched it, a second round of requests before the first screen
 * could be built. Its links are added to the page beside the layout's.
 *
 * The home route is also rendered at build time (into `index.html`, beside the
 * fallback the adapter writes as `shell`): its markup goes into the fallback as
 * the frame the window draws before the modules run, and the fallback takes the
 * name `index.html`, the one page the program serves.
 * @param {import('@sveltejs/kit').Adapter} inner
 * @param {{ pages: string, fallback: string, shell: string }} options
 * @returns {import('@sveltejs/kit').Adapter}
 */
function preloadingHome(inner, { pages, fallback, shell }) {
	return {
		...inner,
		async adapt(builder) {
			await inner.adapt(builder);
			const file = join(pages, fallback);
			const frame = homeFrameMarkup(readFileSync(file, 'utf8'));
			const page = startingAfterHomeFrame(withHomeFrame(readFileSync(join(pages, shell), 'utf8'), frame));
			rmSync(join(pages, shell));
			const server = builder.getServerDirectory();
			// The full manifest: the home route, prerendered, is not in the served one.
			const { manifest } = await import(pathToFileURL(join(server, 'manifest-full.js')).href);
			const home = manifest._.routes.find((/** @type {{ id: string }} */ route) => route.id === '/');
			if (!home?.page) throw new Error('preloadingHome: no home route');
			const node = await manifest._.nodes[home.page.leaf]();
			const base = builder.config.kit.paths.base;
			const links = [
				...node.imports.map((/** @type {string} */ f) => `<link href="${base}/${f}" rel="modulepreload">`),
				...node.stylesheets.map((/** @type {string} */ f) => `<link href="${base}/${f}" rel="stylesheet">`)
			].filter((link) => !page.includes(link));
			const end = page.indexOf('</head>');
			if (end < 0) throw new Error(`preloadingHome: ${fallback} has no head`);
			const at = page.lastIndexOf('\n', end) + 1;
			writeFileSync(file, preloadsHeldBack(page.slice(0, at) + links.map((link) => `\t\t${link}\n`).join('') + page.slice(at)));
		}
	};
}

// static/_app/env.js is the public environment module (an empty `env`): the kit
// writes one only when client code reads dynamic public variables, and the
// packed set always carries it.

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// Packed into the executable and served at the origin root; every unknown
		// path falls back to index.html, where the client router takes over.
		adapter: preloadingHome(
			adapter({
				pages: 'build',
				assets: 'build',
				fallback: 'shell.html',
				precompress: false,
				strict: true
			}),
			{ pages: 'build', fallback: 'index.html', shell: 'shell.html' }
		),
		paths: {
			base: '',
			// Absolute "/_app/..." URLs: a reload at "/connections/<id>" must still
			// find the modules.
			relative: false
		},
		output: {
			// Modules are loaded as separate same-origin files; keeps the page to one
			// inline start-up script whose digest the shell allows.
			bundleStrategy: 'split'
		}
	}
};

export default config;
