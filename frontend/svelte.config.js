import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// static/_app/env.js is the public environment module (an empty `env`): the kit
// writes one only when client code reads dynamic public variables, and the
// packed set always carries it.

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// Packed into the executable and served at the origin root; every unknown
		// path falls back to index.html, where the client router takes over.
		adapter: adapter({
			pages: 'build',
			assets: 'build',
			fallback: 'index.html',
			precompress: false,
			strict: true
		}),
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
