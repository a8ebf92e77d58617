// The entry module of the main window's page (index.html). At load, in this order: a 2D canvas
// context is made and dropped (so the first view that draws on a canvas does not pay for setting up
// the drawing back end), the insets hook for phone hosts, the settings pages handed to the settings
// store, the settings applied to the page, the button icons, the quick-action hook for phone hosts,
// the accessible-name observer, the page marked started, and the boot.
import { boot, installAccessibleNames, runQuickAction } from './appBoot.js';
import { startButtonIcons } from '../core/buttonIcons.js';
import { markStarted } from '../core/pageStart.js';
import { installInsets } from '../core/safeAreaInsets.js';
import { initSettings, installSettingsOpener } from '../core/settings.js';
import { showSettings } from '../settings/settingsPages.js';

document.createElement('canvas').getContext('2d');
installInsets();
installSettingsOpener(showSettings);
initSettings();
startButtonIcons();
window.__tlAction = () => runQuickAction();
installAccessibleNames();
markStarted('main');
boot();
