// The plugin and extension screens, fetched the first time one of them opens so the
// interface a person starts with stays small. Only ondemand.tsx loads this module.
export { PluginsScreen } from './plugins';
export { PluginJobs } from './pluginjobs';
export { Extensions } from './extensions';
export { ExtensionView, ExtensionViewer } from './extframe';
export { PluginPanel, PluginViewer } from './pluginpanel';
export { MeaningResults } from './vectors';
