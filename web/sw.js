// SPDX-License-Identifier: MIT
// Keeps the page's own files, so that the page opens again without a network. Every request
// goes to the network first and the copy is kept; without a network the kept copy answers.
// Nothing else is fetched or sent: the page has no other requests.
const Cache = 'quorvane-page';
const Files = ['./', 'index.html', 'style.css', 'app.js', 'worker.js', 'quorvane.js', 'zip.js',
               'qvwasm.js', 'qvwasm.wasm', 'manifest.webmanifest', 'icon.svg'];

self.addEventListener('install', (event) => {
    event.waitUntil(caches.open(Cache).then((cache) => cache.addAll(Files)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
    event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
    event.respondWith((async () => {
        const cache = await caches.open(Cache);
        try {
            const response = await fetch(request);
            if (response.ok) await cache.put(request, response.clone());
            return response;
        } catch (error) {
            const kept = await cache.match(request, { ignoreSearch: true });
            if (kept) return kept;
            throw error;
        }
    })());
});
