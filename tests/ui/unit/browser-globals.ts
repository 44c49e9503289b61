// What the interface's modules touch of the browser when they load, for node: the
// page's event listeners (the leave prompt registers one).
const g = globalThis as { addEventListener?: unknown };
g.addEventListener ??= () => {};
