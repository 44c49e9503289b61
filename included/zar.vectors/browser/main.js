// The workshop panel's page is drawn by the browser interface itself; the panel only
// has to be there, enabled, for meaning search and the vector screens to be offered.
export {};
