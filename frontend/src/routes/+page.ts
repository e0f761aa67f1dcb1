// The home screen is rendered once at build time: its markup becomes the frame the
// window draws before the modules have loaded (see svelte.config.js). In the window
// the page is still built by the client alone.
export const ssr = true;
export const prerender = true;
