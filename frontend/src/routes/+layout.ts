// The page is only ever rendered inside the web view, from the packed files.
export const ssr = false;
export const prerender = false;
